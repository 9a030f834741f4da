// Event objects with bounded waits (auto- or manual-reset).
#pragma once

#include <condition_variable>
#include <mutex>

namespace cddb::platform {

class Event {
public:
    explicit Event(bool manualReset, bool initiallySet = false)
        : manual_(manualReset), set_(initiallySet) {}
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    void Set();
    void Reset();
    // True when signalled within timeoutMs (negative: no limit). An
    // auto-reset event is reset by the wait that sees it.
    bool Wait(int timeoutMs);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool manual_;
    bool set_;
};

} // namespace cddb::platform
