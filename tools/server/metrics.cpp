/*
 * Counts requests, refusals and submissions in fixed tables of atomics and writes them out as
 * Prometheus text. A request's command and reply code are each mapped to a table index, with a
 * last slot for what is unknown, so input from clients cannot add series. Its duration goes to one
 * histogram bucket and to a running sum. Render reads the counters one by one without a lock, so
 * requests counted meanwhile may show in one series and not yet in another.
 */
#include "metrics.h"

#include <cstdio>

namespace cddb::server {

namespace {

// Indexed by RefusalCause, so the order must follow the enum. A new cause needs its name here, or
// Render would read past the end.
constexpr std::string_view kRefusalNames[] = {"connections", "per_address", "busy", "denied", "timeout", "malformed"};
// In the order of SubmissionOutcome, under the same rule.
constexpr std::string_view kSubmissionNames[] = {"accepted", "spooled", "refused", "failed"};

// Only a is lowered, so b must be given in lower case.
bool SameAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

std::string Number(double v) {
    char text[48];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

} // namespace

// Returns a view into words, so it lives no longer than they do. "motd now" gives "motd"; after
// "cddb", in any case, the next word belongs to the verb too. Blanks and case inside stay as sent,
// and CommandIndex evens them out. Blank input gives an empty view, which counts as "other".
std::string_view CommandVerb(std::string_view words) {
    std::size_t start = words.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    words.remove_prefix(start);
    std::size_t end = words.find_first_of(" \t");
    if (end == std::string_view::npos || !SameAscii(words.substr(0, end), "cddb")) return words.substr(0, end);
    const std::size_t next = words.find_first_not_of(" \t", end);
    if (next == std::string_view::npos) return words.substr(0, end);
    const std::size_t after = words.find_first_of(" \t", next);
    return words.substr(0, after);
}

// Brings the verb to lower case with single blanks, then looks it up in kCommands; no match gives
// the last slot, "other".
std::size_t Metrics::CommandIndex(std::string_view command) {
    // "cddb   query" and "CDDB QUERY" are the same verb.
    std::string norm;
    bool space = false;
    for (char c : command) {
        if (c == ' ' || c == '\t') {
            // A blank is only noted here and written before the next letter, so leading and
            // trailing ones vanish: " CDDB   Query " becomes "cddb query".
            space = !norm.empty();
            continue;
        }
        if (space) norm += ' ';
        space = false;
        norm += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        // Longer than any known verb, so it cannot match; stopping keeps the copy short however
        // long the input is.
        if (norm.size() > 16) break;
    }
    for (std::size_t i = 0; i + 1 < kCommands.size(); ++i)
        if (norm == kCommands[i]) return i;
    return kCommands.size() - 1;
}

// The search leaves out the last entry, 0, which stands for every code not listed; Render labels
// it "other".
std::size_t Metrics::CodeIndex(int code) {
    for (std::size_t i = 0; i + 1 < kCodes.size(); ++i)
        if (kCodes[i] == code) return i;
    return kCodes.size() - 1;
}

void Metrics::CountRequest(MetricProtocol protocol, std::string_view command, int code, std::chrono::nanoseconds took) {
    // The comparison serves as the index: 0 for HTTP, 1 for CDDBP, the order in which Render names
    // them.
    requests_[protocol == MetricProtocol::Cddbp][CommandIndex(command)][CodeIndex(code)].fetch_add(
        1, std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(took).count();
    // Finds the first bound not below the duration: 0.3 ms passes 0.0001 and 0.00025 and counts
    // under 0.0005. A time equal to a bound belongs to that bound, as "le" demands; above 2.5 s, b
    // ends at the extra last slot.
    std::size_t b = 0;
    while (b < kBuckets.size() && seconds > kBuckets[b]) ++b;
    buckets_[b].fetch_add(1, std::memory_order_relaxed);
    // A negative duration is added as 0, since the cast to unsigned would turn it into a huge
    // number.
    durationNanos_.fetch_add(static_cast<std::uint64_t>(took.count() > 0 ? took.count() : 0),
                             std::memory_order_relaxed);
}

// CountRequest adds one to exactly one bucket per request, so the buckets' sum is the number of
// requests.
std::uint64_t Metrics::Requests() const {
    std::uint64_t total = 0;
    for (const Counter &c : buckets_) total += c.load(std::memory_order_relaxed);
    return total;
}

std::string Metrics::Render(const Gauges &g) const {
    std::string out;
    out.reserve(4096);
    out += "# HELP cddb_requests_total HTTP requests and CDDBP commands answered, by command and reply code.\n"
           "# TYPE cddb_requests_total counter\n";
    for (std::size_t p = 0; p < 2; ++p)
        for (std::size_t c = 0; c < kCommands.size(); ++c)
            for (std::size_t k = 0; k < kCodes.size(); ++k) {
                const std::uint64_t n = requests_[p][c][k].load(std::memory_order_relaxed);
                // Combinations never seen are left out; the table has many and few occur.
                if (n == 0) continue;
                out += "cddb_requests_total{protocol=\"";
                out += p ? "cddbp" : "http";
                out += "\",command=\"";
                out += kCommands[c];
                out += "\",code=\"";
                out += kCodes[k] ? std::to_string(kCodes[k]) : std::string("other");
                out += "\"} " + std::to_string(n) + "\n";
            }
    out += "# HELP cddb_request_duration_seconds Time from a whole request to its reply handed to the socket.\n"
           "# TYPE cddb_request_duration_seconds histogram\n";
    // The buckets are stored apart but the format wants running totals: stored counts 3, 2, 0 are
    // written as 3, 5, 5. The last total is also the histogram's count, so "+Inf" and _count agree
    // even while requests are being counted.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < buckets_.size(); ++b) {
        cumulative += buckets_[b].load(std::memory_order_relaxed);
        out += "cddb_request_duration_seconds_bucket{le=\"";
        out += b < kBuckets.size() ? Number(kBuckets[b]) : std::string("+Inf");
        out += "\"} " + std::to_string(cumulative) + "\n";
    }
    out += "cddb_request_duration_seconds_sum " +
           Number(static_cast<double>(durationNanos_.load(std::memory_order_relaxed)) / 1e9) + "\n";
    out += "cddb_request_duration_seconds_count " + std::to_string(cumulative) + "\n";
    out += "# HELP cddb_connections_open Connections open now.\n# TYPE cddb_connections_open gauge\n";
    out += "cddb_connections_open " + std::to_string(open_.load(std::memory_order_relaxed)) + "\n";
    out += "# HELP cddb_refusals_total Connections and commands refused, by cause.\n"
           "# TYPE cddb_refusals_total counter\n";
    for (std::size_t i = 0; i < refusals_.size(); ++i)
        out += "cddb_refusals_total{cause=\"" + std::string(kRefusalNames[i]) + "\"} " +
               std::to_string(refusals_[i].load(std::memory_order_relaxed)) + "\n";
    out += "# HELP cddb_submissions_total Submissions, by outcome.\n# TYPE cddb_submissions_total counter\n";
    for (std::size_t i = 0; i < submissions_.size(); ++i)
        out += "cddb_submissions_total{outcome=\"" + std::string(kSubmissionNames[i]) + "\"} " +
               std::to_string(submissions_[i].load(std::memory_order_relaxed)) + "\n";
    out += "# HELP cddb_records Records the database serves.\n# TYPE cddb_records gauge\n";
    out += "cddb_records " + std::to_string(g.records) + "\n";
    out += "# HELP cddb_index_age_seconds Time since the index last matched the folder.\n"
           "# TYPE cddb_index_age_seconds gauge\n";
    out += "cddb_index_age_seconds " + Number(g.indexAgeSeconds) + "\n";
    out += "# HELP cddb_access_log_dropped_total Access log lines lost to a full queue or disk.\n"
           "# TYPE cddb_access_log_dropped_total counter\n";
    out += "cddb_access_log_dropped_total " + std::to_string(g.accessLogDropped) + "\n";
    return out;
}

} // namespace cddb::server
