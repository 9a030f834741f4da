// CHttpFetchJob as the client thread sees it: the events it posts, the
// error word when each is handled, and the reply.
#include "client/messages.h"
#include "http/fetch_job.h"
#include "http/limits.h"

#include "http_test_util.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace cddb {
namespace {

using test::ScriptedServer;

using Seen = test::TransportLoop::Seen;
using Client = test::TransportLoop;

CddbRequest Request(std::string host, int32_t port) { return test::TransportRequest(std::move(host), port); }

constexpr char kPath[] = "/~cddb/cddb.cgi?cmd=motd&hello=u+h+Quillfen+5.0.2.1&proto=5";
// The body opens with a 210 line and ends with a "." line. A later case drops that last line and
// must fail with ShortBody, so a reply meant to pass needs it.
const std::string kOk = "HTTP/1.0 200 OK\r\nA: b\r\n\r\n210 motd\r\nhi\r\n.\r\n";

struct JobCase {
    const char *name;
    std::vector<std::string> responses; // {url}: the server's own URL
    // This column also holds marks. "-" clears the server host, "refused" keeps the address but
    // takes an unused port, and "nohost.invalid" is put in as the host itself.
    std::string host;                   // empty host: the server's address
    // The exact sequence in posting order, so a doubled or missing event fails the case as well as
    // a wrong one.
    std::vector<int> events;
    uint32_t error; // when event 1 is handled
    TransferCause cause;
};

TEST(FetchJob, PostsItsEventsWithTheirErrorWords) {
    test::SeamGuard guard;
    test::FakeLookup lookup;
    // The silent case sends a status line and then holds the connection open. The 300 ms limit
    // makes it fail long before WaitDone gives up after 5000 ms.
    SetTimeoutsForTesting(0, 300);
    const std::vector<int> ok = {2, 7, 3, 4, 1}, failed = {2, 7, 3, 1}, notSetUp = {2, 1};
    using C = TransferCause;
    // Only the reset case posts event 3 twice. Its server sends the headers and the start of a
    // body before it resets the connection.
    const std::vector<int> cut = {2, 7, 3, 3, 1};
    // The NUL case gives its length because a literal would end at the NUL: 19 bytes up to the
    // blank line, 10 for "210 motd" with its line end, 5 for the line holding the NUL and 3 for
    // the "." line make 37. The Content-Length case announces 50 bytes and sends 3.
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
        // A fresh server for each case, so that request 0 below is the first request of this case.
        ScriptedServer server;
        for (const std::string &r : jc.responses) {
            std::string text = r;
            // The URL contains the server's port, which is known only once the server exists, so
            // the table carries a placeholder. Only the first one is replaced, which is enough for
            // responses that hold at most one.
            if (const auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, server.Url(""));
            // With an idle time of 0 the server closes after sending, and for a reply without a
            // Content-Length that close is what ends the body. Only the silent case must stay
            // open.
            const bool silent = jc.name == std::string("silent server");
            if (text == "reset")
                server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n210 motd", .delayMs = 50, .reset = true}});
            else
                server.Script({{.send = text, .idleMs = silent ? test::kForever : 0}});
        }
        CddbRequest request = Request("127.0.0.1", server.Port());
        if (jc.host == "-") request.serverHost.clear();
        if (jc.host == "refused") request.serverPort = test::UnusedPort();
        if (jc.host == "nohost.invalid") request.serverHost = jc.host;

        Client client;
        ASSERT_TRUE(client.Start());
        client.Get(request, kPath);
        ASSERT_TRUE(client.WaitDone(5000));
        const std::vector<Seen> seen = client.Events();
        EXPECT_EQ(client.EventNumbers(), jc.events);
        // The checks that follow call back() and front(), which need at least one event.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().error, jc.error);
        EXPECT_EQ(seen.back().failure.cause, jc.cause);
        // The system error is compared through net::ErrorNumber, so the test does not name a
        // platform's own reset code.
        if (jc.cause == C::Receive) {
            EXPECT_EQ(seen.back().failure.system, net::ErrorNumber(net::Errc::ConnectionReset));
        }
        // A set-up failure is known before event 2 is posted.
        if (jc.error == kErrorSetup) {
            EXPECT_EQ(seen.front().error, kErrorSetup);
        }
        // Request id and command must be on each event, not only on the last. Event by event, a
        // completion must also come with error 0 and a parsed reply.
        for (const Seen &s : seen) {
            EXPECT_EQ(s.requestId, 42u);
            EXPECT_EQ(s.command, int32_t{ClientMsgMotd});
            if (s.event == kEventComplete) {
                EXPECT_EQ(s.error, 0u);
                EXPECT_TRUE(s.reply.parsed);
            }
        }
        // The comparison with ok comes first for a reason: cases without responses have other
        // event lists, so back() is not called on an empty vector. The 206 case also posts the ok
        // events but has its own body, and the second condition keeps it out. For the 302 case
        // this checks the reply reached after the redirect.
        if (jc.events == ok && jc.responses.back() == kOk) {
            EXPECT_EQ(seen[3].reply.code, 200);
            EXPECT_EQ(seen[3].reply.reason, "OK");
            EXPECT_EQ(seen[3].reply.body, "210 motd\r\nhi\r\n.\r\n");
        }
        // Cases without responses fail before a request reaches the server, so there is nothing to
        // look at. In the redirect case request 0 is still the one for the original path.
        if (!jc.responses.empty()) {
            EXPECT_EQ(server.Requests().at(0).Line(), std::string("GET ") + kPath + " HTTP/1.0");
        }
    }
}

TEST(FetchJob, ComposesTheUrlAndGoesThroughTheProxyText) {
    test::SeamGuard guard;
    ScriptedServer proxy;
    proxy.Script({{.send = kOk}});
    CddbRequest request = Request("cddb.example.invalid", 8880);
    request.useProxy = true;
    // The proxy text carries user, password and port along with the host. The test reads all three
    // back from what the proxy receives.
    request.proxyHost = "pu:pp@" + proxy.HostPort();
    request.proxyPort = 1; // not used: the port comes from the proxy text
    Client client;
    ASSERT_TRUE(client.Start());
    // This job is built only to be asked for its URL. The URL names the origin and its port, with
    // no trace of the proxy.
    EXPECT_EQ(CHttpFetchJob(client, ClientMsgTransport, request, kPath, nullptr).Url(),
              std::string("http://cddb.example.invalid:8880") + kPath);
    client.Get(request, kPath);
    ASSERT_TRUE(client.WaitDone(5000));
    EXPECT_EQ(client.EventNumbers(), (std::vector<int>{2, 7, 3, 4, 1}));
    const auto seen = proxy.Requests().at(0);
    // A proxy gets the whole URL in the request line, where a server asked directly gets only the
    // path.
    EXPECT_EQ(seen.Line(), std::string("GET http://cddb.example.invalid:8880") + kPath + " HTTP/1.0");
    EXPECT_EQ(seen.Header("Host"), "cddb.example.invalid");
    EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic cHU6cHA=");
    // The credentials belong to the proxy, and the origin host was given none, so no Authorization
    // header may appear.
    EXPECT_EQ(seen.Header("Authorization"), std::nullopt);
}

// The job runs on its loop: stopping the loop ends a job that waits on its
// server at once, and frees it (a leak shows under the leak checker).
TEST(FetchJob, StoppingTheLoopEndsAWaitingJobPromptly) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.idleMs = test::kForever}});
    // Held by pointer so that the test can destroy the client at a chosen moment and time it.
    auto client = std::make_unique<Client>();
    ASSERT_TRUE(client->Start());
    client->Get(Request("127.0.0.1", server.Port()), kPath);
    // Once the server has the request, the job is certainly waiting for a reply that will not
    // come. Without this wait the client could be destroyed before the job had even connected.
    ASSERT_TRUE(server.WaitRequest(5000));
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(FetchJob, TwoJobsRunSideBySide) {
    test::SeamGuard guard;
    ScriptedServer first, second;
    // One after the other they would take 2 s.
    first.Script({{.send = kOk, .delayMs = 1000}});
    second.Script({{.send = kOk, .delayMs = 1000}});
    Client client;
    ASSERT_TRUE(client.Start());
    const auto start = std::chrono::steady_clock::now();
    for (ScriptedServer *s : {&first, &second}) client.Get(Request("127.0.0.1", s->Port()), kPath);
    // Waits until both jobs are done, not just the first.
    ASSERT_TRUE(client.WaitDone(5000, 2));
    // The limit lies between the 1 s that two overlapping jobs need and the 2 s of jobs run in
    // turn.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
    int completes = 0;
    for (const Seen &s : client.Events()) completes += s.event == kEventComplete;
    EXPECT_EQ(completes, 2);
}

} // namespace
} // namespace cddb
