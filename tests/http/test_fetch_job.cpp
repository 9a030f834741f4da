// CHttpFetchJob as the client thread sees it: the events it posts, the
// error word when each is handled, the reply, and who frees the status.
#include "client/messages.h"
#include "http/fetch_job.h"
#include "http/limits.h"
#include "platform/ui_thread.h"

#include "http_test_util.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <mutex>

namespace cddb {
namespace {

using test::ScriptedServer;

struct Seen {
    int event;
    uint32_t error; // when the event was handled
    std::string response;
    uint64_t requestId;
    int32_t command;
    TransferError failure; // at event 1
};

// The receiving end: records each transport event and, like the client
// thread, frees the status once event 1 has been handled.
class Client : public platform::UiThread {
public:
    std::vector<Seen> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::vector<int> EventNumbers() {
        std::vector<int> out;
        for (const Seen &s : Events()) out.push_back(s.event);
        return out;
    }
    bool WaitClosed(int timeoutMs, int count = 1) {
        return test::PollUntil([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return closed_ >= count;
        }, timeoutMs);
    }

protected:
    bool PreTranslateMessage(const platform::Message &m) override {
        if (m.message != ClientMsgTransport) return false;
        auto *status = reinterpret_cast<TransferStatus *>(m.lParam);
        std::lock_guard<std::mutex> lock(mutex_);
        const int event = static_cast<int>(m.wParam);
        seen_.push_back({event, status->error.load(), event == kEventComplete ? status->response : std::string(),
                         status->requestId, status->command, status->failure});
        if (event == kEventClosed) {
            delete status;
            ++closed_;
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
    int closed_ = 0;
};

TransferTarget Request(std::string host, int32_t port) {
    TransferTarget r;
    r.serverHost = std::move(host);
    r.serverPort = static_cast<uint32_t>(port);
    r.command = ClientMsgMotd;
    r.requestId = 42;
    return r;
}

constexpr char kPath[] = "/~cddb/cddb.cgi?cmd=motd&hello=u+h+Quillfen+5.0.2.1&proto=5";
const std::string kOk = "HTTP/1.0 200 OK\r\nA: b\r\n\r\n210 motd\r\nhi\r\n.\r\n";
const std::string kOkReply = "HTTP/1.0 200 OK\r\nA: b\r\n\r\n210 motd\r\nhi\r\n.\r\n";

struct JobCase {
    const char *name;
    std::vector<std::string> responses; // {url}: the server's own URL
    std::string host;                   // empty host: the server's address
    std::vector<int> events;
    uint32_t error; // when event 1 is handled
    TransferCause cause;
};

TEST(FetchJob, PostsItsEventsWithTheirErrorWords) {
    test::SeamGuard guard;
    test::FakeLookup lookup;
    SetTimeoutsForTesting(0, 300);
    const std::vector<int> ok = {2, 7, 3, 4, 1}, failed = {2, 7, 3, 1}, notSetUp = {2, 1};
    using C = TransferCause;
    const std::vector<int> cut = {2, 7, 3, 3, 1};
    const JobCase cases[] = {
        {"reply", {kOk}, "", ok, 0, C::None},
        {"302 followed", {"HTTP/1.0 302 Found\r\nLocation: {url}/x\r\n\r\n", kOk}, "", ok, 0, C::None},
        {"empty server host", {}, "-", notSetUp, kErrorSetup, C::SetUp},
        {"404", {"HTTP/1.0 404 Not Found\r\n\r\n"}, "", failed, kErrorEmptyReply, C::Status},
        {"206", {"HTTP/1.0 206 Partial\r\n\r\nx"}, "", ok, 0, C::None},
        {"closed before the status line", {""}, "", failed, kErrorEmptyReply, C::BadReply},
        {"unresolvable host", {}, "nohost.invalid", failed, kErrorEmptyReply, C::Lookup},
        {"refused", {}, "refused", failed, kErrorEmptyReply, C::Connect},
        {"silent server", {"HTTP/1.0 200 OK\r\n"}, "", failed, kErrorEmptyReply, C::TimedOut},
        {"reset", {"reset"}, "", cut, kErrorEmptyReply, C::Receive},
        {"short of its Content-Length", {"HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\nabc"}, "", failed,
         kErrorEmptyReply, C::ShortBody},
        {"NUL in the body", {std::string("HTTP/1.0 200 OK\r\n\r\n210 motd\r\nh\0i\r\n.\r\n", 37)}, "", failed,
         kErrorEmptyReply, C::BadReply},
        {"list closed before its \".\" line", {"HTTP/1.0 200 OK\r\n\r\n210 motd\r\nhi\r\n"}, "", failed,
         kErrorEmptyReply, C::ShortBody},
        {"header line over the capacity", {"HTTP/1.0 200 OK\r\nX: " + std::string(5000, 'x') + "\r\n\r\nabc"}, "",
         failed, kErrorEmptyReply, C::BadReply},
    };
    for (const JobCase &jc : cases) {
        SCOPED_TRACE(jc.name);
        ScriptedServer server;
        for (const std::string &r : jc.responses) {
            std::string text = r;
            if (const auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, server.Url(""));
            const bool silent = jc.name == std::string("silent server");
            if (text == "reset")
                server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n210 motd", .delayMs = 50, .reset = true}});
            else
                server.Script({{.send = text, .idleMs = silent ? test::kForever : 0}});
        }
        TransferTarget request = Request("127.0.0.1", server.Port());
        if (jc.host == "-") request.serverHost.clear();
        if (jc.host == "refused") request.serverPort = test::UnusedPort();
        if (jc.host == "nohost.invalid") request.serverHost = jc.host;

        Client client;
        ASSERT_TRUE(client.Start());
        platform::WorkerGroup workers;
        CHttpFetchJob::Start(std::make_unique<CHttpFetchJob>(client, ClientMsgTransport, request, kPath), workers);
        ASSERT_TRUE(client.WaitClosed(5000));
        workers.StopAndJoin();
        const std::vector<Seen> seen = client.Events();
        EXPECT_EQ(client.EventNumbers(), jc.events);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().error, jc.error);
        EXPECT_EQ(seen.back().failure.cause, jc.cause);
        if (jc.cause == C::Receive) {
            EXPECT_EQ(seen.back().failure.system, net::ErrorNumber(net::Errc::ConnectionReset));
        }
        // A set-up failure is known before event 2 is posted.
        if (jc.error == kErrorSetup) {
            EXPECT_EQ(seen.front().error, kErrorSetup);
        }
        for (const Seen &s : seen) {
            EXPECT_EQ(s.requestId, 42u);
            EXPECT_EQ(s.command, int32_t{ClientMsgMotd});
            if (s.event == kEventComplete) {
                EXPECT_EQ(s.error, 0u);
                EXPECT_FALSE(s.response.empty());
            }
        }
        if (jc.events == ok && jc.responses.back() == kOk) {
            EXPECT_EQ(seen[3].response, kOkReply);
        }
        if (!jc.responses.empty()) {
            EXPECT_EQ(server.Requests().at(0).Line(), std::string("GET ") + kPath + " HTTP/1.0");
        }
    }
}

TEST(FetchJob, ComposesTheUrlAndGoesThroughTheProxyText) {
    test::SeamGuard guard;
    ScriptedServer proxy;
    proxy.Script({{.send = kOk}});
    TransferTarget request = Request("cddb.example.invalid", 8880);
    request.useProxy = true;
    request.proxyHost = "pu:pp@" + proxy.HostPort();
    request.proxyPort = 1; // not used: the port comes from the proxy text
    Client client;
    ASSERT_TRUE(client.Start());
    platform::WorkerGroup workers;
    auto job = std::make_unique<CHttpFetchJob>(client, ClientMsgTransport, request, kPath);
    EXPECT_EQ(job->Url(), std::string("http://cddb.example.invalid:8880") + kPath);
    CHttpFetchJob::Start(std::move(job), workers);
    ASSERT_TRUE(client.WaitClosed(5000));
    EXPECT_EQ(client.EventNumbers(), (std::vector<int>{2, 7, 3, 4, 1}));
    const auto seen = proxy.Requests().at(0);
    EXPECT_EQ(seen.Line(), std::string("GET http://cddb.example.invalid:8880") + kPath + " HTTP/1.0");
    EXPECT_EQ(seen.Header("Host"), "cddb.example.invalid");
    EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic cHU6cHA=");
    EXPECT_EQ(seen.Header("Authorization"), std::nullopt);
}

TEST(FetchJob, ThreadThatCannotStartReportsASetUpFailure) {
    test::SeamGuard guard;
    Client client;
    ASSERT_TRUE(client.Start());
    platform::WorkerGroup workers;
    platform::SetThreadCreationFails(true);
    CHttpFetchJob::Start(std::make_unique<CHttpFetchJob>(client, ClientMsgTransport, Request("127.0.0.1", 1), kPath),
                         workers);
    platform::SetThreadCreationFails(false);
    ASSERT_TRUE(client.WaitClosed(5000));
    EXPECT_EQ(client.EventNumbers(), (std::vector<int>{2, 1}));
    for (const Seen &s : client.Events()) EXPECT_EQ(s.error, kErrorSetup);
}

TEST(FetchJob, StatusIsFreedWhenTheClientIsGone) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.send = kOk}});
    Client client;
    ASSERT_TRUE(client.Start());
    client.RequestStop();
    client.Join(); // its queue is closed: every post fails
    platform::WorkerGroup workers;
    CHttpFetchJob::Start(
        std::make_unique<CHttpFetchJob>(client, ClientMsgTransport, Request("127.0.0.1", server.Port()), kPath),
        workers);
    workers.StopAndJoin(); // a leak of the status shows under the leak checker
    EXPECT_TRUE(client.Events().empty());
}

TEST(FetchJob, StatusIsFreedWhenTheClientDropsTheEvents) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.send = kOk}});
    platform::WorkerGroup workers;
    {
        platform::UiThread silent; // takes no transport event: each is dropped
        ASSERT_TRUE(silent.Start());
        CHttpFetchJob::Start(
            std::make_unique<CHttpFetchJob>(silent, ClientMsgTransport, Request("127.0.0.1", server.Port()), kPath),
            workers);
        ASSERT_TRUE(server.WaitClosed(5000));
        workers.StopAndJoin();
    } // event 1 went with its drop function
}

TEST(FetchJob, StoppingTheWorkersEndsAWaitingJobPromptly) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.idleMs = test::kForever}});
    Client client;
    ASSERT_TRUE(client.Start());
    platform::WorkerGroup workers;
    CHttpFetchJob::Start(
        std::make_unique<CHttpFetchJob>(client, ClientMsgTransport, Request("127.0.0.1", server.Port()), kPath),
        workers);
    ASSERT_TRUE(server.WaitRequest(5000));
    const auto start = std::chrono::steady_clock::now();
    workers.StopAndJoin();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    ASSERT_TRUE(client.WaitClosed(5000));
    EXPECT_EQ(client.EventNumbers(), (std::vector<int>{2, 7, 3, 1}));
    EXPECT_EQ(client.Events().back().error, kErrorEmptyReply);
}

TEST(FetchJob, TwoJobsRunSideBySide) {
    test::SeamGuard guard;
    ScriptedServer first, second;
    // One after the other they would take 2 s.
    first.Script({{.send = kOk, .delayMs = 1000}});
    second.Script({{.send = kOk, .delayMs = 1000}});
    Client client;
    ASSERT_TRUE(client.Start());
    platform::WorkerGroup workers;
    const auto start = std::chrono::steady_clock::now();
    for (ScriptedServer *s : {&first, &second})
        CHttpFetchJob::Start(
            std::make_unique<CHttpFetchJob>(client, ClientMsgTransport, Request("127.0.0.1", s->Port()), kPath),
            workers);
    ASSERT_TRUE(client.WaitClosed(5000, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
    int completes = 0;
    for (const Seen &s : client.Events()) completes += s.event == kEventComplete;
    EXPECT_EQ(completes, 2);
}

} // namespace
} // namespace cddb
