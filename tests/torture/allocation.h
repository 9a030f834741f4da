// The torture program's global operator new: it counts the allocations of
// the threads it watches and can make the nth of them throw std::bad_alloc.
#pragma once

#include <cstdint>

namespace cddb::torture {

// Counting (and failing) starts at zero with Arm; failAt 0 fails nothing.
void Arm(uint64_t failAt);
void Disarm();
// Allocations counted since Arm.
uint64_t Allocations();
// Whether the failing one has been reached.
bool AllocationFailed();

// Threads are watched unless they say otherwise: the test's own threads
// (the host's, the server's) leave themselves out, and take part only
// while they run library code.
void WatchThisThread(bool watch);

class WatchedScope {
public:
    WatchedScope() { WatchThisThread(true); }
    ~WatchedScope() { WatchThisThread(false); }
    WatchedScope(const WatchedScope &) = delete;
    WatchedScope &operator=(const WatchedScope &) = delete;
};

} // namespace cddb::torture
