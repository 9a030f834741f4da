// Helpers of the HTTP transport tests: a name lookup answered from a table
// instead of the network, a guard that puts the call table and the time
// limits back, and bounded polling.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cddb::test {

// While it lives, the library's name lookups answer from the table (name to
// dotted address); other names fail with EAI_NONAME. Hold makes lookups
// wait (at most 5 s) until Release.
class FakeLookup {
public:
    using Table = std::map<std::string, std::string>;
    explicit FakeLookup(Table table = {{"localhost", "127.0.0.1"}});
    ~FakeLookup();
    FakeLookup(const FakeLookup &) = delete;
    FakeLookup &operator=(const FakeLookup &) = delete;
    void Hold();
    void Release();
    std::vector<std::string> Names() const; // looked-up names, in order
    bool WaitCalls(std::size_t count, int timeoutMs) const;
};

// Clears injected faults and restores the time limits, before and after.
class SeamGuard {
public:
    SeamGuard();
    ~SeamGuard();
};

// Calls step until done() holds or timeoutMs passes; true when it held.
bool PollUntil(const std::function<bool()> &done, int timeoutMs = 5000,
               const std::function<void()> &step = nullptr);

// CPU time of the calling thread.
std::chrono::nanoseconds ThreadCpuTime();

} // namespace cddb::test
