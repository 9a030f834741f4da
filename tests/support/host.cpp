/*
 * Turns the library's window messages and status log into things a test can wait for. Dispatching
 * a message ends up in Proc, which appends it to inbox_; WaitMessage takes entries from there one
 * at a time and Drain takes them all. Both pump on the calling thread, so nothing arrives unless
 * one of them runs. The log helpers need no window: they poll StatusLog, sleeping between looks
 * until the text matches or the deadline passes.
 */
#include "host.h"

#include <thread>

namespace cddb::test {

TestHost::TestHost() : window_(CDDBCreateWindow(&TestHost::Proc, this)) {}

TestHost::~TestHost() { CDDBDestroyWindow(window_); }

void TestHost::Proc(CddbWindow, uint32_t message, uintptr_t wParam, intptr_t lParam, void *context) {
    static_cast<TestHost *>(context)->inbox_.push_back(Received{message, wParam, lParam});
}

bool TestHost::WaitMessage(Received &out, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The inbox is looked at before the clock, so a message already stored is returned even with a
    // time-out of 0. On a time-out out is left as it was.
    while (inbox_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        CddbMessage m;
        // FilterDllMsg takes the system's own message record on Windows; it is
        // tested by the hosts that have one.
        if (CDDBGetMessage(&m, static_cast<int32_t>(left))) CDDBDispatchMessage(&m);
    }
    out = inbox_.front();
    inbox_.erase(inbox_.begin());
    return true;
}

std::vector<Received> TestHost::Drain(int forMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        CddbMessage m;
        if (CDDBGetMessage(&m, static_cast<int32_t>(left))) CDDBDispatchMessage(&m);
    }
    // Includes messages stored before the call, and leaves the inbox empty.
    std::vector<Received> out;
    out.swap(inbox_);
    return out;
}

std::string StatusLog(bool *visible) {
    int32_t vis = 0;
    int32_t n = CDDBGetStatusLog(nullptr, 0, &vis);
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    n = CDDBGetStatusLog(text.data(), static_cast<int32_t>(text.size()), &vis);
    // The log can change between the two calls. If the first reports 10 and the second 14, the
    // buffer holds 11 and the text is cut to 10.
    text.resize(std::min<std::size_t>(static_cast<std::size_t>(n), text.size() - 1));
    if (visible) *visible = vis != 0;
    return text;
}

bool WaitForLog(const std::string &text, int timeoutMs, bool atEnd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::string log = StatusLog();
        // The size test comes first because the subtraction would wrap for a log shorter than
        // text.
        bool ok = atEnd ? (log.size() >= text.size() && log.compare(log.size() - text.size(), text.size(), text) == 0)
                        : log.find(text) != std::string::npos;
        if (ok) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool WaitForStatus(const std::string &text, bool visible, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool shown = false;
        // Text and visibility must match in the same look.
        if (StatusLog(&shown) == text && shown == visible) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace cddb::test
