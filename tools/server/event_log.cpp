#include "event_log.h"

#include <cstdio>
#include <cstdlib>

namespace cddb::server {

namespace {

std::mutex sinkLock;
EventSink sink;

// journald sets JOURNAL_STREAM on the stream it hands a service; a line that
// starts with "<N>" is then taken at priority N.
bool ToJournal() {
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

} // namespace

std::string_view LogLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Notice: return "notice";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    }
    return "info";
}

std::string FormatEventLine(LogLevel level, std::string_view text, bool journal) {
    std::string line;
    line.reserve(text.size() + 32);
    if (journal) {
        line += '<';
        line += static_cast<char>('0' + static_cast<int>(level));
        line += '>';
    } else {
        line += "cddb-server: ";
        line += LogLevelName(level);
        line += ": ";
    }
    // One event, one line, whatever a client put into the text.
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    return line;
}

void SetEventSink(EventSink s) {
    std::lock_guard hold(sinkLock);
    sink = std::move(s);
}

void LogEvent(LogLevel level, std::string_view text) {
    std::lock_guard hold(sinkLock);
    const std::string line = FormatEventLine(level, text, !sink && ToJournal());
    if (sink) return sink(level, line);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool RateLimitedLog::Log(LogLevel level, const std::string &key, std::string_view text,
                         std::chrono::steady_clock::time_point now) {
    std::size_t suppressed = 0;
    {
        std::lock_guard hold(lock_);
        Slot &slot = slots_[key];
        if (slot.used && now - slot.last < period_) {
            ++slot.suppressed;
            return false;
        }
        suppressed = slot.suppressed;
        slot = Slot{now, 0, true};
        // Keys are client addresses: forget the quiet ones now and then.
        if (slots_.size() > 4096)
            std::erase_if(slots_, [&](const auto &s) { return now - s.second.last >= period_; });
    }
    if (suppressed == 0) {
        LogEvent(level, text);
    } else {
        std::string line(text);
        line += " (" + std::to_string(suppressed) + " more like it left out)";
        LogEvent(level, line);
    }
    return true;
}

} // namespace cddb::server
