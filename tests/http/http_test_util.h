// Helpers of the HTTP transport tests: a name lookup answered from a table
// instead of the network, a guard that puts the call table and the time
// limits back, and bounded polling.
#pragma once

#include "base/request.h"
#include "http/transfer.h"
#include "platform/ui_thread.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// A request record for a transport: command motd, id 42.
CddbRequest TransportRequest(std::string host, int32_t port);

// A loop thread that runs GETs the way the client thread does: it records
// each transport event with the error word it is handled with, hands the
// event back to its transport, and frees a transport once it is done.
class TransportLoop : public platform::UiThread {
public:
    struct Seen {
        int event;
        uint32_t error; // when the event was handled
        HttpReply reply; // at event 4
        uint64_t requestId;
        int32_t command;
        TransferError failure; // as it stood when the event was handled
    };
    TransportLoop();
    ~TransportLoop() override;
    // Starts a GET of pathAndQuery from request's server on the loop.
    void Get(const CddbRequest &request, const std::string &pathAndQuery);
    // Until count transports are done.
    bool WaitDone(int timeoutMs, int count = 1);
    std::vector<Seen> Events();
    std::vector<int> EventNumbers();

protected:
    bool PreTranslateMessage(const platform::Message &m) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One GET on a loop of its own, run to its end (at most 10 s).
struct FetchResult {
    std::vector<int> events;
    TransferError failure;
    HttpReply reply; // at event 4
    bool done = false;
};
// The server part is as the settings give it: "host", or "user:pw@host".
FetchResult Fetch(const std::string &server, uint16_t port, const std::string &path, const std::string &proxy = "");

} // namespace cddb::test
