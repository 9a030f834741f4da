// Message queues on a mutex-protected deque; a waker wakes the waiter.
#include "platform/message_queue.h"

#include <chrono>
#include <map>
#include <thread>

namespace cddb::platform {

// Passes messages to a consumer that sleeps on a waker. Post appends under the mutex and signals
// wake_ only if the consumer has set sleeping_; Get alternates between taking a message and
// sleeping through PrepareSleep, Wait and EndSleep. A second waker, ready_, is made on request and
// follows whether items_ is empty. Drop functions are called after the mutex is released. A map
// guarded by its own mutex gives threads their queues.
void DropMessage(const Message &message) {
    if (message.drop) message.drop(message.message, message.wParam, message.lParam);
}

MessageQueue::MessageQueue(std::size_t capacity) : capacity_(capacity) {}

MessageQueue::~MessageQueue() { DropAll(); }

bool MessageQueue::Post(const Message &message, bool wake) {
    bool sleeping = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(message);
        // Only the step from empty to one message signals, so three posts in a row signal once.
        // Under the mutex it cannot cross the Clear in UpdateReadiness.
        if (ready_ && items_.size() == 1) ready_->Signal();
        if (wake) {
            // Taking the flag makes the first waking post the only one to signal; a post without
            // wake leaves it set for a later post or Kick.
            sleeping = sleeping_;
            sleeping_ = false;
        }
    }
    if (sleeping) wake_.Signal();
    return true;
}

void MessageQueue::Kick() {
    bool sleeping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeping = sleeping_;
        sleeping_ = false;
    }
    if (sleeping) wake_.Signal();
}

bool MessageQueue::PrepareSleep() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Test and flag share one lock, so a post either is seen here or finds sleeping_ set; apart, a
    // message could arrive between them and wake nobody.
    if (!items_.empty()) return false;
    sleeping_ = true;
    return true;
}

void MessageQueue::EndSleep(bool signalled) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeping_ = false;
    }
    if (signalled) wake_.Clear();
}

bool MessageQueue::TryGet(Message &out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    out = items_.front();
    items_.pop_front();
    UpdateReadiness();
    return true;
}

bool MessageQueue::Get(Message &out, int timeoutMs) {
    const Deadline deadline = DeadlineIn(timeoutMs);
    Waker *const wakers[] = {&wake_};
    for (;;) {
        // Tried before the closed test, so messages left at Close still come out, and a timeout of
        // 0 still gets one try.
        if (TryGet(out)) return true;
        if (IsClosed()) return false;
        if (deadline != Deadline::max() && Clock::now() >= deadline) return false;
        if (!PrepareSleep()) continue;
        net::SysError error = 0;
        const int r = Wait(wakers, {}, deadline, nullptr, &error);
        EndSleep();
        if (r < 0) {
            // A failed wait is not retried at once: the rest of the time
            // passes as a plain sleep bounded by the deadline.
            if (deadline == Deadline::max()) return false;
            std::this_thread::sleep_until(deadline);
        }
    }
}

void MessageQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    // Sent whether or not sleeping_ is set. closed_ is already true, so a consumer that clears
    // this signal finds the queue closed on its next pass.
    wake_.Signal();
}

bool MessageQueue::IsClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void MessageQueue::DropAll() {
    std::deque<Message> items;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out so the drop functions run unlocked; one that uses this queue would otherwise
        // lock a held, non-recursive mutex.
        items.swap(items_);
        UpdateReadiness();
    }
    for (const Message &m : items) DropMessage(m);
}

void MessageQueue::DropForWindow(uintptr_t window) {
    std::deque<Message> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = items_.begin(); it != items_.end();) {
            if (it->window == window) {
                dropped.push_back(*it);
                it = items_.erase(it);
            } else {
                ++it;
            }
        }
        UpdateReadiness();
    }
    for (const Message &m : dropped) DropMessage(m);
}

void MessageQueue::UpdateReadiness() {
    if (ready_ && items_.empty()) ready_->Clear();
}

Waker *MessageQueue::Readiness() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_) {
        auto waker = std::make_unique<Waker>();
        if (!waker->Valid()) return nullptr;
        ready_ = std::move(waker);
        // Post signals only at size 1, so messages already queued must be announced here.
        if (!items_.empty()) ready_->Signal();
    }
    return ready_.get();
}

std::size_t MessageQueue::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

// ---- per-thread queues ---------------------------------------------------

namespace {
// Created on first use and deleted at unload, never by a static destructor:
// threads may still look queues up while statics are being torn down.
std::mutex g_threadQueuesMutex;
std::map<std::thread::id, std::shared_ptr<MessageQueue>> *g_threadQueues = nullptr;
std::map<std::thread::id, std::shared_ptr<MessageQueue>> &ThreadQueues() {
    if (!g_threadQueues) g_threadQueues = new std::map<std::thread::id, std::shared_ptr<MessageQueue>>;
    return *g_threadQueues;
}
} // namespace

std::shared_ptr<MessageQueue> CurrentThreadQueue(bool create) {
    std::lock_guard<std::mutex> lock(g_threadQueuesMutex);
    auto &queues = ThreadQueues();
    auto it = queues.find(std::this_thread::get_id());
    if (it != queues.end()) return it->second;
    if (!create) return nullptr;
    auto queue = std::make_shared<MessageQueue>();
    queues[std::this_thread::get_id()] = queue;
    return queue;
}

void SetCurrentThreadQueue(std::shared_ptr<MessageQueue> queue) {
    std::lock_guard<std::mutex> lock(g_threadQueuesMutex);
    if (queue)
        ThreadQueues()[std::this_thread::get_id()] = std::move(queue);
    else
        ThreadQueues().erase(std::this_thread::get_id());
}

void ReleaseAllThreadQueues() {
    std::map<std::thread::id, std::shared_ptr<MessageQueue>> *queues;
    {
        std::lock_guard<std::mutex> lock(g_threadQueuesMutex);
        queues = g_threadQueues;
        // Detached under the lock, so a later lookup starts a new map and the old one can be
        // emptied unlocked.
        g_threadQueues = nullptr;
    }
    if (!queues) return;
    for (auto &entry : *queues) entry.second->DropAll();
    delete queues;
}

} // namespace cddb::platform
