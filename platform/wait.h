// Waitable wake-ups and the one wait of every library thread: until a
// socket is ready for what its owner wants, a wake-up is signalled, or the
// thread's next deadline passes. Nothing wakes on a timer slice.
#pragma once

#include "platform/net.h"

#include <chrono>
#include <cstdint>
#include <span>

namespace cddb::platform {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point; // Deadline::max(): none

inline Deadline DeadlineIn(int ms) { return ms < 0 ? Deadline::max() : Clock::now() + std::chrono::milliseconds(ms); }

// Signalled from any thread, cleared by its waiter. Signals coalesce: a
// waiter re-checks what it waits for and never counts wake-ups.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;
    void Signal();
    void Clear();
    bool Valid() const;
    uintptr_t Handle() const { return handle_; } // for the backend's wait

private:
    uintptr_t handle_;
};

struct SocketWait {
    net::Socket socket = net::kNoSocket;
    uint32_t interest = 0; // net::Ready flags
    uint32_t ready = 0;    // out
};

// > 0: something is ready (the sockets' ready flags filled; bit i of
// *woken set for each signalled waker i, which is not cleared); 0: the
// deadline passed; -1: the wait failed with *error. A signalled waker
// returns at once.
int Wait(std::span<Waker *const> wakers, std::span<SocketWait> sockets, Deadline deadline, uint32_t *woken,
         net::SysError *error);

} // namespace cddb::platform
