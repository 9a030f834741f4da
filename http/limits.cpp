// The time limits in force, shortened by tests only.
#include "http/limits.h"

#include <atomic>

namespace cddb {

namespace {
// These process-wide limits start at the built-in constants; the setters replace them and the
// getters read them. TransferDeadlines adds a limit to the current time when a stage begins, so a
// later change leaves deadlines already set as they are.
std::atomic<int> g_connectMs{kConnectTimeoutMs};
std::atomic<int> g_idleMs{kIdleTimeoutMs};
std::atomic<int> g_transferMs{kTransferTimeoutMs};
std::atomic<std::size_t> g_maxReplyBytes{kMaxReplyBytes};
} // namespace

// Relaxed order is enough: each limit stands alone and publishes no other data.
int TransferTimeoutMs() { return g_transferMs.load(std::memory_order_relaxed); }
std::size_t MaxReplyBytes() { return g_maxReplyBytes.load(std::memory_order_relaxed); }

void SetTransferLimitsForTesting(int transferMs, std::size_t maxReplyBytes) {
    g_transferMs.store(transferMs > 0 ? transferMs : kTransferTimeoutMs, std::memory_order_relaxed);
    g_maxReplyBytes.store(maxReplyBytes > 0 ? maxReplyBytes : kMaxReplyBytes, std::memory_order_relaxed);
}

int ConnectTimeoutMs() { return g_connectMs.load(std::memory_order_relaxed); }
int IdleTimeoutMs() { return g_idleMs.load(std::memory_order_relaxed); }

void SetTimeoutsForTesting(int connectMs, int idleMs) {
    // Each argument falls back separately: (200, 0) sets connecting to 200 ms and restores the
    // built-in idle limit.
    g_connectMs.store(connectMs > 0 ? connectMs : kConnectTimeoutMs, std::memory_order_relaxed);
    g_idleMs.store(idleMs > 0 ? idleMs : kIdleTimeoutMs, std::memory_order_relaxed);
}

void TransferDeadlines::StartExchange() { exchange_ = platform::DeadlineIn(TransferTimeoutMs()); }
void TransferDeadlines::StartConnecting() { connect_ = platform::DeadlineIn(ConnectTimeoutMs()); }
// Each call pushes the silence deadline forward, though Idle() still caps it at the exchange's
// end.
void TransferDeadlines::Moved() { idle_ = platform::DeadlineIn(IdleTimeoutMs()); }

} // namespace cddb
