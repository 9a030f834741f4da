// The GET against the scripted server, as its exchange runs it on a loop: the
// exact request bytes, direct and through a proxy; replies, redirects and
// failures, each fed whole and one byte at a time; time limits and the CPU
// spent waiting.
#include "http/limits.h"
#include "platform/net.h"

#include "http_test_util.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

namespace cddb {
namespace {

using test::Fetch;
using test::FetchResult;
using test::ScriptedServer;
using C = TransferCause;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at each position and
// the loop would not end.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

constexpr char kMotd[] = "/~cddb/cddb.cgi?cmd=motd&hello=u+h+Quillfen+5.0.2.1&proto=5";

TEST(HttpRequest, SendsTheExactRequestDirectly) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n"}});
    // The credentials are written in front of the host. They must turn up in the Authorization
    // header and nowhere else in the request.
    const FetchResult r = Fetch("user:pw@127.0.0.1", server.Port(), kMotd);
    EXPECT_EQ(r.failure.cause, C::None);
    // Requests()[0] below needs this check to have passed.
    ASSERT_EQ(server.Requests().size(), 1u);
    // Comparing the raw bytes also fixes the order of the headers, the missing space after "Host:"
    // and the absence of the port from that line.
    EXPECT_EQ(server.Requests()[0].raw, std::string("GET ") + kMotd + " HTTP/1.0\r\n"
                                        "Host:127.0.0.1\r\n"
                                        "Authorization: Basic dXNlcjpwdw==\r\n"
                                        "\r\n");
}

TEST(HttpRequest, SendsTheWholeUrlThroughTheProxy) {
    test::SeamGuard guard;
    ScriptedServer proxy;
    proxy.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n210 ok\r\n.\r\n"}});
    // The origin is never looked up: the proxy is asked for it.
    const FetchResult r = Fetch("cddb.example.invalid", 8880, "/~cddb/cddb.cgi?cmd=ver", "puser:ppw@" + proxy.HostPort());
    EXPECT_EQ(r.reply.body, "210 ok\r\n.\r\n");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    // The port 8880 is in the request line but not in the Host line, and the credentials are in
    // the proxy's header only.
    EXPECT_EQ(proxy.Requests()[0].raw, "GET http://cddb.example.invalid:8880/~cddb/cddb.cgi?cmd=ver HTTP/1.0\r\n"
                                       "Host:cddb.example.invalid\r\n"
                                       "Proxy-Authorization: Basic cHVzZXI6cHB3\r\n"
                                       "\r\n");
    // Neither host may cause a lookup: the origin's name is left to the proxy, and the proxy is
    // given as a numeric address.
    EXPECT_EQ(net::CallCount(net::Call::Lookup), 0u);
}

// The connect hook has no parameter for the test's own data, so it passes the port on through this
// global.
uint16_t g_connectedPort = 0;
// Behaves like a refused connect, with -1 returned and the error set. No connection is attempted,
// so the test does not depend on what listens on port 80.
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
    // The origin's port is 8880, which makes an 80 in the hook provably the proxy's default and
    // not the origin's port carried over.
    const FetchResult r = Fetch("cddb.example.invalid", 8880, "/", "127.0.0.1");
    EXPECT_EQ(r.events, (std::vector<int>{2, 7, 3, 1}));
    EXPECT_EQ(g_connectedPort, 80);
    EXPECT_EQ(r.failure.cause, C::Connect);
}

struct ResponseCase {
    const char *name;
    // One response per connection, the server closing after each; {url} is
    // the server's own URL.
    std::vector<std::string> responses;
    // This value also selects the checks: a code other than 0 expects the completion event and a
    // reply, and 0 expects the failure events.
    int32_t code; // 0: the request fails with cause
    std::string body;
    TransferCause cause = C::None;
};

// Builds count redirects followed by the last response, or by nothing if that is empty. The {url}
// mark stays in the text, because the server's port is not known here.
std::vector<std::string> Redirects(int count, std::string last) {
    std::vector<std::string> out(static_cast<std::size_t>(count), "HTTP/1.0 302 Found\r\nLocation: {url}/again\r\n\r\n");
    if (!last.empty()) out.push_back(std::move(last));
    return out;
}

const std::string kOk = "HTTP/1.0 200 OK\r\nServer: scripted\r\nContent-Type: text/plain\r\n\r\n210 OK\r\nline\r\n.\r\n";
const std::string kOkBody = "210 OK\r\nline\r\n.\r\n";

TEST(HttpRequest, RepliesAndFailuresWholeAndInSingleBytes) {
    test::SeamGuard guard;
    // The NUL case counts 19 bytes up to the blank line and 7 for the body line, 26 in all, with
    // more text after it to show that reading does not carry on past the NUL. Ten redirects and
    // the final reply make 11 requests. Eleven redirects also make 11, the last of them answered
    // by the redirect that is one too many. A bare path as Location fails as SetUp, because a
    // redirect needs a full URL.
    const ResponseCase cases[] = {
        {"200 with headers and body", {kOk}, 200, kOkBody},
        {"206 like 200", {"HTTP/1.0 206 Partial\r\nA: b\r\n\r\nbody"}, 206, "body"},
        {"no header lines", {"HTTP/1.0 200 OK\r\n\r\nbody"}, 200, "body"},
        {"bare LF line ends", {"HTTP/1.0 200 OK\nA: b\n\nbody\n"}, 200, "body\n"},
        {"NUL in the body", {std::string("HTTP/1.0 200 OK\r\n\r\nab\0cd\r\n", 26) + "more"}, 0, "", C::BadReply},
        {"list closed before its \".\" line", {"HTTP/1.0 200 OK\r\n\r\n210 OK\r\nline\r\n"}, 0, "", C::ShortBody},
        {"closed inside the headers", {"HTTP/1.0 200 OK\r\nA: b\r\nB: c"}, 200, ""},
        {"404", {"HTTP/1.0 404 Not Found\r\n\r\nmissing"}, 0, "", C::Status},
        {"407 on a GET", {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"}, 0, "", C::Status},
        {"status line without a space", {"HTTP/1.0200OK\r\n\r\n"}, 0, "", C::Status},
        {"closed before the status line ended", {"HTTP/1.0 200 OK"}, 0, "", C::BadReply},
        {"closed without a byte", {""}, 0, "", C::BadReply},
        {"302 to a full URL", {"HTTP/1.0 302 Found\r\nX-Old: 1\r\nLocation: {url}/next\r\n\r\n", kOk}, 200, kOkBody},
        {"301, lower-case location", {"HTTP/1.0 301 Moved\r\nlocation:    {url}/next\r\n\r\n", kOk}, 200, kOkBody},
        {"empty location skipped", {"HTTP/1.0 302 Found\r\nLocation:  \r\nLocation: {url}/x\r\n\r\n", kOk}, 200,
         kOkBody},
        {"redirect to a bare path", {"HTTP/1.0 302 Found\r\nLocation: /next\r\n\r\n"}, 0, "", C::SetUp},
        {"redirect without location", {"HTTP/1.0 302 Found\r\nA: b\r\n\r\n"}, 0, "", C::Redirect},
        {"10 redirects are followed", Redirects(10, kOk), 200, kOkBody},
        {"11 redirects fail", Redirects(11, ""), 0, "", C::Redirect},
    };
    for (const ResponseCase &rc : cases) {
        // The second round sends single bytes 1 ms apart, so status line, headers and body can
        // each arrive in many reads.
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(rc.name) + (bytewise ? ", byte by byte" : ", whole"));
            ScriptedServer server;
            for (const std::string &response : rc.responses)
                server.Script({{.send = Replace(response, "{url}", server.Url("")),
                                .fragment = bytewise ? 1u : 0u,
                                .fragmentDelayMs = bytewise ? 1 : 0}});
            const FetchResult r = Fetch("127.0.0.1", server.Port(), "/first");
            // Nothing else in the result means anything if the fetch did not finish.
            ASSERT_TRUE(r.done);
            EXPECT_EQ(r.failure.cause, rc.cause);
            if (rc.code) {
                // The same five events with or without redirects: following one posts nothing of
                // its own.
                EXPECT_EQ(r.events, (std::vector<int>{2, 7, 3, 4, 1}));
                EXPECT_TRUE(r.reply.parsed);
                EXPECT_EQ(r.reply.code, rc.code);
                EXPECT_EQ(r.reply.body, rc.body);
            } else {
                EXPECT_EQ(r.events, (std::vector<int>{2, 7, 3, 1}));
            }
            // Each redirect was a new request for the location it named.
            const auto requests = server.Requests();
            // One request for each scripted response. This shows that the redirects were really
            // followed, and that a failed reply is not asked for again.
            ASSERT_EQ(requests.size(), rc.responses.size());
            // After a redirect to a full URL the request line still has only the path, as for any
            // direct request.
            for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].Line().substr(0, 5), "GET /");
        }
    }
}

TEST(HttpRequest, LineEndPairsSplitAcrossReadsEndOneLineEach) {
    test::SeamGuard guard;
    ScriptedServer server;
    // Each CR LF is split between two sends, 60 ms apart so that they arrive in separate reads. If
    // the LF that opens the second send were taken as a line end of its own, it would be the blank
    // line after the status line, and "A: b" would end up in the body.
    server.Script({{.send = "HTTP/1.0 200 OK\r"},
                   {.send = "\nA: b\r", .delayMs = 60},
                   {.send = "\n\r", .delayMs = 60},
                   {.send = "\nbody", .delayMs = 60}});
    const FetchResult r = Fetch("127.0.0.1", server.Port(), "/");
    EXPECT_EQ(r.reply.reason, "OK");
    EXPECT_EQ(r.reply.body, "body");
}

TEST(HttpRequest, LargeBodyPassesIntact) {
    test::SeamGuard guard;
    std::string body;
    // Counting lines make each part of the body different, so a piece that is lost, doubled or out
    // of place breaks the comparison.
    for (int i = 0; body.size() < 100000; ++i) body += std::to_string(i) + "\r\n";
    ScriptedServer server;
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n" + body, .fragment = 7000}});
    EXPECT_EQ(Fetch("127.0.0.1", server.Port(), "/").reply.body, body);
}

TEST(HttpRequest, StalledResponsesFailInsteadOfHanging) {
    test::SeamGuard guard;
    // Only the silent server should run into this limit of 300 ms.
    SetTimeoutsForTesting(0, 300);
    // All three servers keep the connection open, so no close helps the client along. The two
    // over-long lines must fail as BadReply as soon as the capacity is passed. A reader that
    // waited for the end of the line would report TimedOut instead.
    const std::pair<std::vector<ScriptedServer::Step>, TransferCause> cases[] = {
        {{{.send = std::string(20000, 'a'), .idleMs = test::kForever}}, C::BadReply}, // status line over the capacity
        {{{.send = "HTTP/1.0 200 OK\r\nX: " + std::string(20000, 'a'), .idleMs = test::kForever}}, C::BadReply},
        {{{.send = "HTTP/1.0 200 OK\r\n", .idleMs = test::kForever}}, C::TimedOut}, // silent server
    };
    for (const auto &[steps, cause] : cases) {
        SCOPED_TRACE(static_cast<int>(cause));
        ScriptedServer server;
        server.Script(steps);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Fetch("127.0.0.1", server.Port(), "/").failure.cause, cause);
        // Generous for a slow machine, yet it still tells a failure from a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

TEST(HttpRequest, UnreachableServersFail) {
    test::SeamGuard guard;
    // With no table given, the fake does not know the name, so the result does not depend on the
    // machine's own resolver.
    test::FakeLookup lookup;
    struct Case {
        const char *name;
        std::string host;
        uint16_t port;
        // Used only where error is not 0. In the first two rows it is just a filler.
        net::Call failing;
        int error;
        TransferCause cause;
    } cases[] = {
        {"unresolvable name", "nohost.invalid", 80, net::Call::Socket, 0, C::Lookup},
        {"refused", "127.0.0.1", test::UnusedPort(), net::Call::Socket, 0, C::Connect},
        {"no socket", "127.0.0.1", 80, net::Call::Socket, EMFILE, C::Socket},
        {"connect fails at once", "127.0.0.1", 80, net::Call::Connect, ENETUNREACH, C::Connect},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Armed directly before the fetch, so that the failure hits the fetch's own call.
        if (c.error) net::FailCall(c.failing, 1, c.error);
        const FetchResult r = Fetch(c.host, c.port, "/");
        EXPECT_EQ(r.events, (std::vector<int>{2, 7, 3, 1}));
        EXPECT_EQ(r.failure.cause, c.cause);
        // Only an injected error is known exactly. It must come through unchanged in
        // failure.system.
        if (c.error) {
            EXPECT_EQ(r.failure.system, net::SysError(c.error));
        }
    }
}

TEST(HttpRequest, NamedHostIsLookedUpAndReached) {
    test::SeamGuard guard;
    // The name leads to the scripted server's address, so a reply proves that the result of the
    // lookup was used to connect.
    test::FakeLookup lookup(test::FakeLookup::Table{{"cddb.example.invalid", "127.0.0.1"}});
    ScriptedServer server;
    server.Script({{.send = kOk}});
    EXPECT_EQ(Fetch("cddb.example.invalid", server.Port(), "/").reply.body, kOkBody);
    // The Host header carries the name that was asked for, not the address it was resolved to.
    EXPECT_EQ(server.Requests().at(0).Header("Host"), "cddb.example.invalid");
}

TEST(HttpRequest, LookupThatOutlastsTheConnectLimitFails) {
    test::SeamGuard guard;
    test::FakeLookup lookup;
    // The lookup stays unanswered, so nothing but the time limit can end the fetch.
    lookup.Hold();
    // The first value is the connect limit. It has to cover the lookup as well, since no connect
    // is ever started here.
    SetTimeoutsForTesting(200, 0);
    const auto start = std::chrono::steady_clock::now();
    const FetchResult r = Fetch("slow.invalid", 80, "/");
    // Slightly less than the 200 ms limit, to allow for timer rounding. It shows that the fetch
    // waited and did not fail at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_EQ(r.failure.cause, C::TimedOut);
    // Lets the held lookup finish before the fake goes out of scope.
    lookup.Release();
}

// This clock adds up the CPU time of all threads in the process, so a busy loop is seen on
// whichever thread it runs.
std::chrono::nanoseconds ProcessCpuTime() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST(HttpRequest, WaitingForAServerCostsAlmostNoCpu) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.send = kOk, .delayMs = 600}});
    const auto cpu = ProcessCpuTime();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch("127.0.0.1", server.Port(), "/").reply.body, kOkBody);
    const auto wall = std::chrono::steady_clock::now() - start;
    const auto used = ProcessCpuTime() - cpu;
    // Makes sure that there was a wait to measure. A reply that came early would make the CPU
    // check meaningless.
    EXPECT_GE(wall, std::chrono::milliseconds(550));
    // At most a twentieth of the elapsed time: about 30 ms for a wait of 600 ms. A loop that polls
    // without sleeping would use nearly all of it.
    EXPECT_LT(used, wall / 20) << "CPU " << used.count() << " ns over " << wall.count() << " ns";
}

// A server that never stops sending, or sends one byte at a time for ever,
// fails the request within its bounds.
TEST(HttpRequest, EndlessOrTricklingServersFailWithinTheirBounds) {
    test::SeamGuard guard;
    struct Case {
        const char *name;
        // The first row's step is empty here and gets its text once the long header block has been
        // built.
        test::ScriptedServer::Step step;
        TransferCause cause;
    } cases[] = {
        {"endless header lines", {}, C::TooLarge},
        {"endless body", {.send = "HTTP/1.0 200 OK\r\nA: b\r\n\r\n" + std::string(200000, 'b')}, C::TooLarge},
        {"a byte every 20 ms", {.send = "HTTP/1.0 200 OK\r\nA: b\r\n\r\n" + std::string(200, 'b'), .fragment = 1,
                                .fragmentDelayMs = 20}, C::TimedOut},
    };
    // Header lines of 100 bytes each, so no single line is over-long.
    std::string headers = "HTTP/1.0 200 OK\r\n";
    while (headers.size() < 200000) headers += "X-Junk: " + std::string(90, 'a') + "\r\n";
    cases[0].step.send = headers;
    // One second for the whole transfer and 65536 bytes. The first two cases send about 200000
    // bytes and pass the size limit. The last sends 225 bytes at 20 ms each, about 4.5 s, and no
    // single gap is long, so only the limit on the whole transfer can stop it.
    SetTransferLimitsForTesting(1000, 64 * 1024);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedServer server;
        server.Script({c.step});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Fetch("127.0.0.1", server.Port(), "/").failure.cause, c.cause);
        // Less than the 4.5 s the trickling server needs, so the client must have given up before
        // the server was finished.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    SetTransferLimitsForTesting(0, 0);
}

} // namespace
} // namespace cddb
