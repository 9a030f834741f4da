// Window procedure, status observer and the wait for an exchange's end.
//
// The observer runs on the library's status thread. Its state lives in a
// board that is never freed, since a notification may still be under way
// when the observer is removed.
#include "library_host.h"

#include "signals.h"
#include "text.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace cddb::cli {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kFirstMessage = 0x0400;
// A bound on each wait of the message loop, so that a signal is seen soon.
constexpr auto kTick = 50ms;
// The log's last lines come on the library's status thread, after the
// request's end may have arrived: they are streamed until the log has been
// quiet this long, within a bound.
constexpr auto kLogQuiet = 50ms;
constexpr auto kLogCatchUp = 500ms;

struct Board {
    std::mutex mutex;
    bool quiet = false;
    LogPrinter printer;
    Clock::time_point lastAppend{};
};

Board &TheBoard() {
    static Board *board = new Board;
    return *board;
}

void WriteAll(const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(2, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void Observe(int32_t event, const char *text, void *) {
    Board &b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (event != CDDB_STATUS_APPEND || !text) return;
    b.lastAppend = Clock::now();
    if (!b.quiet) WriteAll(b.printer.Format(text));
}

} // namespace

LibraryHost::LibraryHost(bool quiet, Charset charset, Clock::time_point deadline) : deadline_(deadline) {
    {
        std::lock_guard<std::mutex> lock(TheBoard().mutex);
        TheBoard().quiet = quiet;
        TheBoard().printer.SetCharset(charset);
    }
    // Every request then ends in one message that says how.
    CDDBSetOutcomeNotices(1);
    CDDBSetStatusObserver(&Observe, nullptr);
    window_ = CDDBCreateWindow(&LibraryHost::Proc, this);
}

LibraryHost::~LibraryHost() {
    CDDBSetStatusObserver(nullptr, nullptr);
    if (window_) CDDBDestroyWindow(window_);
    Board &b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mutex);
    WriteAll(b.printer.Finish());
}

void LibraryHost::Report(const std::string &line) {
    Board &b = TheBoard();
    std::lock_guard<std::mutex> lock(b.mutex);
    WriteAll(b.printer.Finish() + TerminalSafe(line) + "\n");
}

void LibraryHost::Proc(CddbWindow, uint32_t message, uintptr_t wParam, intptr_t lParam, void *context) {
    auto *self = static_cast<LibraryHost *>(context);
    if (self->current_ && message == self->message_ && !self->current_->delivered) {
        self->current_->delivered = true;
        self->current_->wParam = wParam;
        self->current_->lParam = lParam;
        return;
    }
    // The end of an exchange given up: nobody takes it.
    if (!wParam) return;
    if (lParam == kNoticeParam) {
        CDDBFreeOutcome(reinterpret_cast<CddbOutcome *>(wParam));
        return;
    }
    std::size_t index = message - kFirstMessage;
    if (message >= kFirstMessage && index < self->releases_.size()) self->releases_[index](wParam);
}

Exchange LibraryHost::Run(const std::function<int32_t(CddbWindow, uint32_t)> &start,
                          const std::function<void(uintptr_t)> &release) {
    Exchange exchange;
    if (!window_) return exchange;
    // Each exchange its own message, so that a late end is never taken for
    // the next one's.
    message_ = kFirstMessage + static_cast<uint32_t>(releases_.size());
    releases_.push_back(release);
    exchange.queued = start(window_, message_) != 0;
    if (!exchange.queued) return exchange;

    current_ = &exchange;
    while (!exchange.delivered) {
        if ((exchange.signal = PendingSignal()) != 0) break;
        const auto now = Clock::now();
        if (now >= deadline_) {
            exchange.timedOut = true;
            break;
        }
        auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now), 1ms,
                               std::chrono::duration_cast<std::chrono::milliseconds>(kTick));
        CddbMessage m;
        if (CDDBGetMessage(&m, static_cast<int32_t>(wait.count())) && !FilterDllMsg(&m)) CDDBDispatchMessage(&m);
    }
    current_ = nullptr;
    if (exchange.delivered) {
        const auto delivered = Clock::now();
        const auto bound = delivered + kLogCatchUp;
        for (;;) {
            Clock::time_point last;
            {
                std::lock_guard<std::mutex> lock(TheBoard().mutex);
                last = std::max(TheBoard().lastAppend, delivered);
            }
            const auto now = Clock::now();
            if (now - last >= kLogQuiet || now >= bound) break;
            std::this_thread::sleep_for(5ms);
        }
    }
    return exchange;
}

} // namespace cddb::cli
