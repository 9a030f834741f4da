// Message queues on a mutex-protected deque; an eventfd wakes pollers.
#include "platform/message_queue.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace cddb::platform {

// Passes messages between threads through a bounded deque, with an eventfd that pollers can watch.
// Post queues under the mutex and then writes to the eventfd; Get tries the deque, polls the
// eventfd, clears it and tries again. The eventfd only hints that something changed, while items_
// and closed_ decide the outcome. Discarded messages are moved out under the mutex and handed to
// DropMessage after it is released. Per-thread queues live in a map under a separate mutex.
void DropMessage(const Message &message) {
    if (message.drop) message.drop(message.message, message.wParam, message.lParam);
}

MessageQueue::MessageQueue(std::size_t capacity) : capacity_(capacity) {
    // Non-blocking, so a read of an empty counter or a write to a full one returns instead of
    // stalling. On failure this is -1, and Get falls back to looking at the deque between sleeps.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

MessageQueue::~MessageQueue() {
    DropAll();
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool MessageQueue::Post(const Message &message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(message);
    }
    if (wakeFd_ >= 0) {
        // Writes add up: three posts make the counter 3, and a single read in ClearWake returns it
        // to 0.
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n; // a saturated counter still reads as readable
    }
    return true;
}

bool MessageQueue::TryGet(Message &out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    out = items_.front();
    items_.pop_front();
    return true;
}

void MessageQueue::ClearWake() {
    if (wakeFd_ < 0) return;
    uint64_t value;
    ssize_t n = read(wakeFd_, &value, sizeof value);
    (void)n;
}

bool MessageQueue::Get(Message &out, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // The message is taken without reading the eventfd, so a later poll may return at once and
        // cost one extra pass.
        if (TryGet(out)) return true;
        if (IsClosed()) return false;
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait = static_cast<int>(left);
        }
        // Bounded slices keep a closed queue from sleeping forever.
        if (wait < 0 || wait > 1000) wait = 1000;
        // poll skips a negative descriptor, so without an eventfd this is a plain sleep. A timeout
        // of 2500 with no wake-up waits 1000, 1000 and about 500 ms.
        pollfd p{wakeFd_, POLLIN, 0};
        int r = poll(&p, 1, wait);
        // Cleared before the next TryGet: Post queues first and writes second, so a message whose
        // write is consumed here is already in the deque.
        if (r > 0) ClearWake();
    }
}

void MessageQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
    }
}

bool MessageQueue::IsClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void MessageQueue::DropAll() {
    std::deque<Message> items;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap lets a drop function call back into this queue without deadlock.
        items.swap(items_);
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
    }
    for (const Message &m : dropped) DropMessage(m);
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
// The caller holds g_threadQueuesMutex, which guards the pointer as well as the map.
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
        g_threadQueues = nullptr;
    }
    if (!queues) return;
    // Queues still held elsewhere outlive the map, emptied but not closed.
    for (auto &entry : *queues) entry.second->DropAll();
    delete queues;
}

} // namespace cddb::platform
