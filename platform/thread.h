// Plain threads of the library, started and joined through the layer, and
// the stop request a thread waits on beside its sockets.
#pragma once

#include "platform/wait.h"

#include <atomic>
#include <functional>
#include <memory>

namespace cddb::platform {

class Thread {
public:
    Thread();
    ~Thread(); // joins
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // False (nothing started) when no thread can be made, or one runs.
    bool Start(std::function<void()> body);
    // Waits for the thread's end; not from the thread itself.
    void Join();
    // Lets a thread that is stuck in the system (a name lookup) end on its
    // own: the library's code stays loaded until it has ended, so it may
    // return into it safely. It must touch only what it owns.
    void Detach();
    bool Joinable() const;
    bool IsCurrent() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Set once; the waker wakes whoever sleeps on it.
class StopSignal {
public:
    void Request() {
        flag_.store(true, std::memory_order_release);
        waker_.Signal();
    }
    bool Requested() const { return flag_.load(std::memory_order_acquire); }
    Waker &Wake() const { return waker_; }

private:
    std::atomic<bool> flag_{false};
    mutable Waker waker_;
};

} // namespace cddb::platform
