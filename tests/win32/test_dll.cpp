// cddb.dll as a Windows host uses it: results posted to the host's window,
// failures only in the status dialog, Close dropping the request, 407 on a
// submission, stale replies kept from newer requests; every command against
// the native cddb-server on loopback.
#include "cddb.h"
#include "win32_test.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace win32test;

namespace {

// Messages from WM_APP up are left to applications, so neither this id nor kDone + 1, used where
// two requests overlap, can collide with a system message.
constexpr UINT kDone = WM_APP + 1;
// The table is static because callers get a bare pointer and put it in records. Each call refills
// it with the same values. Slot 0 holds the track count and slots 1 to 10 the track starts, less
// the 150-frame lead-in: 150 becomes 0 and 18597 becomes 18447.
const int32_t *LanternToc() {
    static CddbToc toc{};
    const int32_t offsets[] = {150, 18597, 33502, 56972, 71064, 91826, 108566, 131172, 145795, 165174};
    toc[0] = 10;
    for (int i = 0; i < 10; ++i) toc[1 + i] = offsets[i] - 150;
    // The lead-out has its fixed place in slot 101 whatever the track count, here 190425. Slots 11
    // to 100 stay zero.
    toc[101] = 190575 - 150;
    return toc;
}

void UseServer(int port) { CDDBSettings("127.0.0.1", port, 0, nullptr, 0, "user", "example.org"); }

// There is no Content-Length, so in HTTP/1.0 the end of the connection marks the end of the body.
std::string Http200(const std::string &body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
}


// Googletest builds a new fixture for every test, so each has its own host window. The library's
// settings belong to the process and are not reset here, so each test names its server before its
// first request.
class Dll : public ::testing::Test {
protected:
    HostWindow host{FilterDllMsg};
};

TEST_F(Dll, EveryCommandAgainstTheNativeServer) {
    const int port = NativeServerPort();
    if (!port) GTEST_SKIP() << "CDDB_SERVER_PORT not set";
    struct Case {
        const char *name;
        int32_t (*start)(HWND);
        bool posts;          // a result record arrives
        const char *logged; // in the status log afterwards
        // Null where posts is false, since there is then no record to free.
        void (*release)(WPARAM);
    };
    const Case cases[] = {
        {"ver", [](HWND w) { return CDDBVer(w, kDone); }, true, "CDDB Ver\r\n",
         [](WPARAM p) { CDDBFreeVer(reinterpret_cast<char *>(p)); }},
        {"motd", [](HWND w) { return CDDBMotd(w, kDone); }, true, "CDDB Motd\r\n",
         [](WPARAM p) { CDDBFreeMotd(reinterpret_cast<char *>(p)); }},
        {"help", [](HWND w) { return CDDBHelp(w, kDone); }, true, "CDDB Help\r\n",
         [](WPARAM p) { CDDBFreeHelp(reinterpret_cast<char *>(p)); }},
        {"lscat", [](HWND w) { return CDDBLscat(w, kDone); }, true, "CDDB Lscat\r\n",
         [](WPARAM p) { CDDBFreeLscat(reinterpret_cast<char *>(p)); }},
        {"stat", [](HWND w) { return CDDBStat(w, kDone); }, true, "CDDB Stat\r\n",
         [](WPARAM p) { CDDBFreeStat(reinterpret_cast<char *>(p)); }},
        {"query", [](HWND w) { return CDDBQuery(w, kDone, LanternToc()); }, true, "CDDB Query\r\n",
         [](WPARAM p) {
             auto *r = reinterpret_cast<CddbQueryResult *>(p);
             // One match is expected, so only discids[0] is looked at.
             EXPECT_EQ(r->count, 1);
             // The id follows from LanternToc: 0a is 10 tracks, 09eb is 2539 seconds (190575 / 75
             // - 150 / 75), and 8a is 138, the digit sum of the track starts in whole seconds,
             // modulo 255.
             EXPECT_STREQ(r->discids[0], "8a09eb0a");
             CDDBFreeQuery(r);
         }},
        {"read", [](HWND w) {
             // The argument record lives only until this lambda returns, long before the reply, so
             // CDDBRead must have taken what it needs by then. The same holds for the submission
             // record below.
             CddbReadArgs args{const_cast<char *>("rock"), const_cast<char *>("8a09eb0a")};
             return CDDBRead(w, kDone, &args);
         }, true, "CDDB Read\r\n",
         [](WPARAM p) {
             auto *r = reinterpret_cast<CddbReadResult *>(p);
             EXPECT_EQ(r->count, 10);
             EXPECT_STREQ(r->ttitles[0], "Harbour Lights");
             CDDBFreeRead(r);
         }},
        // This server keeps no user list: a failure, logged, nothing posted.
        {"whom", [](HWND w) { return CDDBWhom(w, kDone); }, false, "No user information available.\r\n", nullptr},
        {"submit", [](HWND w) {
             CddbSubmitRecord rec{};
             rec.toc = LanternToc();
             rec.category = "rock";
             rec.artist = "The Lantern Engines";
             rec.title = "Harbour Lights";
             rec.year = "1999";
             rec.genre = "Rock";
             // Ten titles, to match the count in slot 0 of the table of contents.
             for (int i = 0; i < 10; ++i) rec.ttitle[i] = "Track";
             return CDDBSubmit(w, kDone, &rec);
         }, false, "OK, submission has been sent.", nullptr},
    };
    // All cases share one window and one message id, so a surplus message from one case would be
    // counted in a later one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UseServer(port);
        ASSERT_NE(c.start(host.Handle()), 0);
        auto got = host.Pump(c.posts ? 10000 : 1500, c.posts);
        EXPECT_TRUE(WaitForLog(host, c.logged, 5000)) << StatusLog();
        if (c.posts) {
            // This must stop the test on a miscount, because got[0] is read next.
            ASSERT_EQ(got.size(), 1u) << StatusLog();
            EXPECT_EQ(got[0].message, kDone);
            EXPECT_EQ(got[0].lParam, 0);
            ASSERT_NE(got[0].wParam, 0u);
            // The host owns a posted record and gives it back through the free function of the
            // same command.
            c.release(got[0].wParam);
        } else {
            got = host.Pump(300, false);
            EXPECT_TRUE(got.empty());
        }
    }
    // Sites always asks the built-in server, here through the local server as
    // proxy, on the configured port.
    const std::string proxy = "127.0.0.1:" + std::to_string(port);
    CDDBSettings("127.0.0.1", port, 1, proxy.c_str(), 0, "user", "example.org");
    ASSERT_NE(CDDBSites(host.Handle(), kDone), 0);
    auto got = host.Pump(10000, true);
    ASSERT_EQ(got.size(), 1u) << StatusLog();
    CDDBFreeSites(reinterpret_cast<char *>(got[0].wParam));
}

// A host name goes through the resolver's lookup (getaddrinfo on its own
// thread) before the connect.
TEST_F(Dll, AServerNamedByHostNameIsLookedUp) {
    LoopbackServer server({Http200("200 by name\r\n")});
    CDDBSettings("localhost", server.Port(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(CDDBVer(host.Handle(), kDone), 0);
    // The wait pumps messages instead of sleeping, so the window stays responsive while the
    // connection is made. On a timeout the loop just ends and the checks below report it.
    const ULONGLONG end = GetTickCount64() + 10000;
    while (server.Accepted() < 1 && GetTickCount64() < end) host.Pump(10, false);
    server.Release(0);
    auto got = host.Pump(10000, true);
    ASSERT_EQ(got.size(), 1u) << StatusLog();
    // The status code and the space after it are stripped, and the line end is kept: "200 by name"
    // arrives as "by name".
    EXPECT_STREQ(reinterpret_cast<char *>(got[0].wParam), "by name\r\n");
    CDDBFreeVer(reinterpret_cast<char *>(got[0].wParam));
}

// The submission's own socket reports the system's error number.
TEST_F(Dll, ARefusedConnectionIsLoggedWithItsWinsockCodeAndPostsNothing) {
    RefusingPort refusing;
    UseServer(refusing.Port());
    CddbSubmitRecord rec{};
    rec.toc = LanternToc();
    rec.category = "rock";
    rec.artist = "A";
    rec.title = "B";
    ASSERT_NE(CDDBSubmit(host.Handle(), kDone, &rec), 0);
    // 0x274D is 10061, WSAECONNREFUSED.
    EXPECT_TRUE(WaitForLog(host, "Connection failed! (Error code: 0x0000274D)\r\n", 10000)) << StatusLog();
    EXPECT_TRUE(host.Pump(300, false).empty());
    int32_t visible = 0;
    StatusLog(&visible);
    EXPECT_EQ(visible, 1);
    HWND dialog = StatusDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(IsWindowVisible(dialog));
    char text[4096] = {};
    // The call cuts the text to the buffer and terminates it, so the code is found only if it lies
    // within the first 4095 characters.
    GetDlgItemTextA(dialog, 6000, text, sizeof text);
    EXPECT_NE(std::string(text).find("0x0000274D"), std::string::npos) << text;
}

// The Close button, and Escape as the dialog's keyboard handling gives it.
TEST_F(Dll, CloseAndEscapeDropTheRequestAndTheLateReplyPostsNothing) {
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "escape" : "close");
        LoopbackServer server({Http200("200 cddb-server v1\r\n")});
        UseServer(server.Port());
        ASSERT_NE(CDDBVer(host.Handle(), kDone), 0);
        // The request must be on its way before it is dropped, otherwise no late reply would be
        // tested.
        ASSERT_TRUE(WaitForLog(host, "Waiting for the response...\r\n", 10000)) << StatusLog();
        HWND dialog = StatusDialog();
        ASSERT_NE(dialog, nullptr);
        // The dialog's window can exist before it is shown, so this allows about a second (100
        // times 10 ms).
        for (int i = 0; i < 100 && !IsWindowVisible(dialog); ++i) host.Pump(10, false);
        ASSERT_TRUE(IsWindowVisible(dialog)) << StatusLog();
        HWND button = GetDlgItem(dialog, IDCANCEL);
        if (escape) {
            // Keyboard input reaches the dialog's thread through its queue.
            PostMessageA(button, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
            // The low word is a repeat count of 1 and the next byte is scan code 1, Escape. The
            // two top bits mark a key that was down and is now released.
            PostMessageA(button, WM_KEYUP, VK_ESCAPE, 0xC0010001);
        } else {
            // This is the message a click on the button sends to its parent. SendMessage returns
            // only once the dialog has handled it, unlike the posted keys.
            SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        }
        const ULONGLONG end = GetTickCount64() + 5000;
        while (IsWindowVisible(dialog) && GetTickCount64() < end) host.Pump(10, false);
        EXPECT_FALSE(IsWindowVisible(dialog));
        // The reply is let go only after the dialog has closed, which is what makes it late.
        server.Release(0);
        EXPECT_TRUE(WaitForLog(host, "Connection closed.\r\n", 10000)) << StatusLog();
        EXPECT_TRUE(host.Pump(500, false).empty());
    }
}

TEST_F(Dll, ASubmissionAnswered407PostsZeroAndOne) {
    LoopbackServer server({"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"});
    UseServer(server.Port());
    CddbSubmitRecord rec{};
    rec.toc = LanternToc();
    rec.category = "rock";
    rec.artist = "A";
    rec.title = "B";
    ASSERT_NE(CDDBSubmit(host.Handle(), kDone, &rec), 0);
    ASSERT_TRUE(WaitForLog(host, "Sending request...\r\n", 10000)) << StatusLog();
    server.Release(0);
    auto got = host.Pump(10000, true);
    ASSERT_EQ(got.size(), 1u) << StatusLog();
    EXPECT_EQ(got[0].message, kDone);
    // Zero with lParam 1 differs from a result (a pointer with 0) and from a notice (a pointer
    // with 2). With no record there is nothing to free.
    EXPECT_EQ(got[0].wParam, 0u);
    EXPECT_EQ(got[0].lParam, 1);
}

TEST_F(Dll, AStaleReplyNeverReachesTheNewerRequest) {
    LoopbackServer server({Http200("200 first\r\n"), Http200("200 second\r\n")});
    UseServer(server.Port());
    ASSERT_NE(CDDBVer(host.Handle(), kDone), 0);
    // The first connection must be accepted before the second request starts, so that reply 0
    // belongs to the first. Both waits share this one deadline.
    const ULONGLONG end = GetTickCount64() + 10000;
    while (server.Accepted() < 1 && GetTickCount64() < end) host.Pump(10, false);
    ASSERT_NE(CDDBVer(host.Handle(), kDone + 1), 0);
    while (server.Accepted() < 2 && GetTickCount64() < end) host.Pump(10, false);
    ASSERT_EQ(server.Accepted(), 2);
    // The replies go out in reverse order, the newer request's first.
    server.Release(1);
    auto got = host.Pump(10000, true);
    ASSERT_EQ(got.size(), 1u) << StatusLog();
    EXPECT_EQ(got[0].message, kDone + 1u);
    EXPECT_STREQ(reinterpret_cast<char *>(got[0].wParam), "second\r\n");
    CDDBFreeVer(reinterpret_cast<char *>(got[0].wParam));
    server.Release(0); // the first request's reply, now stale
    EXPECT_TRUE(host.Pump(1000, false).empty());
}

// A host that calls WSACleanup once more than it called WSAStartup takes
// the library's start away; the next request starts Winsock again.
TEST_F(Dll, ASurplusWSACleanupOfTheHostDisablesNothing) {
    const int port = NativeServerPort();
    if (!port) GTEST_SKIP() << "CDDB_SERVER_PORT not set";
    UseServer(port);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NE(CDDBVer(host.Handle(), kDone), 0);
        auto got = host.Pump(10000, true);
        ASSERT_EQ(got.size(), 1u) << StatusLog();
        ASSERT_NE(got[0].wParam, 0u) << StatusLog();
        CDDBFreeVer(reinterpret_cast<char *>(got[0].wParam));
        if (round == 0) {
            // Zero means a start was still outstanding to be undone. Round 1 then has to succeed
            // without it.
            EXPECT_EQ(WSACleanup(), 0); // the library's own start
        }
    }
}

// Percent of one core the process used while the host pumped for ms.
double CpuPercentWhilePumping(HostWindow &host, int ms) {
    // The processor time is that of the whole process, so the library's threads count too. It is
    // divided by the time really elapsed, as Pump may overrun ms: 60 ms used in 3000 ms gives 2
    // percent. The interval must be well above the tick count's resolution, and never zero.
    const double before = ProcessCpuMs();
    const ULONGLONG start = GetTickCount64();
    host.Pump(ms, false);
    return 100.0 * (ProcessCpuMs() - before) / static_cast<double>(GetTickCount64() - start);
}

// Every wait sleeps until something happens: a wait that keeps waking with
// nothing ready shows as processor time.
TEST_F(Dll, WaitingOnASlowServerTakesNoProcessorTime) {
    SilentListener silent;
    UseServer(silent.port);
    ASSERT_NE(CDDBVer(host.Handle(), kDone), 0);
    ASSERT_TRUE(WaitForLog(host, "Waiting for the response...\r\n", 10000)) << StatusLog();
    HWND dialog = StatusDialog();
    ASSERT_NE(dialog, nullptr);
    for (int i = 0; i < 100 && !IsWindowVisible(dialog); ++i) host.Pump(10, false);
    ASSERT_TRUE(IsWindowVisible(dialog));
    host.Pump(500, false); // the window's first painting, late on a busy machine
    const double waiting = CpuPercentWhilePumping(host, 3000);
    CDDBCloseStatusWindow();
    // Lets the closing itself finish, so that its work stays out of the second measurement.
    host.Pump(500, false);
    EXPECT_FALSE(IsWindowVisible(dialog));
    const double closed = CpuPercentWhilePumping(host, 3000);
    std::printf("processor time: %.2f %% of a core while waiting, %.2f %% after Close\n", waiting, closed);
    EXPECT_LE(waiting, 2.0);
    EXPECT_LE(closed, 2.0);
    CDDBShutdown();
}

// A host that opts in gets one PostMessage per request saying how it ended.
TEST_F(Dll, NoticesReachTheHostsWindow) {
    // The call returns the previous setting: 0 here, and 1 when it is switched off at the end. The
    // setting outlives the test, and other tests expect failures to post nothing.
    EXPECT_EQ(CDDBSetOutcomeNotices(1), 0);
    CddbSubmitRecord rec{};
    rec.toc = LanternToc();
    rec.category = "rock";
    rec.artist = "A";
    rec.title = "B";
    // A failed ASSERT in here leaves only the lambda, and the test goes on.
    const auto expectNotice = [&](int32_t cause, int32_t code) {
        auto got = host.Pump(10000, true);
        ASSERT_EQ(got.size(), 1u) << StatusLog();
        EXPECT_EQ(got[0].message, kDone);
        ASSERT_EQ(got[0].lParam, 2); // a notice
        auto *outcome = reinterpret_cast<CddbOutcome *>(got[0].wParam);
        EXPECT_EQ(outcome->cause, cause) << outcome->text;
        EXPECT_EQ(outcome->code, code) << outcome->text;
        CDDBFreeOutcome(outcome);
        // A second notice, or a result beside the notice, would turn up in this pump.
        EXPECT_TRUE(host.Pump(300, false).empty());
    };
    {
        RefusingPort refusing;
        UseServer(refusing.Port());
        ASSERT_NE(CDDBQuery(host.Handle(), kDone, LanternToc()), 0);
        expectNotice(CDDB_OUTCOME_REFUSED, 0x274D);
        ASSERT_NE(CDDBSubmit(host.Handle(), kDone, &rec), 0);
        expectNotice(CDDB_OUTCOME_REFUSED, 0x274D);
    }
    LoopbackServer server({"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"});
    UseServer(server.Port());
    ASSERT_NE(CDDBSubmit(host.Handle(), kDone, &rec), 0);
    ASSERT_TRUE(WaitForLog(host, "Sending request...\r\n", 10000)) << StatusLog();
    server.Release(0);
    // With notices on, the 407 arrives as a record to be freed, not as the bare zero and one.
    expectNotice(CDDB_OUTCOME_PROXY_AUTH, 407);
    EXPECT_EQ(CDDBSetOutcomeNotices(0), 1);

    const char *text = nullptr;
    // The number packs three parts, the lower two in a byte each: 0x00010203 would have to read
    // "1.2.3".
    const uint32_t version = CDDBGetVersion(&text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
                  std::to_string(version & 0xFF),
              text);
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Runs after the last fixture and its window are gone. The test result is kept in rc first, so
    // it is still what the process returns.
    CDDBShutdown();
    return rc;
}
