// The server's counters, read by GET /metrics in the Prometheus text format
// and by the stat command. Requests count from every loop at once, so each
// counter is an atomic in a fixed table: counting costs no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace cddb::server {

enum class MetricProtocol { Http, Cddbp };

// What refused a connection or a command.
enum class RefusalCause { Connections, PerAddress, Busy, Denied, Timeout, Malformed, Count };
enum class SubmissionOutcome { Accepted, Spooled, Refused, Failed, Count };

class Metrics {
public:
    // command: the verb as clients send it ("cddb query", "motd", "submit",
    // "metrics"...); unknown ones count as "other" so that clients cannot
    // grow the table.
    void CountRequest(MetricProtocol protocol, std::string_view command, int code, std::chrono::nanoseconds took);
    void CountRefusal(RefusalCause cause) { refusals_[Index(cause)].fetch_add(1, std::memory_order_relaxed); }
    void CountSubmission(SubmissionOutcome outcome) {
        submissions_[Index(outcome)].fetch_add(1, std::memory_order_relaxed);
    }
    void ConnectionOpened() { open_.fetch_add(1, std::memory_order_relaxed); }
    void ConnectionClosed() { open_.fetch_sub(1, std::memory_order_relaxed); }

    struct Gauges {
        std::uint64_t records = 0;
        double indexAgeSeconds = 0;
        std::uint64_t accessLogDropped = 0;
    };
    std::string Render(const Gauges &gauges) const;

    std::uint64_t Requests() const;
    std::uint64_t Refusals(RefusalCause cause) const { return refusals_[Index(cause)].load(); }
    std::uint64_t Submissions(SubmissionOutcome outcome) const { return submissions_[Index(outcome)].load(); }
    std::int64_t OpenConnections() const { return open_.load(); }
    std::chrono::system_clock::time_point Started() const { return started_; }

    static constexpr std::array<std::string_view, 17> kCommands = {
        "cddb query", "cddb read", "cddb lscat", "cddb hello", "motd",    "help",   "sites", "stat", "ver",
        "whom",       "proto",     "quit",       "submit",     "metrics", "health", "page",  "other"};
    // The reply codes a server sends, CDDB's where a reply has one, else
    // HTTP's; any other counts in the last slot.
    static constexpr std::array<int, 29> kCodes = {200, 201, 202, 203, 204, 205, 206, 210, 211, 230,
                                                   301, 302, 304, 400, 401, 402, 403, 404, 405, 408,
                                                   409, 411, 413, 431, 432, 433, 500, 503, 0};
    static constexpr std::array<double, 12> kBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                        0.01,   0.025,   0.05,   0.1,   0.5,    2.5};

private:
    template <class E> static constexpr std::size_t Index(E e) { return static_cast<std::size_t>(e); }
    static std::size_t CommandIndex(std::string_view command);
    static std::size_t CodeIndex(int code);

    using Counter = std::atomic<std::uint64_t>;
    std::array<std::array<std::array<Counter, kCodes.size() + 1>, kCommands.size()>, 2> requests_{};
    std::array<Counter, kBuckets.size() + 1> buckets_{}; // the last: above every bound
    std::atomic<std::uint64_t> durationNanos_{0};
    std::array<Counter, static_cast<std::size_t>(RefusalCause::Count)> refusals_{};
    std::array<Counter, static_cast<std::size_t>(SubmissionOutcome::Count)> submissions_{};
    std::atomic<std::int64_t> open_{0};
    const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
};

// The verb of a command's words for counting: "cddb query 8a09eb0a ..." -> "cddb query".
std::string_view CommandVerb(std::string_view words);

} // namespace cddb::server
