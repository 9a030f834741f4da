// Outcome notices: with them on, every request ends in exactly one message
// (a result, or a notice saying why); without them a host sees what it
// always saw. Over real loopback sockets through the exported interface.
#include "api/settings.h"
#include "cddb_config.h"
#include "host.h"
#include "http/limits.h"
#include "platform/net.h"
#include "platform/window.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <thread>

#ifndef _WIN32
#include <poll.h>
#endif

namespace cddb {
namespace {

using test::Received;
using test::ScriptedServer;
using test::StatusLog;
using test::TestHost;

// A header without any fields and without a declared length, so the body runs until the server
// closes the connection.
const std::string kOk = "HTTP/1.0 200 OK\r\n\r\n";

// Asks for a disc of two tracks, at frames 0 and 15000, whose end at 30000 goes into slot 101. The
// message number is a parameter so that a test can tell two overlapping requests to the same
// window apart.
int32_t QueryAs(TestHost &h, uint32_t message) {
    int32_t toc[102] = {2, 0, 15000};
    toc[101] = 30000;
    return CDDBQuery(h.Window(), message, toc);
}

// Query, Read and Submit share the number 0x700, which End() checks, and the same signature, so
// that the tables can hold them as plain function pointers.
int32_t Query(TestHost &h) { return QueryAs(h, 0x700); }

int32_t Read(TestHost &h) {
    char category[] = "rock", discid[] = "06019002";
    CddbReadArgs args{category, discid};
    return CDDBRead(h.Window(), 0x700, &args);
}

// Fills the smallest complete record: one track from frame 0 to 30000. The toc is static and the
// strings are literals, so what the record points to remains valid after the return, although the
// record itself is gone.
int32_t Submit(TestHost &h) {
    static int32_t toc[102] = {1, 0};
    toc[101] = 30000;
    CddbSubmitRecord record{};
    record.toc = toc;
    record.category = "misc";
    record.artist = record.title = "A";
    record.extd = record.year = record.genre = "";
    // Gives every one of the 100 track slots a string, although the disc has one track; the zeroed
    // record would otherwise hold null pointers there.
    for (int i = 0; i < 100; ++i) record.ttitle[i] = record.extt[i] = "";
    return CDDBSubmit(h.Window(), 0x700, &record);
}

// Switches the notices on and holds each request to one message. The usual path is settings, a
// start call, End() to fetch the message, then ExpectNotice for a failure or a cast to the record
// for a success. The lParam decides what wParam points to, so it is checked before any cast.
class Outcomes : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGlobalSettings();
        // The call returns the previous setting, so this line checks the default and also that an
        // earlier test has left nothing switched on.
        EXPECT_EQ(CDDBSetOutcomeNotices(1), 0); // off until set
    }
    // Undoes what the tests here may have changed for the whole process: the notices, the server
    // settings, the timeouts and the lookup hook.
    void TearDown() override {
        CDDBSetOutcomeNotices(0);
        ResetGlobalSettings();
        SetTimeoutsForTesting(0, 0);
        net::SetHooks(net::Hooks{});
    }

    // The one message a request ends in; nothing may follow it.
    Received End() {
        // Starts zeroed because the checks below do not return on failure: a function with a
        // result cannot use ASSERT. After a timeout the caller then sees a null record rather than
        // stray values.
        Received r{};
        EXPECT_TRUE(host.WaitMessage(r, 10000)) << StatusLog();
        EXPECT_EQ(r.message, 0x700u);
        EXPECT_TRUE(host.Drain(100).empty()) << "a second message";
        return r;
    }

    // A notice with its outcome, released here.
    void ExpectNotice(const Received &r, int32_t cause, int32_t code, const std::string &text) {
        // An lParam of 2 marks a notice. This is fatal because with 0 the pointer would lead to a
        // result record of another type, which must not be read or released as an outcome.
        ASSERT_EQ(r.lParam, 2) << StatusLog();
        auto *outcome = reinterpret_cast<CddbOutcome *>(r.wParam);
        ASSERT_NE(outcome, nullptr);
        EXPECT_EQ(outcome->cause, cause) << outcome->text;
        EXPECT_EQ(outcome->code, code) << outcome->text;
        // Only a part of the text is required. An empty text is found in any string, so cases that
        // pass "" check just the cause and the code.
        EXPECT_NE(std::string(outcome->text).find(text), std::string::npos) << outcome->text;
        CDDBFreeOutcome(outcome);
    }

    TestHost host;
};

TEST_F(Outcomes, EveryFailureEndsInOneNoticeWithItsCause) {
    const std::string bigHeader = "HTTP/1.0 200 OK\r\nX-Echo: " + std::string(5000, 'a') + "\r\n\r\n";
    // What the code means depends on the cause: the CDDB code for a refusal or a missing match,
    // such as 401 or 202, the HTTP status for 404 or 407, the system's error number for a reset,
    // and 0 where there is no number to report.
    struct Case {
        const char *name;
        std::vector<ScriptedServer::Step> script;
        int32_t (*start)(TestHost &);
        int32_t cause, code;
        std::string text;
    } cases[] = {
        {"202", {{.send = kOk + "202 No match for disc ID 06019002.\r\n", .close = true}}, Query,
         CDDB_OUTCOME_NO_MATCH, 202, "No match for disc ID 06019002."},
        {"401", {{.send = kOk + "401 rock 06019002 No such CD entry in database.\r\n", .close = true}}, Read,
         CDDB_OUTCOME_CDDB_REFUSAL, 401, "No such CD entry"},
        {"not CDDB", {{.send = kOk + "hello\r\n", .close = true}}, Read, CDDB_OUTCOME_INVALID_REPLY, 0, ""},
        {"HTTP 404", {{.send = "HTTP/1.0 404 Not Found\r\n\r\n", .close = true}}, Query, CDDB_OUTCOME_HTTP_STATUS,
         404, "HTTP status 404"},
        {"HTTP 407 to a GET", {{.send = "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", .close = true}}, Query,
         CDDB_OUTCOME_PROXY_AUTH, 407, "407"},
        {"closed at once", {{.close = true}}, Query, CDDB_OUTCOME_INVALID_REPLY, 0, "no valid reply"},
        {"short of its length",
         {{.send = "HTTP/1.0 200 OK\r\nContent-Length: 400\r\n\r\n200 rock 06019002 A / B\r\n", .close = true}}, Query,
         CDDB_OUTCOME_CUT_SHORT, 0, "declared length"},
        {"header line too long", {{.send = bigHeader + "200 rock 06019002 A / B\r\n", .close = true}}, Query,
         CDDB_OUTCOME_INVALID_REPLY, 0, ""},
#ifndef _WIN32 // Wine delivers the data before the reset
        {"reset", {{.send = kOk + "210 rock 06019002\r\n# xmcd\r\n", .delayMs = 50, .reset = true}}, Read,
         CDDB_OUTCOME_CUT_SHORT, static_cast<int32_t>(net::ErrorNumber(net::Errc::ConnectionReset)), "cut short"},
#endif
        {"submission refused", {{.send = kOk + "501 Missing required header information.\r\n", .close = true}},
         Submit, CDDB_OUTCOME_CDDB_REFUSAL, 501, "Missing required header"},
        {"submission HTTP 500", {{.send = "HTTP/1.0 500 Broken\r\n\r\n", .close = true}}, Submit,
         CDDB_OUTCOME_HTTP_STATUS, 500, "500 Broken"},
        {"submission 407", {{.send = "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", .close = true}}, Submit,
         CDDB_OUTCOME_PROXY_AUTH, 407, "407"},
        {"submission not HTTP", {{.send = "garbage\r\n", .close = true}}, Submit, CDDB_OUTCOME_INVALID_REPLY, 0,
         "no valid"},
    };
    // Queries, reads and submissions pass through the same checks, so the cause must not depend on
    // which kind of request met the failure. A 407, for example, is the proxy's demand for
    // credentials for a query and a submission alike, not a general HTTP status.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.Script(c.script);
        CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
        ASSERT_NE(c.start(host), 0);
        ExpectNotice(End(), c.cause, c.code, c.text);
    }
}

TEST_F(Outcomes, TransportFailuresSayWhatWentWrong) {
    // Both requests below use this address, where nothing listens. The expected code is taken from
    // ErrorNumber because the number for a refused connection differs between platforms.
    CDDBSettings("127.0.0.1", test::UnusedPort(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(Query(host), 0);
    ExpectNotice(End(), CDDB_OUTCOME_REFUSED, static_cast<int32_t>(net::ErrorNumber(net::Errc::ConnectionRefused)),
                 "refused");
    ASSERT_NE(Submit(host), 0);
    ExpectNotice(End(), CDDB_OUTCOME_REFUSED, static_cast<int32_t>(net::ErrorNumber(net::Errc::ConnectionRefused)),
                 "refused");

    net::Hooks hooks;
    // A lookup that fails at once, without asking a real name server. The notice then carries the
    // code 0 and names the host with its port.
    hooks.lookup = [](const char *, uint32_t *) { return 1; };
    net::SetHooks(hooks);
    CDDBSettings("cddb.invalid", 80, 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(Query(host), 0);
    ExpectNotice(End(), CDDB_OUTCOME_NAME_NOT_FOUND, 0, "cddb.invalid:80");
    net::SetHooks(net::Hooks{});

    // The proxy is named without its credentials.
    CDDBSettings("srv\r\nX-Injected: 1", 80, 1, "me:secret@127.0.0.1:1", 0, "user", "example.org");
    ASSERT_NE(Query(host), 0);
    // The address must follow directly after "the proxy ", so the credentials, had they been kept,
    // would stand between the two and break the match. The line breaks in the host name make the
    // request fail before it is sent, hence the code 0.
    ExpectNotice(End(), CDDB_OUTCOME_UNREACHABLE, 0, "the proxy 127.0.0.1:1");

    // A server that accepts and stays silent past the idle limit: the
    // transfer timed out, which is no "empty reply".
    SetTimeoutsForTesting(0, 200);
    // A query and a submission must both report the timeout. The server stays silent for 3000 ms,
    // well past the idle limit of 200 ms, so the client gives up first.
    for (int32_t (*start)(TestHost &) : {Query, Submit}) {
        ScriptedServer server;
        server.Script({{.idleMs = 3000}}, false);
        CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
        ASSERT_NE(start(host), 0);
        ExpectNotice(End(), CDDB_OUTCOME_TIMED_OUT, static_cast<int32_t>(net::ErrorNumber(net::Errc::TimedOut)),
                     "timed out");
    }
}

TEST_F(Outcomes, ASuccessIsOnlyItsResult) {
    ScriptedServer server;
    // The first script answers the query and the second the submission, so the order of the calls
    // below has to match.
    server.Script({{.send = kOk + "200 rock 06019002 Artist / Title\r\n", .close = true}});
    server.Script({{.send = kOk + "200 OK, submission has been sent.\r\n", .close = true}});
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(Query(host), 0);
    Received r = End();
    ASSERT_EQ(r.lParam, 0);
    auto *q = reinterpret_cast<CddbQueryResult *>(r.wParam);
    ASSERT_EQ(q->count, 1);
    EXPECT_STREQ(q->titles[0], "Title");
    CDDBFreeQuery(q);

    // A submission has no record of its own: its result is the verdict.
    ASSERT_NE(Submit(host), 0);
    r = End();
    ASSERT_EQ(r.lParam, 0);
    auto *verdict = reinterpret_cast<CddbOutcome *>(r.wParam);
    ASSERT_NE(verdict, nullptr);
    // Cause 0 stands for success. The record has the same type as a notice, and the lParam of 0
    // sets the two apart.
    EXPECT_EQ(verdict->cause, 0);
    EXPECT_EQ(verdict->code, 200);
    EXPECT_STREQ(verdict->text, "OK, submission has been sent.");
    CDDBFreeOutcome(verdict);
}

TEST_F(Outcomes, ReplacedClosedAndShutDownRequestsAreWithdrawn) {
    ScriptedServer server;
    // The 300 ms keep each request running long enough to be replaced, closed or shut down before
    // its reply arrives.
    server.ScriptEvery({{.send = kOk + "200 rock 06019002 Artist / Title\r\n", .delayMs = 300, .close = true}});
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");

    // Each request ends on its own message number; the replaced one's reply
    // reaches nobody.
    ASSERT_NE(QueryAs(host, 0x701), 0);
    ASSERT_NE(QueryAs(host, 0x700), 0);
    Received first{}, second{};
    // The withdrawal is due when the second request replaces the first, so it comes ahead of the
    // second one's result.
    ASSERT_TRUE(host.WaitMessage(first, 10000));
    EXPECT_EQ(first.message, 0x701u);
    first.message = 0x700; // as End() would see it
    ExpectNotice(first, CDDB_OUTCOME_WITHDRAWN, 0, "replaced");
    ASSERT_TRUE(host.WaitMessage(second, 10000));
    EXPECT_EQ(second.message, 0x700u);
    EXPECT_EQ(second.lParam, 0);
    CDDBFreeQuery(reinterpret_cast<CddbQueryResult *>(second.wParam));
    // Longer than the server's 300 ms delay, so the replaced request's reply has had time to
    // arrive and be dropped.
    EXPECT_TRUE(host.Drain(500).empty());

    ASSERT_NE(Query(host), 0);
    // Close acts on the request that the status window shows, so the test waits until the window
    // has reached this one.
    ASSERT_TRUE(test::WaitForStatus("CDDB Query\r\nConnecting...Connected.\r\nWaiting for the response...\r\n"
                                    "Receiving response...\r\n",
                                    true))
        << StatusLog();
    CDDBCloseStatusWindow();
    ExpectNotice(End(), CDDB_OUTCOME_WITHDRAWN, 0, "closed");

    // A failure that has ended is not withdrawn again by Close.
    CDDBSettings("127.0.0.1", test::UnusedPort(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(Query(host), 0);
    ExpectNotice(End(), CDDB_OUTCOME_REFUSED, static_cast<int32_t>(net::ErrorNumber(net::Errc::ConnectionRefused)), "");
    // The refusal has already been reported, so Close finds nothing to withdraw. A second notice
    // would break the rule of one message for each request.
    CDDBCloseStatusWindow();
    EXPECT_TRUE(host.Drain(200).empty());

    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(Query(host), 0);
    // Follows the start call without a wait: wherever the request stands at that moment, it has to
    // end in a withdrawal.
    CDDBShutdown();
    ExpectNotice(End(), CDDB_OUTCOME_WITHDRAWN, 0, "shut down");
}

TEST_F(Outcomes, HostsThatDoNotOptInSeeWhatTheyAlwaysSaw) {
    // SetUp switched the notices on, so this test has to turn them off again before its first
    // request.
    CDDBSetOutcomeNotices(0);
    ScriptedServer server;
    // Three scripts for the first three requests. The last query needs no answer, since the window
    // is closed right after it starts.
    server.Script({{.send = kOk + "202 No match.\r\n", .close = true}});
    server.Script({{.send = "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", .close = true}});
    server.Script({{.send = kOk + "200 OK, submission has been sent.\r\n", .close = true}});
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(Query(host), 0);
    ASSERT_TRUE(test::WaitForLog("No match.\r\n", 5000)) << StatusLog();
    ASSERT_NE(Submit(host), 0);
    Received r{};
    ASSERT_TRUE(host.WaitMessage(r, 10000));
    EXPECT_EQ(r.wParam, 0u);
    // Even without notices a refused proxy login is reported for a submission, by an empty wParam
    // and an lParam of 1.
    EXPECT_EQ(r.lParam, 1);
    ASSERT_NE(Submit(host), 0);
    // A submission that succeeds posts nothing in this mode. The log is the sign that it has
    // ended, and the drain below confirms that no message came.
    ASSERT_TRUE(test::WaitForLog("OK, submission has been sent.", 5000)) << StatusLog();
    ASSERT_NE(Query(host), 0); // replaces nothing that is still running
    CDDBCloseStatusWindow();
    EXPECT_TRUE(host.Drain(300).empty());
    // Returns the setting that was in force before, so the two calls see first 0 and then 1.
    EXPECT_EQ(CDDBSetOutcomeNotices(1), 0);
    EXPECT_EQ(CDDBSetOutcomeNotices(0), 1);
}

// The number packs the three parts with the major one from bit 16 up, the minor one in bits 8 to
// 15 and the patch in the lowest byte: 1.2.3 would be 0x010203. The text must agree with it, and a
// caller that wants only the number may pass null.
TEST(Version, IsTheProjectVersion) {
    const char *text = nullptr;
    const uint32_t version = CDDBGetVersion(&text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
                  std::to_string(version & 0xFF),
              text);
    EXPECT_EQ(CDDBGetVersion(nullptr), version);
    EXPECT_STREQ(text, CDDB_VERSION);
}

#ifndef _WIN32
// True only if poll reports data to read. A timeout gives 0 and an error -1, and both count as not
// readable; with a limit of 0 it just looks without waiting.
bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

// A host with its own event loop can wait on this descriptor, so it must be readable as long as a
// message is left and go quiet once the last one is taken, or the loop would either sleep too long
// or spin.
TEST(QueueFd, IsReadableExactlyWhileAMessageIsQueued) {
    TestHost host;
    const int fd = CDDBGetQueueFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CDDBGetQueueFd(), fd);
    EXPECT_FALSE(Readable(fd, 0));
    const auto window = reinterpret_cast<uintptr_t>(host.Window());
    // Posted from another thread, as the library does.
    std::thread poster([window] {
        platform::PostToWindow(window, 0x700, 1, 0);
        platform::PostToWindow(window, 0x700, 2, 0);
    });
    // True as soon as the first message is in. The join that follows makes sure both are queued
    // before they are counted.
    EXPECT_TRUE(Readable(fd, 5000));
    poster.join();
    CddbMessage m;
    ASSERT_EQ(CDDBGetMessage(&m, 0), 1);
    EXPECT_TRUE(Readable(fd, 0)) << "one message is still queued";
    ASSERT_EQ(CDDBGetMessage(&m, 0), 1);
    // Messages come out in the order they were posted, so the second one fetched carries 2.
    EXPECT_EQ(m.wParam, 2u);
    EXPECT_FALSE(Readable(fd, 0));

    // Each thread has its own; a destroyed window's messages go with it.
    int other = -1;
    // The first descriptor is still open, so the other thread cannot have been given the same
    // number by reuse.
    std::thread([&other] { other = CDDBGetQueueFd(); }).join();
    EXPECT_NE(other, fd);
    CddbWindow second = CDDBCreateWindow([](CddbWindow, uint32_t, uintptr_t, intptr_t, void *) {}, nullptr);
    platform::PostToWindow(reinterpret_cast<uintptr_t>(second), 0x700, 3, 0);
    EXPECT_TRUE(Readable(fd, 0));
    // The message with 3 is not fetched. Destroying its window must remove it from the queue,
    // otherwise the descriptor would stay readable with nothing left to deliver.
    CDDBDestroyWindow(second);
    EXPECT_FALSE(Readable(fd, 0));
}
#endif

} // namespace
} // namespace cddb
