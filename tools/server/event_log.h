// The server's event log: one line per event on standard error, each with
// its level, in the form journald reads as a priority when standard error
// is its stream ("<4>refused ..."), else as "cddb-server: warning: ...".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cddb::server {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

std::string_view LogLevelName(LogLevel level);
// The line as it is written, line end included.
std::string FormatEventLine(LogLevel level, std::string_view text, bool journal);

// Where lines go; tests replace it to read them.
using EventSink = std::function<void(LogLevel, std::string_view line)>;
void SetEventSink(EventSink sink); // empty: standard error again

void LogEvent(LogLevel level, std::string_view text);

// Events that a client can cause at will (refusals): at most one line per
// key and period, the next one saying how many were left out meanwhile.
class RateLimitedLog {
public:
    explicit RateLimitedLog(std::chrono::steady_clock::duration period = std::chrono::seconds(10))
        : period_(period) {}
    // Whether the line went out.
    bool Log(LogLevel level, const std::string &key, std::string_view text,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    struct Slot {
        std::chrono::steady_clock::time_point last{};
        std::size_t suppressed = 0;
        bool used = false;
    };
    const std::chrono::steady_clock::duration period_;
    std::mutex lock_;
    std::unordered_map<std::string, Slot> slots_;
};

} // namespace cddb::server
