// Message loop of a library thread: one wait on the queue's waker and the
// watched sockets together, bounded by the earliest watch deadline only.
#include "platform/ui_thread.h"

#include "platform/window.h"

#include <algorithm>

namespace cddb::platform {

namespace {
// Tasks travel as thread messages with a code no caller uses.
constexpr uint32_t kTaskMessage = 0xFFFF0001u;
void DropTask(uint32_t, uintptr_t, intptr_t task) { delete reinterpret_cast<std::function<void()> *>(task); }
} // namespace

UiThread::UiThread() : queue_(std::make_shared<MessageQueue>()) {}

UiThread::~UiThread() {
    RequestStop();
    Join();
}

bool UiThread::Start(int handshakeTimeoutMs) {
    if (thread_.Joinable()) return false;
    auto ready = std::make_shared<Event>(true);
    auto initOk = std::make_shared<bool>(false);
    if (!thread_.Start([this, ready, initOk] { Run(ready.get(), initOk.get()); })) return false;
    if (!ready->Wait(handshakeTimeoutMs) || !*initOk) {
        RequestStop();
        Join();
        return false;
    }
    return true;
}

bool UiThread::Post(uint32_t message, uintptr_t wParam, intptr_t lParam, DropFn drop, bool wake) {
    return queue_->Post(Message{0, message, wParam, lParam, drop}, wake);
}

bool UiThread::PostTask(std::function<void()> task) {
    auto copy = std::make_unique<std::function<void()>>(std::move(task));
    if (!Post(kTaskMessage, 0, reinterpret_cast<intptr_t>(copy.get()), DropTask)) return false;
    copy.release();
    return true;
}

void UiThread::RequestStop() {
    stop_.store(true, std::memory_order_release);
    // Closing would refuse the thread's own last posts; a wake is enough.
    queue_->Wake().Signal();
}

void UiThread::Join() { thread_.Join(); }

bool UiThread::IsCurrentThread() const { return thread_.IsCurrent(); }

void UiThread::Run(Event *ready, bool *initOk) {
    SetCurrentThreadQueue(queue_);
    running_.store(true, std::memory_order_release);
    bool ok = InitInstance();
    *initOk = ok;
    ready->Set(); // ready and initOk belong to Start; not touched after this
    if (ok) {
        while (!stop_.load(std::memory_order_acquire)) {
            Message m;
            bool any = false;
            while (!stop_.load(std::memory_order_acquire) && queue_->TryGet(m)) {
                any = true;
                // Nothing thrown (memory running out, at worst) may end the
                // thread; the handler owns the message's data by then.
                try {
                    if (m.message == kTaskMessage && m.window == 0) {
                        std::unique_ptr<std::function<void()>> task(
                            reinterpret_cast<std::function<void()> *>(m.lParam));
                        if (task && *task) (*task)();
                        continue;
                    }
                    if (!PreTranslateMessage(m)) {
                        if (m.window)
                            DispatchWindowMessage(m);
                        else
                            DropMessage(m);
                    }
                } catch (const std::exception &) {
                }
            }
            if (stop_.load(std::memory_order_acquire)) break;
            // Out of memory in a watch's handler (or in collecting the
            // watches that fell due) loses this turn, never the thread: a
            // ready socket or a passed deadline shows again on the next.
            try {
                if (!any && idleHook_) idleHook_();
                RunWatches(any);
            } catch (const std::exception &) {
            }
        }
        ExitInstance();
    }
    queue_->Close();
    queue_->DropAll();
    watches_.clear();
    SetCurrentThreadQueue(nullptr);
    running_.store(false, std::memory_order_release);
}

void UiThread::RunWatches(bool poll) {
    // Messages that came while the queue was drained: look at the sockets
    // without sleeping, then drain again.
    if (poll && watches_.empty()) return; // nothing to look at: drain again
    const bool sleeping = !poll && queue_->PrepareSleep();
    Deadline deadline = sleeping ? Deadline::max() : Clock::now();
    auto &sockets = waitSockets_;
    auto &ids = waitIds_;
    auto &wakers = waitWakers_;
    auto &wakerIds = waitWakerIds_;
    sockets.clear();
    ids.clear();
    wakers.assign(1, &queue_->Wake());
    wakerIds.assign(1, 0);
    for (const Watch &w : watches_) {
        if (w.removed) continue;
        deadline = std::min(deadline, w.deadline);
        if (w.waker && wakers.size() < 32) {
            wakers.push_back(w.waker);
            wakerIds.push_back(w.id);
        } else if (w.socket != net::kNoSocket && w.interest) {
            sockets.push_back(SocketWait{w.socket, w.interest, 0});
            ids.push_back(w.id);
        }
    }
    net::SysError error = 0;
    uint32_t woken = 0;
    int r = Wait(wakers, sockets, deadline, &woken, &error);
    if (r < 0 && sleeping) {
        // Not retried at once: the next try comes with the next message or
        // deadline, however the wait failed.
        Waker *const queueOnly[] = {&queue_->Wake()};
        Wait(queueOnly, {}, deadline, nullptr, &error);
    }
    // A wake-up for sockets or a deadline leaves the queue's waker alone:
    // no system call to clear what was not signalled.
    if (sleeping) queue_->EndSleep(r < 0 || (woken & 1u));
    if (r < 0) return;
    const auto now = Clock::now();
    // Handlers may change the watch list: look each one up by id.
    auto fire = [&](int id, uint32_t ready) {
        auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch &w) { return w.id == id && !w.removed; });
        if (it == watches_.end()) return;
        WatchHandler handler = it->handler;
        handler(ready, false);
    };
    for (std::size_t i = 1; r > 0 && i < wakers.size(); ++i)
        if (woken & (1u << i)) fire(wakerIds[i], net::kReadable);
    for (std::size_t i = 0; r > 0 && i < sockets.size(); ++i)
        if (sockets[i].ready) fire(ids[i], sockets[i].ready);
    std::vector<int> &expired = expiredIds_;
    expired.clear();
    for (const Watch &w : watches_)
        if (!w.removed && w.deadline != Deadline::max() && w.deadline <= now) expired.push_back(w.id);
    for (int id : expired) {
        auto it = std::find_if(watches_.begin(), watches_.end(),
                               [&](const Watch &w) { return w.id == id && !w.removed; });
        if (it == watches_.end() || it->deadline > now) continue;
        it->deadline = Deadline::max(); // fires once
        WatchHandler handler = it->handler;
        handler(0, true);
    }
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [](const Watch &w) { return w.removed; }),
                   watches_.end());
}

int UiThread::AddWatch(net::Socket socket, uint32_t interest, WatchHandler handler) {
    int id = nextWatchId_++;
    watches_.push_back(Watch{id, socket, interest, nullptr, Deadline::max(), std::move(handler), false});
    return id;
}

int UiThread::AddWakerWatch(Waker &waker, WatchHandler handler) {
    int id = nextWatchId_++;
    watches_.push_back(Watch{id, net::kNoSocket, 0, &waker, Deadline::max(), std::move(handler), false});
    return id;
}

void UiThread::SetWatchEvents(int id, uint32_t interest) {
    for (Watch &w : watches_)
        if (w.id == id) w.interest = interest;
}

void UiThread::SetWatchDeadline(int id, Clock::time_point deadline) {
    for (Watch &w : watches_)
        if (w.id == id) w.deadline = deadline;
}

void UiThread::RemoveWatch(int id) {
    for (Watch &w : watches_)
        if (w.id == id) {
            w.removed = true;
            w.handler = nullptr;
        }
}

} // namespace cddb::platform
