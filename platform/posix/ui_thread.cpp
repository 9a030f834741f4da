// Message loop of a library thread: poll on the queue's wake-up descriptor
// and the watched sockets together, with a bounded time-out.
#include "platform/ui_thread.h"

#include "platform/window.h"
#include "platform/worker_group.h"

#include <algorithm>
#include <poll.h>
#include <system_error>

namespace cddb::platform {

namespace {
// Longest single sleep of a loop; the stop flag is also seen through the
// queue's wake-up, this only bounds the wait.
constexpr int kLoopSliceMs = 500;

// Tasks travel as thread messages with a code no caller uses.
constexpr uint32_t kTaskMessage = 0xFFFF0001u;
void DropTask(uint32_t, uintptr_t, intptr_t task) { delete reinterpret_cast<std::function<void()> *>(task); }
} // namespace

UiThread::UiThread() : queue_(std::make_shared<MessageQueue>()) {}

// The base destructor runs after a derived object's own part is gone, so a derived class whose
// overrides the loop still calls has to stop and join the thread in its own destructor.
UiThread::~UiThread() {
    RequestStop();
    Join();
}

// Returns true only after Run has reported InitInstance's success through ready and initOk. On a
// time-out or a failed init it stops and joins, so a false result can come later than the
// time-out: Join waits until InitInstance has returned.
bool UiThread::Start(int handshakeTimeoutMs) {
    if (thread_.joinable() || ThreadCreationFails()) return false;
    auto ready = std::make_shared<Event>(true);
    auto initOk = std::make_shared<bool>(false);
    try {
        // The lambda holds its own references to ready and initOk, which keeps the raw pointers
        // given to Run valid for as long as the thread runs.
        thread_ = std::thread([this, ready, initOk] { Run(ready.get(), initOk.get()); });
    } catch (const std::system_error &) {
        return false;
    }
    if (!ready->Wait(handshakeTimeoutMs) || !*initOk) {
        RequestStop();
        Join();
        return false;
    }
    return true;
}

bool UiThread::Post(uint32_t message, uintptr_t wParam, intptr_t lParam, DropFn drop) {
    return queue_->Post(Message{0, message, wParam, lParam, drop});
}

bool UiThread::PostTask(std::function<void()> task) {
    // The heap copy crosses the queue as an integer in lParam. A successful post hands it over:
    // Run deletes it after the call, or DropTask does if the message is dropped. After a refused
    // post it is still owned here.
    auto *copy = new std::function<void()>(std::move(task));
    if (Post(kTaskMessage, 0, reinterpret_cast<intptr_t>(copy), DropTask)) return true;
    delete copy;
    return false;
}

void UiThread::RequestStop() {
    // Set before the post, so a loop woken by it finds the flag already raised.
    stop_.store(true, std::memory_order_release);
    // Closing would refuse the thread's own last posts; a wake is enough.
    queue_->Post(Message{0, 0, 0, 0, nullptr});
}

void UiThread::Join() {
    // A thread cannot join itself; called on the loop's own thread, this returns without waiting.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

bool UiThread::IsCurrentThread() const { return std::this_thread::get_id() == threadId_; }

void UiThread::Run(Event *ready, bool *initOk) {
    threadId_ = std::this_thread::get_id();
    // Comes before InitInstance because CreateWindow ties a new window to the calling thread's
    // queue.
    SetCurrentThreadQueue(queue_);
    running_.store(true, std::memory_order_release);
    bool ok = InitInstance();
    *initOk = ok;
    ready->Set(); // ready and initOk belong to Start; not touched after this
    if (ok) {
        while (!stop_.load(std::memory_order_acquire)) {
            Message m;
            bool any = false;
            // The flag is checked between messages, so a stop leaves the rest of the queue to
            // DropAll below.
            while (!stop_.load(std::memory_order_acquire) && queue_->TryGet(m)) {
                any = true;
                if (m.message == 0 && m.window == 0) continue; // wake-up only
                if (m.message == kTaskMessage && m.window == 0) {
                    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()> *>(m.lParam));
                    if (task && *task) (*task)();
                    continue;
                }
                if (!PreTranslateMessage(m)) {
                    if (m.window)
                        DispatchWindowMessage(m);
                    else
                        DropMessage(m);
                }
            }
            if (stop_.load(std::memory_order_acquire)) break;
            // After a batch of messages the sockets are only polled, without sleeping, and the
            // queue is drained again. Only an idle turn sleeps.
            RunWatches(any ? 0 : kLoopSliceMs);
        }
        ExitInstance();
    }
    // Closed first, so that no post can slip in behind DropAll and stay there undelivered.
    queue_->Close();
    queue_->DropAll();
    watches_.clear();
    SetCurrentThreadQueue(nullptr);
    running_.store(false, std::memory_order_release);
}

void UiThread::RunWatches(int timeoutMs) {
    auto now = Clock::now();
    std::vector<pollfd> fds;
    std::vector<int> ids;
    // Slot 0 is the queue's wake-up descriptor. Its placeholder id keeps fds and ids in step, and
    // the handler loop starts at 1.
    fds.push_back(pollfd{queue_->WakeFd(), POLLIN, 0});
    ids.push_back(0);
    for (const Watch &w : watches_) {
        if (w.removed) continue;
        if (w.deadline != Clock::time_point::max()) {
            // The cast cuts fractions off, hence the added millisecond: with 2.7 ms left, left is
            // 2 and poll gets 3, rather than waking early and spinning. A deadline 5 ms past gives
            // 0.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count();
            timeoutMs = std::min<long long>(timeoutMs, std::max<long long>(0, left + 1));
        }
        // A watch without a descriptor or events is not polled, but its deadline has already
        // counted above, so it works as a timer.
        if (w.fd >= 0 && w.events) {
            fds.push_back(pollfd{w.fd, w.events, 0});
            ids.push_back(w.id);
        }
    }
    int r = poll(fds.data(), fds.size(), timeoutMs);
    if (r > 0 && (fds[0].revents & POLLIN)) queue_->ClearWake();
    now = Clock::now();
    // Handlers may change the watch list: look each one up by id.
    for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto it = std::find_if(watches_.begin(), watches_.end(),
                               [&](const Watch &w) { return w.id == ids[i] && !w.removed; });
        if (it == watches_.end()) continue;
        // Called through a copy, since the handler may remove its own watch, which empties the
        // stored one, or add a watch, which can move the vector's elements.
        WatchHandler handler = it->handler;
        handler(fds[i].revents, false);
    }
    std::vector<int> expired;
    for (const Watch &w : watches_)
        if (!w.removed && w.deadline != Clock::time_point::max() && w.deadline <= now) expired.push_back(w.id);
    for (int id : expired) {
        auto it = std::find_if(watches_.begin(), watches_.end(),
                               [&](const Watch &w) { return w.id == id && !w.removed; });
        // An earlier handler in this pass may have removed this watch or moved its deadline
        // forward.
        if (it == watches_.end() || it->deadline > now) continue;
        // Cleared before the call, so a new deadline set by the handler stays in force.
        it->deadline = Clock::time_point::max(); // fires once
        WatchHandler handler = it->handler;
        handler(0, true);
    }
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [](const Watch &w) { return w.removed; }),
                   watches_.end());
}

int UiThread::AddWatch(int fd, short events, WatchHandler handler) {
    int id = nextWatchId_++;
    watches_.push_back(Watch{id, fd, events, Clock::time_point::max(), std::move(handler), false});
    return id;
}

void UiThread::SetWatchEvents(int id, short events) {
    for (Watch &w : watches_)
        if (w.id == id) w.events = events;
}

void UiThread::SetWatchDeadline(int id, Clock::time_point deadline) {
    for (Watch &w : watches_)
        if (w.id == id) w.deadline = deadline;
}

void UiThread::RemoveWatch(int id) {
    for (Watch &w : watches_)
        if (w.id == id) {
            // Only marked here, because RunWatches may be in the middle of its pass; it erases
            // marked entries at its end.
            w.removed = true;
            w.handler = nullptr;
        }
}

} // namespace cddb::platform
