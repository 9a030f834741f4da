// A host of the library for tests: a window on the test thread, the messages
// it receives, and the status log as the host sees it.
#pragma once

#include "cddb.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cddb::test {

struct Received {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

class TestHost {
public:
    TestHost();
    ~TestHost();
    CddbWindow Window() const { return window_; }
    // Pumps the calling thread's queue until a message reaches the window or
    // the time-out passes.
    bool WaitMessage(Received &out, int timeoutMs = 5000);
    // Pumps for a while and fails nothing: what arrived in that time.
    std::vector<Received> Drain(int forMs);

private:
    static void Proc(CddbWindow, uint32_t, uintptr_t, intptr_t, void *);
    CddbWindow window_;
    std::vector<Received> inbox_;
};

std::string StatusLog(bool *visible = nullptr);
// Waits until the status log contains text (or ends with it when atEnd).
bool WaitForLog(const std::string &text, int timeoutMs = 5000, bool atEnd = false);
// Waits until the log is exactly text and the window's visibility is as
// given. The status thread may lag behind a result that already arrived.
bool WaitForStatus(const std::string &text, bool visible, int timeoutMs = 5000);

} // namespace cddb::test
