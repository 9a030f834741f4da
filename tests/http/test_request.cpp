// CHttpRequest and ReceiveReply against the scripted server: the exact
// request bytes, direct and through a proxy; responses, redirects and
// failures, each fed whole and one byte at a time; the phases; time limits,
// the stop flag and the CPU spent waiting.
#include "http/http_request.h"
#include "http/limits.h"
#include "platform/net.h"

#include "http_test_util.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <thread>

namespace cddb {
namespace {

using test::PollUntil;
using test::ScriptedServer;

std::string Replace(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(HttpRequest, SendsTheExactRequestDirectly) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n"}});
    CHttpRequest request(kOwnResolver, 16384, "");
    request.AddHeaderLine("X-One: 1");
    request.AddHeaderLine("X-Bad: 1\r\nX-Injected: 1"); // ignored
    request.AddHeaderLine("X-Bad: 2\n");                // ignored
    request.Open("http://user:pw@127.0.0.1:" + std::to_string(server.Port()) +
                     "/~cddb/cddb.cgi?cmd=motd&hello=u+h+Quillfen+5.0.2.1&proto=5",
                 0);
    EXPECT_FALSE(ReceiveReply(request).empty());
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].raw, "GET /~cddb/cddb.cgi?cmd=motd&hello=u+h+Quillfen+5.0.2.1&proto=5 HTTP/1.0\r\n"
                                        "Host:127.0.0.1\r\n"
                                        "Authorization: Basic dXNlcjpwdw==\r\n"
                                        "X-One: 1\r\n"
                                        "\r\n");
}

TEST(HttpRequest, SendsTheWholeUrlThroughTheProxy) {
    test::SeamGuard guard;
    ScriptedServer proxy;
    proxy.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n210 ok\r\n.\r\n"}});
    CHttpRequest request(kOwnResolver, 16384, "puser:ppw@" + proxy.HostPort());
    // The origin is never looked up: the proxy is asked for it.
    request.Open("http://cddb.example.invalid:8880/~cddb/cddb.cgi?cmd=ver", 0);
    EXPECT_EQ(ReceiveReply(request), "HTTP/1.0 200 OK\r\n\r\n210 ok\r\n.\r\n");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].raw, "GET http://cddb.example.invalid:8880/~cddb/cddb.cgi?cmd=ver HTTP/1.0\r\n"
                                       "Host:cddb.example.invalid\r\n"
                                       "Proxy-Authorization: Basic cHVzZXI6cHB3\r\n"
                                       "\r\n");
    EXPECT_EQ(net::CallCount(net::Call::Lookup), 0u);
}

uint16_t g_connectedPort = 0;
int RefuseAndRecordPort(net::Socket, const net::Ipv4Address &to, net::SysError *error) {
    g_connectedPort = to.port;
    *error = ECONNREFUSED;
    return -1;
}

TEST(HttpRequest, ProxyWithoutAPortIsReachedOnPort80) {
    test::SeamGuard guard;
    net::Hooks hooks;
    hooks.connect = RefuseAndRecordPort;
    net::SetHooks(hooks);
    CHttpRequest request(kOwnResolver, 16384, "127.0.0.1");
    request.Open("http://cddb.example.invalid:8880/", 0);
    EXPECT_EQ(ReceiveReply(request), "");
    EXPECT_EQ(g_connectedPort, 80);
    EXPECT_STREQ(request.GetError(), "connecting to host");
}

struct ResponseCase {
    const char *name;
    // One response per connection, the server closing after each; {url} is
    // the server's own URL.
    std::vector<std::string> responses;
    std::string reply; // empty: the request fails
    const char *error; // the request's error text afterwards (null: none)
};

std::vector<std::string> Redirects(int count, std::string last) {
    std::vector<std::string> out(static_cast<std::size_t>(count), "HTTP/1.0 302 Found\r\nLocation: {url}/again\r\n\r\n");
    if (!last.empty()) out.push_back(std::move(last));
    return out;
}

const std::string kOk = "HTTP/1.0 200 OK\r\nServer: scripted\r\nContent-Type: text/plain\r\n\r\n210 OK\r\nline\r\n.\r\n";
const std::string kOkReply = "HTTP/1.0 200 OK\r\nServer: scriptedContent-Type: text/plain\r\n\r\n210 OK\r\nline\r\n.\r\n";

TEST(HttpRequest, RepliesAndFailuresWholeAndInSingleBytes) {
    test::SeamGuard guard;
    const ResponseCase cases[] = {
        {"200 with headers and body", {kOk}, kOkReply, nullptr},
        {"206 like 200", {"HTTP/1.0 206 Partial\r\nA: b\r\n\r\nbody"}, "HTTP/1.0 206 Partial\r\nA: b\r\n\r\nbody", nullptr},
        {"no header lines", {"HTTP/1.0 200 OK\r\n\r\nbody"}, "HTTP/1.0 200 OK\r\n\r\nbody", nullptr},
        {"bare LF line ends", {"HTTP/1.0 200 OK\nA: b\n\nbody\n"}, "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody\n", nullptr},
        {"NUL in the body", {std::string("HTTP/1.0 200 OK\r\n\r\nab\0cd\r\n", 26) + "more"},
         "", "invalid reply (a NUL byte in its body)"},
        {"closed inside the headers", {"HTTP/1.0 200 OK\r\nA: b\r\nB: c"}, "HTTP/1.0 200 OK\r\nA: b\r\n\r\n", nullptr},
        {"404", {"HTTP/1.0 404 Not Found\r\n\r\nmissing"}, "", "HTTP/1.0 404 Not Found"},
        {"407 on a GET", {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"}, "",
         "HTTP/1.0 407 Proxy Authentication Required"},
        {"status line without a space", {"HTTP/1.0200OK\r\n\r\n"}, "", "HTTP/1.0200OK"},
        {"closed before the status line ended", {"HTTP/1.0 200 OK"}, "", nullptr},
        {"closed without a byte", {""}, "", nullptr},
        {"302 to a full URL", {"HTTP/1.0 302 Found\r\nX-Old: 1\r\nLocation: {url}/next\r\n\r\n", kOk}, kOkReply,
         nullptr},
        {"301, lower-case location", {"HTTP/1.0 301 Moved\r\nlocation:    {url}/next\r\n\r\n", kOk}, kOkReply, nullptr},
        {"empty location skipped", {"HTTP/1.0 302 Found\r\nLocation:  \r\nLocation: {url}/x\r\n\r\n", kOk}, kOkReply,
         nullptr},
        {"redirect to a bare path", {"HTTP/1.0 302 Found\r\nLocation: /next\r\n\r\n"}, "", "invalid URL"},
        {"redirect without location", {"HTTP/1.0 302 Found\r\nA: b\r\n\r\n"}, "", nullptr},
        {"10 redirects are followed", Redirects(10, kOk), kOkReply, nullptr},
        {"11 redirects fail", Redirects(11, ""), "", "too many redirects"},
    };
    for (const ResponseCase &rc : cases) {
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(rc.name) + (bytewise ? ", byte by byte" : ", whole"));
            ScriptedServer server;
            for (const std::string &response : rc.responses)
                server.Script({{.send = Replace(response, "{url}", server.Url("")),
                                .fragment = bytewise ? 1u : 0u,
                                .fragmentDelayMs = bytewise ? 1 : 0}});
            CHttpRequest request(kOwnResolver, 16384, "");
            request.Open(server.Url("/first"), 0);
            EXPECT_EQ(ReceiveReply(request), rc.reply);
            if (rc.error)
                EXPECT_STREQ(request.GetError(), rc.error);
            else
                EXPECT_EQ(request.GetError(), nullptr);
            // Each redirect was a new request for the location it named.
            const auto requests = server.Requests();
            ASSERT_EQ(requests.size(), rc.responses.size());
            for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].Line().substr(0, 5), "GET /");
        }
    }
}

TEST(HttpRequest, LineEndPairsSplitAcrossReadsEndOneLineEach) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.send = "HTTP/1.0 200 OK\r"},
                   {.send = "\nA: b\r", .delayMs = 60},
                   {.send = "\n\r", .delayMs = 60},
                   {.send = "\nbody", .delayMs = 60}});
    CHttpRequest request(kOwnResolver, 16384, "");
    request.Open(server.Url("/"), 0);
    EXPECT_EQ(ReceiveReply(request), "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody");
}

TEST(HttpRequest, LargeBodyPassesThroughTheRingIntact) {
    test::SeamGuard guard;
    std::string body;
    for (int i = 0; body.size() < 100000; ++i) body += std::to_string(i) + "\r\n";
    ScriptedServer server;
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n" + body, .fragment = 7000}});
    CHttpRequest request(kOwnResolver, 0, ""); // 4096 bytes at least
    request.Open(server.Url("/"), 0);
    EXPECT_EQ(ReceiveReply(request), "HTTP/1.0 200 OK\r\n\r\n" + body);
}

// The last bytes fill the ring up to its end and the close comes with them:
// they are still read before the close ends the request.
TEST(HttpRequest, CloseArrivingWithTheLastBytesLosesNone) {
    test::SeamGuard guard;
    const std::string head = "HTTP/1.0 200 OK\r\nX: " + std::string(4070, 'x') + "\r\n"; // 4092 bytes
    ScriptedServer server;
    server.Script({{.send = head}, {.send = "\r\nab", .delayMs = 100}});
    CHttpRequest request(kOwnResolver, kMinReceiveSize, "");
    request.Open(server.Url("/"), 0);
    EXPECT_EQ(ReceiveReply(request), "HTTP/1.0 200 OK\r\nX: " + std::string(4070, 'x') + "\r\n\r\nab");
}

// Runs Process, sleeping on the connection, until done() holds.
bool ProcessUntil(CHttpRequest &request, const std::function<bool()> &done, int &result) {
    result = 0;
    return PollUntil(done, 5000, [&] {
        if (result == 0) result = request.Process();
        request.Wait(20);
    });
}

TEST(HttpRequest, PhasesFollowTheResponse) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.send = "HTTP/1.0 200 OK\r\n", .idleMs = 150},
                   {.send = "A: 1\r\nB: 2\r\n", .idleMs = 150},
                   {.send = "\r\nbody"}});
    CHttpRequest request(kOwnResolver, 16384, "");
    request.Open(server.Url("/"), 0);
    EXPECT_EQ(request.GetPhase(), 0);
    EXPECT_EQ(request.GetStatusCode(), 0);
    int result = 0;
    ASSERT_TRUE(ProcessUntil(request, [&] { return request.GetPhase() != 0; }, result));
    EXPECT_EQ(request.GetPhase(), 1);
    EXPECT_STREQ(request.GetStatusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(request.GetStatusCode(), 200);
    EXPECT_EQ(request.GetBodyAvailable(), 0);
    char buffer[64];
    EXPECT_EQ(request.ReadBody(buffer, sizeof buffer), 0);
    ASSERT_TRUE(ProcessUntil(request, [&] { return request.GetHeaders().size() == 10; }, result));
    EXPECT_EQ(request.GetPhase(), 1);
    EXPECT_EQ(request.GetHeaders(), std::string_view("A: 1\0B: 2\0", 10));
    ASSERT_TRUE(ProcessUntil(request, [&] { return request.GetBodyAvailable() == 4; }, result));
    EXPECT_EQ(request.GetPhase(), 2);
    EXPECT_EQ(request.ReadBody(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "body");
    ASSERT_TRUE(ProcessUntil(request, [&] { return result != 0; }, result));
    EXPECT_EQ(result, 1);
}

TEST(HttpRequest, RedirectIsSoughtInThePhaseOfTheStatusLine) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.send = "HTTP/1.0 302 Found\r\n", .idleMs = test::kForever}});
    CHttpRequest request(kOwnResolver, 16384, "");
    request.Open(server.Url("/"), 0);
    int result = 0;
    ASSERT_TRUE(ProcessUntil(request, [&] { return request.GetStatusLine() != nullptr; }, result));
    EXPECT_EQ(request.GetPhase(), 0);
    EXPECT_EQ(request.GetStatusCode(), 302);
    EXPECT_EQ(result, 0);
}

struct LimitCase {
    const char *name;
    std::vector<ScriptedServer::Step> steps;
    const char *error;
};

TEST(HttpRequest, StalledResponsesFailInsteadOfHanging) {
    test::SeamGuard guard;
    SetTimeoutsForTesting(0, 300);
    const LimitCase cases[] = {
        {"status line longer than the ring", {{.send = std::string(20000, 'a'), .idleMs = test::kForever}},
         "invalid HTTP response (line too long)"},
        {"header line longer than the ring",
         {{.send = "HTTP/1.0 200 OK\r\nX: " + std::string(20000, 'a'), .idleMs = test::kForever}},
         "invalid HTTP response (line too long)"},
        {"silent server", {{.send = "HTTP/1.0 200 OK\r\n", .idleMs = test::kForever}}, "no data from host (timed out)"},
    };
    for (const LimitCase &lc : cases) {
        SCOPED_TRACE(lc.name);
        ScriptedServer server;
        server.Script(lc.steps);
        CHttpRequest request(kOwnResolver, 16384, "");
        request.Open(server.Url("/"), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ReceiveReply(request), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_STREQ(request.GetError(), lc.error);
    }
}

TEST(HttpRequest, UnreachableServersFail) {
    test::SeamGuard guard;
    test::FakeLookup lookup;
    const std::pair<std::string, const char *> cases[] = {
        {"http://nohost.invalid/", "resolving hostname"},
        {"http://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/", "connecting to host"},
    };
    for (const auto &[url, error] : cases) {
        SCOPED_TRACE(url);
        CHttpRequest request(kOwnResolver, 16384, "");
        request.Open(url, 0);
        EXPECT_EQ(ReceiveReply(request), "");
        EXPECT_STREQ(request.GetError(), error);
    }
}

TEST(HttpRequest, NamedHostIsLookedUpAndReached) {
    test::SeamGuard guard;
    test::FakeLookup lookup(test::FakeLookup::Table{{"cddb.example.invalid", "127.0.0.1"}});
    ScriptedServer server;
    server.Script({{.send = kOk}});
    CHttpRequest request(kOwnResolver, 16384, "");
    request.Open("http://cddb.example.invalid:" + std::to_string(server.Port()) + "/", 0);
    EXPECT_EQ(ReceiveReply(request), kOkReply);
    EXPECT_EQ(server.Requests().at(0).Header("Host"), "cddb.example.invalid");
}

TEST(HttpRequest, WaitingForAServerCostsAlmostNoCpu) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.send = kOk, .delayMs = 600}});
    CHttpRequest request(kOwnResolver, 16384, "");
    request.Open(server.Url("/"), 0);
    const auto cpu = test::ThreadCpuTime();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReceiveReply(request), kOkReply);
    const auto wall = std::chrono::steady_clock::now() - start;
    const auto used = test::ThreadCpuTime() - cpu;
    EXPECT_GE(wall, std::chrono::milliseconds(550));
    EXPECT_LT(used, wall / 20) << "CPU " << used.count() << " ns over " << wall.count() << " ns";
}

TEST(HttpRequest, StopFlagEndsTheWaitPromptly) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.idleMs = test::kForever}});
    CHttpRequest request(kOwnResolver, 16384, "");
    request.Open(server.Url("/"), 0);
    platform::StopSignal stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.Request();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReceiveReply(request, &stop), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100 + 1000));
    stopper.join();
}

} // namespace
} // namespace cddb

namespace cddb {
namespace {

// A server that never stops sending, or sends one byte at a time for ever,
// fails the request within its bounds.
TEST(HttpRequest, EndlessOrTricklingServersFailWithinTheirBounds) {
    test::SeamGuard guard;
    struct Case {
        const char *name;
        test::ScriptedServer::Step step;
    } cases[] = {
        {"endless header lines", {}},
        {"endless body", {.send = "HTTP/1.0 200 OK\r\nA: b\r\n\r\n" + std::string(200000, 'b')}},
        {"a byte every 20 ms", {.send = "HTTP/1.0 200 OK\r\nA: b\r\n\r\n" + std::string(200, 'b'), .fragment = 1,
                                .fragmentDelayMs = 20}},
    };
    // Header lines of 100 bytes each, so no single line is over-long.
    std::string headers = "HTTP/1.0 200 OK\r\n";
    while (headers.size() < 200000) headers += "X-Junk: " + std::string(90, 'a') + "\r\n";
    cases[0].step.send = headers;
    SetTransferLimitsForTesting(1000, 64 * 1024);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedServer server;
        server.Script({c.step});
        CHttpRequest request(kOwnResolver, 16384, "");
        request.Open(server.Url("/"), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ReceiveReply(request), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    SetTransferLimitsForTesting(0, 0);
}

} // namespace
} // namespace cddb
