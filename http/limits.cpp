// The time limits in force, shortened by tests only.
#include "http/limits.h"

#include <atomic>

namespace cddb {

namespace {
std::atomic<int> g_connectMs{kConnectTimeoutMs};
std::atomic<int> g_idleMs{kIdleTimeoutMs};
} // namespace

int ConnectTimeoutMs() { return g_connectMs.load(std::memory_order_relaxed); }
int IdleTimeoutMs() { return g_idleMs.load(std::memory_order_relaxed); }

void SetTimeoutsForTesting(int connectMs, int idleMs) {
    g_connectMs.store(connectMs > 0 ? connectMs : kConnectTimeoutMs, std::memory_order_relaxed);
    g_idleMs.store(idleMs > 0 ? idleMs : kIdleTimeoutMs, std::memory_order_relaxed);
}

} // namespace cddb
