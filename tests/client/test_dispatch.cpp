// The client thread's dispatcher seen from a host: requests through the
// exported functions, transport events injected by a test transport.
#include "api/settings.h"
#include "client/client.h"
#include "client/messages.h"
#include "host.h"
#include "http/reply_reader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace cddb {
namespace {

using test::Received;
using test::StatusLog;
using test::TestHost;
using test::WaitForLog;

// The reply a transport's reader makes of a reply text.
HttpReply ReplyOf(const std::string &text) {
    // Feeds the text in one piece and then closes the reader, as when a server sends its reply and
    // ends the connection. The reply is taken only after Close, so incomplete headers and empty
    // input are settled by then.
    HttpReplyReader reader(HttpReplyReader::Mode::Submission, 1 << 20);
    reader.Feed(text);
    reader.Close();
    return reader.TakeReply();
}

// Copies of what the dispatcher handed to the starter, which a test can examine after the
// dispatcher has moved on.
struct Started {
    CddbRequest request;
    std::string url;
};

// Guards g_started, which the starter fills while the test's own thread waits on it.
std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<Started> g_started;

// Stands in for the code that starts a GET. It only records the call, so nothing happens to a
// request until the test posts transport events for it.
void Capture(CCddbClient &, const CddbRequest &request, const std::string &url) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_started.push_back(Started{request, url});
    g_cond.notify_all();
}

class Dispatch : public ::testing::Test {
protected:
    // The starter is replaced before a test can make a request, so none of them reaches the
    // network. Settings and the recorded list are shared by the whole process and have to be reset
    // for each test.
    void SetUp() override {
        SetGetStarterForTesting(Capture);
        ResetGlobalSettings();
        std::lock_guard<std::mutex> lock(g_mutex);
        g_started.clear();
    }
    void TearDown() override {
        SetGetStarterForTesting(nullptr);
        ResetGlobalSettings();
    }

    // Returns the n-th request started in this test, counting from one. The predicate also covers
    // a request recorded before the wait began. After five seconds without it the test is marked
    // failed and an empty Started comes back, rather than an index past the end.
    Started WaitStarted(std::size_t n = 1) {
        std::unique_lock<std::mutex> lock(g_mutex);
        EXPECT_TRUE(g_cond.wait_for(lock, std::chrono::seconds(5), [&] { return g_started.size() >= n; }));
        return g_started.size() >= n ? g_started[n - 1] : Started{};
    }

    // Posts the transport's events as a GET would, for the request given.
    static void Events(const Started &s, std::initializer_list<int> events, const std::string &response,
                       uint32_t error = 0) {
        // One heap status serves all the events, so it has to live until the last of them is
        // handled. The list should therefore end with kEventClosed, the only event that releases
        // it.
        auto *status = new TransferStatus;
        status->command = s.request.command;
        status->requestId = s.request.id;
        status->reply = ReplyOf(response);
        status->error = error;
        status->handled = FreeAfterClosed;
        for (int e : events)
            ASSERT_TRUE(ClientThread()->Post(ClientMsgTransport, e, reinterpret_cast<intptr_t>(status),
                                             e == kEventClosed ? DropStatus : nullptr));
    }
    // A status whose last event is never handled is freed, and the client
    // frees it once it has handled that event.
    static void DropStatus(uint32_t, uintptr_t, intptr_t status) { delete reinterpret_cast<TransferStatus *>(status); }
    // Called after each handled event, but frees only on the closing one, since earlier events
    // share the pointer with those still queued.
    static void FreeAfterClosed(TransferStatus *status, int event) {
        if (event == kEventClosed) delete status;
    }

    TestHost host;
};

// Holds two status lines: the HTTP one and, after the blank line, the CDDB one. Only the text
// after the inner "200 " reaches the host.
const char kVerOk[] = "HTTP/1.0 200 OK\r\nServer: test\r\n\r\n200 cddbd v1.5 Copyright\r\n";

TEST_F(Dispatch, DefaultsAndTheCopyTakenAtTheCall) {
    ASSERT_NE(CDDBVer(host.Window(), 0x500), 0);
    // Changes every setting after the call has returned but before the started request is
    // examined. The request must still carry the defaults, which shows that it was copied during
    // the call and not when the thread took it up.
    CDDBSettings("changed.example", 8080, 1, "proxy", 3128, "someone", "elsewhere");
    Started s = WaitStarted();
    EXPECT_EQ(s.request.serverHost, kDefaultServerHost);
    EXPECT_EQ(s.request.serverPort, 80);
    EXPECT_FALSE(s.request.useProxy);
    EXPECT_EQ(s.request.command, int32_t{ClientMsgVer});
    EXPECT_EQ(s.url, std::string("/~cddb/cddb.cgi?cmd=ver&hello=quillfenuser+") + kDefaultHostName +
                         "+Quillfen+5.0.2.1&proto=5");
    Events(s, {kEventClosed}, "");
}

TEST_F(Dispatch, SitesGoesToTheBuiltInServerOnTheConfiguredPort) {
    CDDBSettings("mirror.example", 8880, 0, nullptr, 0, "u", "h");
    ASSERT_NE(CDDBSites(host.Window(), 0x500), 0);
    Started s = WaitStarted();
    EXPECT_EQ(s.request.serverHost, kDefaultServerHost);
    EXPECT_EQ(s.request.serverPort, 8880);
    // The built-in host replaces the configured one in this request only; the global settings keep
    // "mirror.example".
    EXPECT_EQ(CopyGlobalRequest().serverHost, "mirror.example");
    Events(s, {kEventClosed}, "");
}

TEST_F(Dispatch, QueryAndReadArguments) {
    // Slot 0 holds the track count, slots 1 to 100 the track offsets and slot 101 the end of the
    // disc, which is why 101 tracks can't fit.
    int32_t toc[102] = {};
    toc[0] = 101;
    EXPECT_EQ(CDDBQuery(host.Window(), 0x500, toc), 0); // beyond the table: refused
    toc[0] = -1;
    EXPECT_EQ(CDDBQuery(host.Window(), 0x500, toc), 0);
    toc[0] = 2;
    toc[1] = 0;
    toc[2] = 15000;
    toc[101] = 30000;
    // Offsets gain the 150 frames of lead-in: 0 and 15000 become 150 and 15150, and the end is
    // (30000 + 150) / 75 = 402 seconds. The disc id follows from these: the tracks start at 2 and
    // 202 seconds, with digit sums 2 + 4 = 06, the playing time is 402 - 2 = 400 = 0190 hex, and
    // there are 02 tracks.
    ASSERT_NE(CDDBQuery(host.Window(), 0x500, toc), 0);
    EXPECT_NE(WaitStarted(1).url.find("cmd=cddb+query+06019002+2+150+15150+402&hello="), std::string::npos);

    // Heap copies, so that they can be overwritten and freed right after the call; a client that
    // kept the pointers would then compose a wrong URL or touch freed memory.
    char *category = strdup("rock");
    char *discid = strdup("06019002");
    CddbReadArgs args{category, discid};
    ASSERT_NE(CDDBRead(host.Window(), 0x501, &args), 0);
    std::memset(category, 'x', 4); // the caller may reuse its strings at once
    free(category);
    free(discid);
    // The query above was the first recorded request, so the read is the second.
    Started read = WaitStarted(2);
    EXPECT_NE(read.url.find("?cmd=cddb+read+rock+06019002&hello="), std::string::npos);
    Events(WaitStarted(1), {kEventClosed}, "");
    Events(read, {kEventClosed}, "");
}

TEST_F(Dispatch, SuccessDeliversToTheWindowAndHidesTheStatus) {
    ASSERT_NE(CDDBVer(host.Window(), 0x777), 0);
    Started s = WaitStarted();
    Events(s, {kEventConnected, kEventSent, kEventReceiving, kEventComplete, kEventClosed}, kVerOk);
    Received r{};
    ASSERT_TRUE(host.WaitMessage(r));
    // The host gets the message number it passed to the call, with the result pointer in wParam
    // and zero in lParam.
    EXPECT_EQ(r.message, 0x777u);
    EXPECT_EQ(r.lParam, 0);
    ASSERT_NE(r.wParam, 0u);
    EXPECT_STREQ(reinterpret_cast<char *>(r.wParam), "cddbd v1.5 Copyright\r\n");
    // The window that receives the result owns it and releases it with the function for its
    // command.
    CDDBFreeVer(reinterpret_cast<char *>(r.wParam));
    // Waits instead of checking at once, because the result message can arrive before the closing
    // event has been logged. The false asks for a hidden status window.
    EXPECT_TRUE(test::WaitForStatus("CDDB Ver\r\nConnecting...Connected.\r\nWaiting for the response...\r\n"
                                    "Receiving response...\r\nProcessing response...\r\nConnection closed.\r\n",
                                    false))
        << StatusLog();
}

TEST_F(Dispatch, FailuresAreLoggedAndNothingIsDelivered) {
    // Only the end of the log is compared. A transport error adds its code to the lines it
    // affects, so code 1 shows up at both connect and close. A reply can also be rejected at two
    // levels: by its HTTP part, as with 206, or by its CDDB code, as with "210", which ver doesn't
    // accept.
    struct Case {
        std::vector<int> events;
        std::string response;
        uint32_t error;
        std::string logTail;
    } cases[] = {
        {{kEventConnected, kEventClosed}, "", kErrorSetup,
         "Connecting...Connection failed! (Error code: 0x00000001)\r\nConnection closed! (Error code: 0x00000001)\r\n"},
        {{kEventConnected, kEventSent, kEventReceiving, kEventClosed}, "", kErrorEmptyReply,
         "Connection closed! (Error code: 0x00000002)\r\n"},
        {{kEventComplete, kEventClosed}, "HTTP/1.0 200 OK\r\nno end of headers", 0,
         "Processing response...\r\nHTTP response parser error, rejected response follows:\r\n\r\n"
         "HTTP/1.0 200 OK\r\nno end of headersConnection closed.\r\n"},
        {{kEventComplete, kEventClosed}, "", 0,
         "HTTP response parser error, rejected response follows:\r\n\r\n<Remote server closed the connection>"
         "Connection closed.\r\n"},
        {{kEventComplete, kEventClosed}, "HTTP/1.0 206 Partial Content\r\n\r\n200 x\r\n", 0,
         "Processing response...\r\nHTTP Error\r\nPartial ContentConnection closed.\r\n"},
        {{kEventComplete, kEventClosed}, "HTTP/1.0 200 OK\r\n\r\n210 Wrong code\r\n", 0,
         "Processing response...\r\nWrong code\r\nConnection closed.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logTail);
        std::size_t n;
        {
            // Requests of earlier cases stay in g_started, so the number to wait for is taken
            // before the call adds another.
            std::lock_guard<std::mutex> lock(g_mutex);
            n = g_started.size() + 1;
        }
        ASSERT_NE(CDDBVer(host.Window(), 0x777), 0);
        Started s = WaitStarted(n);
        // Built here instead of through Events, whose initializer_list parameter can't be filled
        // from the vector in the case.
        auto *status = new TransferStatus;
        status->command = s.request.command;
        status->requestId = s.request.id;
        status->reply = ReplyOf(c.response);
        status->error = c.error;
        status->handled = FreeAfterClosed;
        for (int e : c.events)
            ClientThread()->Post(ClientMsgTransport, e, reinterpret_cast<intptr_t>(status),
                                 e == kEventClosed ? DropStatus : nullptr);
        EXPECT_TRUE(WaitForLog(c.logTail, 5000, true)) << StatusLog();
        // Checked only after the expected log end has appeared, when the reply has already been
        // processed. On failure the status window stays visible, so the user can read the reason.
        EXPECT_TRUE(host.Drain(50).empty());
        bool visible = false;
        StatusLog(&visible);
        EXPECT_TRUE(visible);
    }
}

TEST_F(Dispatch, CloseDropsTheRequestAndALaterReplyReachesNoWindow) {
    ASSERT_NE(CDDBVer(host.Window(), 0x777), 0);
    Started s = WaitStarted();
    // Makes sure the request has got as far as connecting before the window is closed.
    ASSERT_TRUE(WaitForLog("Connecting...", 5000, true));
    CDDBCloseStatusWindow();
    bool visible = true;
    StatusLog(&visible);
    EXPECT_FALSE(visible);
    Events(s, {kEventComplete, kEventClosed}, kVerOk);
    // The closing line comes after the complete event, so the reply has been dealt with by now and
    // an empty message queue means that it was dropped.
    ASSERT_TRUE(WaitForLog("Connection closed.\r\n", 5000, true));
    EXPECT_TRUE(host.Drain(100).empty());
}

TEST_F(Dispatch, AReplacedRequestsReplyIsDroppedAndTheNewOneDelivered) {
    ASSERT_NE(CDDBVer(host.Window(), 0x701), 0);
    // A separate window and message number, so the two deliveries can't be confused.
    TestHost second;
    ASSERT_NE(CDDBVer(second.Window(), 0x702), 0);
    Started first = WaitStarted(1), next = WaitStarted(2);
    // The outdated reply is posted ahead of the current one. Both have the same command and text,
    // which leaves the request id to tell them apart.
    Events(first, {kEventComplete, kEventClosed}, kVerOk);
    Events(next, {kEventComplete, kEventClosed}, kVerOk);
    Received r{};
    ASSERT_TRUE(second.WaitMessage(r));
    EXPECT_EQ(r.message, 0x702u);
    CDDBFreeVer(reinterpret_cast<char *>(r.wParam));
    EXPECT_TRUE(host.Drain(100).empty());
}

TEST_F(Dispatch, ASecondRequestShowsTheSameWindowCleared) {
    ASSERT_NE(CDDBStat(host.Window(), 0x500), 0);
    Events(WaitStarted(1), {kEventClosed}, "");
    ASSERT_TRUE(WaitForLog("Connection closed.\r\n", 5000, true));
    std::vector<int> events;
    static std::mutex m;
    static std::vector<int> *sink = &events;
    // The observer is a plain function pointer, so the lambda can't capture and reaches the mutex
    // and the vector through statics.
    CDDBSetStatusObserver(
        [](int32_t event, const char *, void *) {
            std::lock_guard<std::mutex> lock(m);
            sink->push_back(event);
        },
        nullptr);
    ASSERT_NE(CDDBStat(host.Window(), 0x500), 0);
    ASSERT_TRUE(WaitForLog("CDDB Stat\r\nConnecting...", 5000, true));
    // The observer is removed before the events are read, and before the local vector goes out of
    // scope.
    CDDBSetStatusObserver(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(m);
        // Clear then show (the window exists already), then the two lines.
        ASSERT_GE(events.size(), 4u);
        // Compares the last four events only, since others may have been recorded before them; the
        // size check above keeps end() - 4 inside the vector.
        EXPECT_EQ(std::vector<int>(events.end() - 4, events.end()),
                  (std::vector<int>{CDDB_STATUS_CLEAR, CDDB_STATUS_SHOW, CDDB_STATUS_APPEND, CDDB_STATUS_APPEND}));
    }
    Events(WaitStarted(2), {kEventClosed}, "");
}

} // namespace
} // namespace cddb
