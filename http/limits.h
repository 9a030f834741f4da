// Time limits and bounds of the HTTP transports.
#pragma once

#include "cddb_config.h"
#include "platform/wait.h"

#include <algorithm>
#include <cstddef>

namespace cddb {

// Name lookup plus connecting, per connection (a redirect starts anew).
constexpr int kConnectTimeoutMs = CDDB_CONNECT_TIMEOUT_MS;
// Silence of a connected server: nothing sent and nothing received.
constexpr int kIdleTimeoutMs = CDDB_IDLE_TIMEOUT_MS;
// One whole exchange, however steadily a server trickles its bytes.
constexpr int kTransferTimeoutMs = CDDB_TRANSFER_TIMEOUT_MS;
// Reply bytes (headers and body) a transfer holds at most; a server that
// sends more fails the request instead of exhausting memory.
constexpr std::size_t kMaxReplyBytes = CDDB_MAX_REPLY_BYTES;
// Redirects followed for one request; one more fails it.
constexpr int kMaxRedirects = 10;

// The time limits of one transfer, for both transports: the whole exchange
// from its start, name lookup plus connecting (anew for each connection),
// and silence once connected. Each deadline is also bounded by the exchange.
class TransferDeadlines {
public:
    // The exchange starts now; no connection yet.
    void StartExchange();
    void StartConnecting();
    // Something was sent or received (or the connection came up).
    void Moved();
    platform::Deadline Exchange() const { return exchange_; }
    platform::Deadline Connect() const { return std::min(connect_, exchange_); }
    platform::Deadline Idle() const { return std::min(idle_, exchange_); }

private:
    platform::Deadline exchange_ = platform::Deadline::max();
    platform::Deadline connect_ = platform::Deadline::max();
    platform::Deadline idle_ = platform::Deadline::max();
};

// The limits in force: the constants above unless a test shortened them.
int ConnectTimeoutMs();
int IdleTimeoutMs();
int TransferTimeoutMs();
std::size_t MaxReplyBytes();
// For tests; a value of 0 or less restores the built-in one.
void SetTimeoutsForTesting(int connectMs, int idleMs);
void SetTransferLimitsForTesting(int transferMs, std::size_t maxReplyBytes);

} // namespace cddb
