// The program as a host of the library: its window and message loop on the
// main thread, the status observer that streams the log, and one exchange
// at a time run to its end (the library's one message for the request) or
// to the deadline.
#pragma once

#include "cddb.h"
#include "status_log.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cddb::cli {

// lParam of a message that is a notice (wParam a CddbOutcome); a result has 0.
inline constexpr intptr_t kNoticeParam = 2;

struct Exchange {
    bool queued = false;    // the library took the request
    bool delivered = false; // its message reached the window
    uintptr_t wParam = 0;   // the result or the notice's outcome, now the caller's to release
    intptr_t lParam = 0;
    bool timedOut = false;
    int signal = 0;

    bool IsNotice() const { return delivered && lParam == kNoticeParam; }
    CddbOutcome *Outcome() const { return reinterpret_cast<CddbOutcome *>(wParam); }
};

class LibraryHost {
public:
    // charset is the one the server's texts in the log are written in.
    LibraryHost(bool quiet, Charset charset, Clock::time_point deadline);
    ~LibraryHost();
    LibraryHost(const LibraryHost &) = delete;
    LibraryHost &operator=(const LibraryHost &) = delete;

    // start queues the request for the window and message it is given;
    // release frees its result, also one that arrives after its exchange was
    // given up. A notice is released by the caller with CDDBFreeOutcome.
    Exchange Run(const std::function<int32_t(CddbWindow, uint32_t)> &start,
                 const std::function<void(uintptr_t)> &release);

    // Moves the deadline later by the time the user spent answering a question.
    void Postpone(Clock::duration by) { deadline_ += by; }

    // Writes a line to standard error after the streamed log, safe for a
    // terminal.
    static void Report(const std::string &line);

private:
    static void Proc(CddbWindow, uint32_t message, uintptr_t wParam, intptr_t lParam, void *context);

    Clock::time_point deadline_;
    CddbWindow window_ = nullptr;
    uint32_t message_ = 0;
    std::vector<std::function<void(uintptr_t)>> releases_; // by message - kFirstMessage
    Exchange *current_ = nullptr;
};

} // namespace cddb::cli
