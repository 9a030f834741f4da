// The submission's POST against a scripted loopback server, through the
// exported interface: request bytes, verdicts, 407, failures and limits.
#include "api/settings.h"
#include "client/messages.h"
#include "host.h"
#include "http/base64.h"
#include "http/limits.h"
#include "platform/net.h"
#include "platform/worker_group.h"
#include "scripted_server.h"
#include "http/submit_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cddb {
namespace {

using test::Received;
using test::ScriptedServer;
using test::StatusLog;
using test::TestHost;
using test::WaitForLog;

struct Disc {
    int32_t toc[102] = {};
    CddbSubmitRecord record{};
    std::vector<std::string> titles;

    explicit Disc(int tracks = 2, std::size_t titleLength = 5) {
        toc[0] = tracks;
        for (int i = 0; i < tracks; ++i) toc[1 + i] = 15000 * i;
        toc[101] = 15000 * tracks + 7500;
        record.toc = toc;
        record.category = "misc";
        record.artist = "Artist";
        record.title = "Title";
        record.extd = record.year = record.genre = "";
        for (int i = 0; i < tracks; ++i) titles.push_back(std::string(titleLength, static_cast<char>('a' + i % 26)));
        for (int i = 0; i < tracks; ++i) {
            record.ttitle[i] = titles[i].c_str();
            record.extt[i] = "";
        }
    }
};

class Submit : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGlobalSettings();
        CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    }
    void TearDown() override {
        ResetGlobalSettings();
        SetTimeoutsForTesting(0, 0);
        SetTransferLimitsForTesting(0, 0);
        net::ResetSeam();
    }
    ScriptedServer server;
    TestHost host;
};

TEST(SubmitRequest, DirectAndThroughAProxyWithCredentials) {
    CddbRequest r = CopyRequest(DefaultSettings());
    r.serverHost = "cddb.example";
    r.serverPort = 8080;
    EXPECT_EQ(ComposeSubmitRequest(r, "POST", "/~cddb/submit.cgi", "Category: rock\r\n", "abc\n"),
              "POST /~cddb/submit.cgi HTTP/1.0\r\nCategory: rock\r\nContent-Length: 4\r\n\r\nabc\n");
    r.useProxy = true;
    r.proxyHost = "proxy";
    r.authenticate = true;
    r.authUser = "Aladdin";
    r.authPassword = "open sesame";
    EXPECT_EQ(ComposeSubmitRequest(r, "POST", "/~cddb/submit.cgi", "", ""),
              "POST http://cddb.example:8080/~cddb/submit.cgi HTTP/1.0\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
              "Content-Length: 0\r\n\r\n");
    r.useProxy = false; // credentials go only to a proxy
    EXPECT_EQ(ComposeSubmitRequest(r, "POST", "/p", "", "").find("Proxy-Authorization"), std::string::npos);
}

TEST_F(Submit, OneLineVerdictIsProcessedWhenTheServerCloses) {
    server.Script({{.send = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n200 OK, submission has been sent.\r\n",
                    .close = true}});
    Disc disc;
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    ASSERT_TRUE(server.WaitRequest(5000));
    ASSERT_TRUE(WaitForLog("OK, submission has been sent.", 5000, true)) << StatusLog();
    EXPECT_EQ(StatusLog(), "CDDB Submit\r\nConnecting...Connected.\r\nSending request...\r\n"
                           "Waiting for the response...\r\nReceiving response...\r\nConnection closed.\r\n"
                           "Processing response...\r\nOK, submission has been sent.");

    const ScriptedServer::Request req = server.Requests()[0];
    EXPECT_EQ(req.Line(), "POST /~cddb/submit.cgi HTTP/1.0");
    const std::string head = req.raw.substr(0, req.raw.find("\r\n\r\n") + 4);
    EXPECT_EQ(head, "POST /~cddb/submit.cgi HTTP/1.0\r\n"
                    "Category: misc\r\n"
                    "Discid: 0601f402\r\n"
                    "User-Email: user@example.org\r\n"
                    "Submit-Mode: submit\r\n"
                    "Charset: ISO-8859-1\r\n"
                    "X-Cddbd-Note: Quillfen - " +
                        std::string(kMakerAddress) +
                        "\r\n"
                        "Content-Length: " +
                        std::to_string(req.Body().size()) + "\r\n\r\n");
    EXPECT_EQ(req.Body().rfind("# xmcd\n", 0), 0u);
    EXPECT_NE(req.Body().find("DISCID=0601f402\nDTITLE=Artist / Title\n"), std::string::npos);
    EXPECT_TRUE(host.Drain(50).empty()); // a verdict is shown, never delivered
    bool visible = false;
    StatusLog(&visible);
    EXPECT_TRUE(visible);
}

// Level 6 declares UTF-8 and sends the caller's bytes as they are; every
// lower level declares ISO-8859-1, and sends them as they are too.
TEST_F(Submit, TheProtocolLevelChoosesTheDeclaredCharset) {
    const std::string artist = "Bj\xC3\xB6rk \xE2\x80\x94 \xE6\x97\xA5"; // UTF-8, beyond Latin-1 too
    for (int32_t level : {6, 5, 1}) {
        SCOPED_TRACE(level);
        ASSERT_NE(CDDBSetProtocolLevel(level), 0);
        const std::string verdict = "OK, taken at level " + std::to_string(level) + ".";
        server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n200 " + verdict + "\r\n", .close = true}});
        Disc disc;
        disc.record.artist = artist.c_str();
        ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
        ASSERT_TRUE(WaitForLog(verdict, 5000, true)) << StatusLog();
        const ScriptedServer::Request req = server.Requests().back();
        const std::string charset = level == 6 ? "UTF-8" : "ISO-8859-1";
        EXPECT_NE(req.raw.find("\r\nSubmit-Mode: submit\r\nCharset: " + charset + "\r\nX-Cddbd-Note: "),
                  std::string::npos);
        EXPECT_NE(req.Body().find("\nDTITLE=" + artist + " / Title\n"), std::string::npos);
    }
}

TEST_F(Submit, MultiLineVerdictInPiecesIsProcessedOnce) {
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n210 Accepted\r\nthank you\r\n.\r\n", .fragment = 1,
                    .fragmentDelayMs = 1, .idleMs = 300}});
    Disc disc;
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    ASSERT_TRUE(WaitForLog("Connection closed.\r\n", 5000, true)) << StatusLog();
    const std::string log = StatusLog();
    EXPECT_EQ(log.find("Processing response...\r\nAccepted"), log.rfind("Processing response..."));
    EXPECT_EQ(log.find("Receiving response...\r\n"), log.rfind("Receiving response...\r\n"));
    EXPECT_LT(log.find("Accepted"), log.find("Connection closed.\r\n"));
}

// The verdict completes the submission: a server that then holds the
// connection open past the idle limit adds no time-out to the log.
TEST_F(Submit, AnArrivedVerdictIsCompleteWhileTheServerHoldsTheConnection) {
    SetTimeoutsForTesting(0, 200);
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n210 Accepted\r\nthank you\r\n.\r\n", .idleMs = test::kForever}});
    Disc disc;
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    const std::string expected = "CDDB Submit\r\nConnecting...Connected.\r\nSending request...\r\n"
                                 "Waiting for the response...\r\nReceiving response...\r\nProcessing response...\r\n"
                                 "AcceptedConnection closed.\r\n";
    ASSERT_TRUE(WaitForLog("Connection closed.\r\n", 5000, true)) << StatusLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(StatusLog(), expected);
    // The library let go of the connection at once.
    EXPECT_TRUE(server.WaitClosed(1000));
}

TEST_F(Submit, ProxyAuthenticationRequiredReachesTheCallerAsZeroAndOne) {
    server.Script({{.send = "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", .close = true}});
    CDDBSettings("cddb.example", 80, 1, "127.0.0.1", server.Port(), "user", "example.org");
    CDDBAuthenticate(1, "Aladdin", "open sesame");
    Disc disc;
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    Received r{};
    ASSERT_TRUE(host.WaitMessage(r));
    EXPECT_EQ(r.message, 0x600u);
    EXPECT_EQ(r.wParam, 0u);
    EXPECT_EQ(r.lParam, 1);
    const ScriptedServer::Request req = server.Requests()[0];
    EXPECT_EQ(req.Line(), "POST http://cddb.example:80/~cddb/submit.cgi HTTP/1.0");
    EXPECT_EQ(req.Header("Proxy-Authorization").value_or(""), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_FALSE(req.Header("Host").has_value());
    ASSERT_TRUE(WaitForLog("Connection closed.\r\n", 5000)) << StatusLog();
    bool visible = true;
    for (int i = 0; i < 100 && visible; ++i) {
        StatusLog(&visible);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(visible);
    CDDBAuthenticate(0, nullptr, nullptr);
}

TEST_F(Submit, AReplacedSubmissionDoesNotTakeTheNextOnesReceptionLine) {
    ScriptedServer later;
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n200 first\r\n", .delayMs = 150, .close = true}});
    later.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n200 second\r\n", .delayMs = 400, .close = true}});
    Disc disc;
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    ASSERT_TRUE(server.WaitRequest(5000));
    CDDBSettings("127.0.0.1", later.Port(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    ASSERT_TRUE(WaitForLog("Processing response...\r\nsecond", 5000, true)) << StatusLog();
    const std::string log = StatusLog();
    const std::string line = "Receiving response...\r\n";
    std::size_t count = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << log; // the first submission's, then the second's own
    EXPECT_GT(log.rfind(line), log.find("first"));
}

TEST_F(Submit, ANulInTheReplyCutsItThere) {
    server.Script({{.send = std::string("HTTP/1.0 200 OK\r\n\r\n200 OK, sent.\0 hidden\r\n", 42), .close = true}});
    Disc disc;
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    ASSERT_TRUE(WaitForLog("Processing response...\r\nOK, sent.", 5000, true)) << StatusLog();
    // Every line of the log stays readable as a C string.
    EXPECT_EQ(StatusLog(), "CDDB Submit\r\nConnecting...Connected.\r\nSending request...\r\n"
                           "Waiting for the response...\r\nReceiving response...\r\nConnection closed.\r\n"
                           "Processing response...\r\nOK, sent.");
}

TEST_F(Submit, RepliesCutShortAreFailedTransfers) {
    const std::string start = "CDDB Submit\r\nConnecting...Connected.\r\nSending request...\r\n"
                              "Waiting for the response...\r\nReceiving response...\r\n";
    struct Case {
        const char *name;
        ScriptedServer::Step step;
        std::string tail;
    } cases[] = {
        {"reset", {.send = "HTTP/1.0 200 OK\r\n\r\n200 OK", .delayMs = 50, .reset = true},
         "Error receiving data! (Error code: 0x00000068)\r\nConnection closed! (Error code: 0x00000068)\r\n"},
        {"short of its Content-Length", {.send = "HTTP/1.0 200 OK\r\nContent-Length: 90\r\n\r\n200 OK", .close = true},
         "Connection closed! (Error code: 0x00000002)\r\n"},
        {"header line over the capacity",
         {.send = "HTTP/1.0 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n200 OK\r\n", .close = true},
         "Connection closed! (Error code: 0x00000002)\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        peer.Script({c.step});
        CDDBSettings("127.0.0.1", peer.Port(), 0, nullptr, 0, "user", "example.org");
        Disc disc;
        ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
        EXPECT_TRUE(WaitForLog(start + c.tail, 5000, true)) << StatusLog();
        EXPECT_TRUE(host.Drain(100).empty());
        EXPECT_EQ(StatusLog(), start + c.tail);
    }
}

TEST_F(Submit, OtherHttpStatusesAreLogged) {
    server.Script({{.send = "HTTP/1.0 404 Not Found\r\n\r\n", .close = true}});
    Disc disc;
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    ASSERT_TRUE(WaitForLog("Processing response...\r\nHTTP Error\r\nNot Found", 5000)) << StatusLog();
    EXPECT_TRUE(host.Drain(50).empty());
}

TEST_F(Submit, ALargeRecordIsSentWholeAndOnce) {
    // Megabytes of titles: the socket takes them over many write notifications.
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n200 OK, submission has been sent.\r\n", .close = true}});
    Disc disc(99, 20000);
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    ASSERT_TRUE(server.WaitRequest(10000));
    ASSERT_TRUE(WaitForLog("OK, submission has been sent.", 10000, true)) << StatusLog();
    const ScriptedServer::Request req = server.Requests()[0];
    const std::string body = req.Body();
    EXPECT_GT(body.size(), 99u * 20000u);
    EXPECT_EQ(req.Header("Content-Length").value_or(""), std::to_string(body.size()));
    EXPECT_EQ(req.raw.size(), req.raw.find("\r\n\r\n") + 4 + body.size()); // nothing sent twice
}

TEST_F(Submit, FailuresAreLoggedAndNothingIsDelivered) {
    Disc disc;
    // Refused.
    CDDBSettings("127.0.0.1", test::UnusedPort(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    char expected[80];
    std::snprintf(expected, sizeof expected, "Connecting...Connection failed! (Error code: 0x%08X)\r\n",
                  net::ErrorNumber(net::Errc::ConnectionRefused));
    EXPECT_TRUE(WaitForLog(expected, 5000, true)) << StatusLog();

    // No socket.
    net::FailCall(net::Call::Socket, 1, EMFILE);
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    EXPECT_TRUE(WaitForLog("Connecting...Socket creation failed", 5000, true)) << StatusLog();

    // A server that never answers, under a shortened limit.
    SetTimeoutsForTesting(2000, 200);
    server.Script({{.idleMs = test::kForever}});
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    std::snprintf(expected, sizeof expected, "Connection closed! (Error code: 0x%08X)\r\n",
                  net::ErrorNumber(net::Errc::TimedOut));
    EXPECT_TRUE(WaitForLog(expected, 5000, true)) << StatusLog();
    EXPECT_TRUE(host.Drain(50).empty());

    // A verdict trickled a byte at a time outlasts the whole-exchange bound.
    SetTimeoutsForTesting(0, 0);
    SetTransferLimitsForTesting(500, 0);
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n200 OK, submission has been sent.\r\n", .fragment = 1,
                    .fragmentDelayMs = 30}});
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    EXPECT_TRUE(WaitForLog("Receiving response...\r\n" + std::string(expected), 5000, true)) << StatusLog();
    SetTransferLimitsForTesting(0, 0);
}

TEST_F(Submit, HostNamesAreLookedUpOffTheClientThread) {
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n200 OK, submission has been sent.\r\n", .close = true}});
    CDDBSettings("localhost", server.Port(), 0, nullptr, 0, "user", "example.org");
    Disc disc;
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    EXPECT_TRUE(WaitForLog("Processing response...\r\nOK, submission has been sent.", 5000, true)) << StatusLog();

    // No thread for the lookup: the connection fails at once.
    platform::SetThreadCreationFails(true);
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    char expected[80];
    std::snprintf(expected, sizeof expected, "Connecting...Connection failed! (Error code: 0x%08X)\r\n",
                  net::ErrorNumber(net::Errc::HostUnreachable));
    EXPECT_TRUE(WaitForLog(expected, 5000, true)) << StatusLog();
    platform::SetThreadCreationFails(false);
}

// A lookup that hangs until released (at most 5 s).
std::mutex g_lookupMutex;
std::condition_variable g_lookupChanged;
bool g_lookupHeld = false;
int HangingLookup(const char *, uint32_t *) {
    std::unique_lock<std::mutex> lock(g_lookupMutex);
    g_lookupChanged.wait_for(lock, std::chrono::seconds(5), [] { return !g_lookupHeld; });
    return -2; // not found
}

TEST_F(Submit, ALookupThatOutlastsTheLimitDoesNotHoldTheClientThread) {
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        g_lookupHeld = true;
    }
    net::Hooks hooks;
    hooks.lookup = HangingLookup;
    net::SetHooks(hooks);
    SetTimeoutsForTesting(200, 0);
    CDDBSettings("slow.invalid", server.Port(), 0, nullptr, 0, "user", "example.org");
    Disc disc;
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    char failed[80];
    std::snprintf(failed, sizeof failed, "Connecting...Connection failed! (Error code: 0x%08X)\r\n",
                  net::ErrorNumber(net::Errc::TimedOut));
    EXPECT_TRUE(WaitForLog(failed, 3000, true)) << StatusLog();
    // The lookup still hangs; the client thread goes on with the next request.
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n200 OK, next.\r\n", .close = true}});
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    EXPECT_TRUE(WaitForLog("Processing response...\r\nOK, next.", 3000, true)) << StatusLog();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        g_lookupHeld = false;
    }
    g_lookupChanged.notify_all();
}

TEST_F(Submit, RefusesRecordsThatWouldInjectHeaderLines) {
    Disc disc;
    disc.record.category = "misc\r\nX-Injected: 1";
    EXPECT_EQ(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    disc.record.category = "misc";
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user\nx", "example.org");
    EXPECT_EQ(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    CDDBSettings("srv\r\nX-Injected: 1", 80, 1, server.HostPort().c_str(), server.Port(), "user", "example.org");
    EXPECT_EQ(CDDBSubmit(host.Window(), 0x600, &disc.record), 0); // the host would enter the proxied request line
    disc.toc[0] = 101;
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    EXPECT_EQ(CDDBSubmit(host.Window(), 0x600, &disc.record), 0);
    EXPECT_EQ(server.Accepted(), 0u);
}

} // namespace
} // namespace cddb
