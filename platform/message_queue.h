// Bounded, thread-safe message queue with a waitable wake-up.
//
// A message may carry a drop function: whoever discards a message instead of
// delivering it (a full or closed queue, a destroyed window, shutdown) calls
// it, so payloads that travel by message never leak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/wait.h"

namespace cddb::platform {

using DropFn = void (*)(uint32_t message, uintptr_t wParam, intptr_t lParam);

struct Message {
    uintptr_t window = 0; // 0: a thread message
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    DropFn drop = nullptr;
};

// Calls the message's drop function, if any.
void DropMessage(const Message &message);

constexpr std::size_t kDefaultQueueCapacity = 4096;

class MessageQueue {
public:
    explicit MessageQueue(std::size_t capacity = kDefaultQueueCapacity);
    ~MessageQueue(); // drops what is left
    MessageQueue(const MessageQueue &) = delete;
    MessageQueue &operator=(const MessageQueue &) = delete;

    // False when the queue is full or closed; the caller keeps the payload.
    // Without wake a sleeping consumer is left asleep: the poster follows
    // up with a waking post or Kick, so that a run of posts wakes it once.
    bool Post(const Message &message, bool wake = true);
    // Wakes the consumer if it sleeps.
    void Kick();
    // Next message within timeoutMs (negative: no limit). False on time-out
    // or when the queue is closed and empty.
    bool Get(Message &out, int timeoutMs);
    bool TryGet(Message &out);
    // Later posts fail; waiters wake up. Queued messages stay for draining.
    void Close();
    bool IsClosed() const;
    // Signalled when a message may be queued or the queue closed. Wake-ups
    // coalesce: never count them as messages.
    Waker &Wake() { return wake_; }
    void ClearWake() { wake_.Clear(); }
    // The consumer is about to sleep on Wake(): false (and no sleep) when a
    // message is queued. Only a sleeping consumer is signalled by a post, so
    // a busy one costs the poster no system call.
    bool PrepareSleep();
    // The consumer woke up (or gave up sleeping); signalled: the wait saw
    // Wake() signalled, which is then cleared. A signal that came after the
    // wait stays for the next one, which returns at once.
    void EndSleep(bool signalled = true);
    void DropAll();
    void DropForWindow(uintptr_t window);
    std::size_t Size() const;
    // Signalled exactly while a message is queued, for a host's own main
    // loop; made on first use, null when the system gives none.
    Waker *Readiness();

private:
    mutable std::mutex mutex_;
    std::deque<Message> items_;
    std::size_t capacity_;
    bool closed_ = false;
    bool sleeping_ = false;
    Waker wake_;
    std::unique_ptr<Waker> ready_; // under mutex_; signalled while items_ is not empty
    void UpdateReadiness(); // with mutex_ held, after items_ changed
};

// The queue of the calling thread, created on first use when create is set.
std::shared_ptr<MessageQueue> CurrentThreadQueue(bool create);
// Makes queue the calling thread's queue (library threads call this first).
void SetCurrentThreadQueue(std::shared_ptr<MessageQueue> queue);
// Forgets every host thread's queue (library unload); queued payloads drop.
void ReleaseAllThreadQueues();

} // namespace cddb::platform
