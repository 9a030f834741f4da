// Every GET command from the exported function to the host's window over a
// real loopback socket, directly and through a proxy.
#include "api/settings.h"
#include "platform/net.h"
#include "host.h"
#include "http/limits.h"
#include "platform/net.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace cddb {
namespace {

using test::Received;
using test::ScriptedServer;
using test::StatusLog;
using test::TestHost;
using test::WaitForLog;

// The tail of each target in the tables below. Its first two fields are the user and host names
// these tests give to CDDBSettings, so a test that sets other names has to spell out its own tail.
const std::string kHello = "&hello=user+example.org+Quillfen+5.0.2.1&proto=5";
// The blank line ends the header, so a CDDB reply can be appended directly. No Content-Length is
// declared, which leaves the closing of the connection as the mark where the body ends; scripts
// that use it for a full reply therefore set close.
const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// One row of a table-driven test: start issues the request, target and reply are the two sides of
// the exchange, and verify turns the delivered pointer into text and compares it with check. The
// function pointers are plain ones, so a lambda used here may not capture anything.
struct Command {
    const char *name;
    int32_t (*start)(TestHost &host);
    std::string target; // path and query the server must see
    std::string reply;  // CDDB reply after the HTTP header
    std::string check;  // what the result must show
    // Takes over the result: each of the four functions used here releases the record after
    // comparing it, so the caller must not touch the pointer afterwards.
    void (*verify)(uintptr_t result, const std::string &check);
};

// Serves the commands whose result is a bare string. They all release it through CDDBFreeMotd
// here, so the test also relies on that call accepting the text of ver, help, lscat, stat and
// sites.
void Text(uintptr_t r, const std::string &check) {
    EXPECT_EQ(reinterpret_cast<char *>(r), check);
    CDDBFreeMotd(reinterpret_cast<char *>(r));
}

// Looks at the second match because its line is the harder one: "Some One / Second / Part" must
// split at the first " / " only, giving the artist "Some One" and the title "Second / Part". The
// count is asserted first, since index 1 is read next.
void Query(uintptr_t r, const std::string &check) {
    auto *q = reinterpret_cast<CddbQueryResult *>(r);
    ASSERT_EQ(q->count, 2);
    EXPECT_EQ(std::string(q->categories[1]) + "|" + q->discids[1] + "|" + q->artists[1] + "|" + q->titles[1], check);
    CDDBFreeQuery(q);
}

// Joins the fields with bars so that one comparison covers the record. The scripted entry has
// TTITLE0=One and TTITLE1=Two, hence ttitles[1] is "Two" and the count is 2.
void Read(uintptr_t r, const std::string &check) {
    auto *d = reinterpret_cast<CddbReadResult *>(r);
    EXPECT_EQ(std::string(d->category) + "|" + d->discid + "|" + d->artist + "|" + d->title + "|" + d->ttitles[1] +
                  "|" + std::to_string(d->count),
              check);
    CDDBFreeRead(d);
}

// The count is that of single words, not of users: the line "anne host1 12:00 2" yields four
// entries, the last being "2", and header1 is the first word of the column line. The expected text
// is thus "User|4|2". With no entries the array is not read at all.
void Whom(uintptr_t r, const std::string &check) {
    auto *w = reinterpret_cast<CddbWhomResult *>(r);
    EXPECT_EQ(std::string(w->header1) + "|" + std::to_string(w->count) + "|" + (w->count ? w->entries[3] : ""), check);
    CDDBFreeWhom(w);
}

// The toc is a local array that is gone before the reply comes, so the test also relies on
// CDDBQuery having taken what it needs by the time it returns.
int32_t StartQuery(TestHost &h) {
    // Two tracks at frames 0 and 15000, with the end of the disc in slot 101. The query adds the
    // 150 frame lead-in: offsets 150 and 15150, and (30000 + 150) / 75 = 402 seconds. The disc ID
    // follows: the track starts at 2 and 202 seconds have the digit sum 2 + 4 = 6, the playing
    // time is 402 - 2 = 400 = 0x190, and there are 2 tracks, which gives 06019002.
    int32_t toc[102] = {2, 0, 15000};
    toc[101] = 30000;
    return CDDBQuery(h.Window(), 0x900, toc);
}

// As with the toc, the strings and the argument record live on this stack frame, so CDDBRead must
// be done with them when it returns. Both values go into the request as they stand, joined by plus
// signs.
int32_t StartRead(TestHost &h) {
    char category[] = "rock", discid[] = "06019002";
    CddbReadArgs args{category, discid};
    return CDDBRead(h.Window(), 0x900, &args);
}

// Ends at "cmd=", so a target is this path, the command with plus signs for blanks, and kHello.
// The path is not among the values the tests hand to CDDBSettings.
const std::string kPath = "/~cddb/cddb.cgi?cmd=";

// The table must stay below kHello, kOk and kPath: objects in one source file are initialized in
// the order of their definitions, and the rows copy those strings. The order of the rows matters
// too, as RepliesInSingleBytes picks query and read by the indices 2 and 3. In the text results
// the status line and the closing "." line are gone, while the line ends inside the body are kept;
// ver has a one-line reply and loses just its "200 ".
const Command kCommands[] = {
    {"whom", [](TestHost &h) { return CDDBWhom(h.Window(), 0x900); }, kPath + "whom" + kHello,
     "210 User list follows\r\nUser Host Connected\r\nanne host1 12:00 2\r\n.\r\n", "User|4|2", Whom},
    {"ver", [](TestHost &h) { return CDDBVer(h.Window(), 0x900); }, kPath + "ver" + kHello,
     "200 cddbd v1.5.2 Copyright (c) 2026\r\n", "cddbd v1.5.2 Copyright (c) 2026\r\n", Text},
    {"query", StartQuery, kPath + "cddb+query+06019002+2+150+15150+402" + kHello,
     "211 close matches\r\nrock 06019002 A / B\r\nmisc 06019003 Some One / Second / Part\r\n.\r\n",
     "misc|06019003|Some One|Second / Part", Query},
    {"read", StartRead, kPath + "cddb+read+rock+06019002" + kHello,
     "210 rock 06019002 CD database entry follows\r\n# xmcd\r\n# Revision: 3\r\nDISCID=06019002\r\n"
     "DTITLE=Artist / Album\r\nTTITLE0=One\r\nTTITLE1=Two\r\n.\r\n",
     "rock|06019002|Artist|Album|Two|2", Read},
    {"motd", [](TestHost &h) { return CDDBMotd(h.Window(), 0x900); }, kPath + "motd" + kHello,
     "210 Last modified: 12/22/26 message follows\r\nHello.\r\nWelcome.\r\n.\r\n", "Hello.\r\nWelcome.\r\n", Text},
    {"help", [](TestHost &h) { return CDDBHelp(h.Window(), 0x900); }, kPath + "help" + kHello,
     "210 OK, help information follows\r\ncddb query\r\n.\r\n", "cddb query\r\n", Text},
    {"lscat", [](TestHost &h) { return CDDBLscat(h.Window(), 0x900); }, kPath + "cddb+lscat" + kHello,
     "210 OK, category list follows\r\nrock\r\nmisc\r\n.\r\n", "rock\r\nmisc\r\n", Text},
    {"stat", [](TestHost &h) { return CDDBStat(h.Window(), 0x900); }, kPath + "stat" + kHello,
     "210 OK, status information follows\r\nmax proto: 6\r\n.\r\n", "max proto: 6\r\n", Text},
};

// Each test points the process-wide settings at a ScriptedServer, starts a request on the host's
// window, and waits for the message whose wParam carries the result. The status log is the second
// witness, and for failed requests the main one, since these tests leave outcome notices off.
// Settings and log are shared by all requests, so the order is settings first, then the start
// call.
class EndToEnd : public ::testing::Test {
protected:
    // Settings are reset on both sides of a test: here against what other tests left, and in
    // TearDown so that the address of a server that no longer exists does not linger. TearDown
    // also runs after a fatal failure.
    void SetUp() override { ResetGlobalSettings(); }
    void TearDown() override { ResetGlobalSettings(); }

    // Plays one command from the request to the closing log line. A failed ASSERT returns from
    // this function only, so the loops that call it go on with the next command; the trace then
    // tells which one failed. A fragment of 0 stands for a reply that is not cut up.
    void Run(const Command &c, bool proxy, std::size_t fragment) {
        SCOPED_TRACE(std::string(c.name) + (proxy ? " through the proxy" : " direct") +
                     (fragment ? " in fragments" : ""));
        ScriptedServer server;
        server.Script({{.send = kOk + c.reply, .fragment = fragment, .close = true}});
        if (proxy) {
            // The scripted server takes the part of the proxy. The host cddb.example is not
            // contacted; it should turn up only as a name inside the request.
            std::string text = "cred:secret@" + server.HostPort();
            CDDBSettings("cddb.example", 8880, 1, text.c_str(), 0, "user", "example.org");
        } else {
            CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
        }
        // Nonzero means that the request was accepted, not that it succeeded. The outcome comes
        // later as a message.
        ASSERT_NE(c.start(host), 0);
        Received r{};
        ASSERT_TRUE(host.WaitMessage(r, 10000)) << StatusLog();
        // The message number is the one the start function passed in, and an lParam of 0 marks a
        // result.
        EXPECT_EQ(r.message, 0x900u);
        EXPECT_EQ(r.lParam, 0);
        // Fatal because verify dereferences the pointer.
        ASSERT_NE(r.wParam, 0u);
        c.verify(r.wParam, c.check);

        // Requests() may be indexed only once a request has been recorded, so this wait has to
        // come first.
        ASSERT_TRUE(server.WaitRequest(5000));
        ScriptedServer::Request req = server.Requests()[0];
        if (proxy) {
            // A proxy needs the absolute address, so the request line carries scheme, host and
            // port. The Host header repeats the name without the port.
            EXPECT_EQ(req.Line(), "GET http://cddb.example:8880" + c.target + " HTTP/1.0");
            // A missing header becomes an empty string here, which fails the comparison instead of
            // reading an empty optional.
            EXPECT_EQ(req.Header("Proxy-Authorization").value_or(""), "Basic Y3JlZDpzZWNyZXQ=");
            EXPECT_NE(req.raw.find("\r\nHost:cddb.example\r\n"), std::string::npos) << req.raw;
        } else {
            // The whole request is compared, not just its first line, so any added header or a
            // changed space in "Host:" fails the test.
            EXPECT_EQ(req.raw, "GET " + c.target + " HTTP/1.0\r\nHost:127.0.0.1\r\n\r\n");
        }
        // Builds the title from the command name: 'w' is 119, minus 32 gives 87, 'W', so "whom"
        // becomes "CDDB Whom". This works for names that begin with a lower-case ASCII letter.
        std::string title = std::string("CDDB ") + static_cast<char>(c.name[0] - 32) + (c.name + 1) + "\r\n";
        // The last log lines can appear after the result has been delivered, hence a wait rather
        // than one look at the log.
        EXPECT_TRUE(test::WaitForStatus(title + "Connecting...Connected.\r\nWaiting for the response...\r\n"
                                                "Receiving response...\r\nProcessing response...\r\nConnection closed.\r\n",
                                        false))
            << StatusLog();
    }

    // A new window for each test, since the framework builds a new fixture object every time.
    // Within a test the Run calls share it, so a message left over from one command would be taken
    // for the next one's.
    TestHost host;
};

TEST_F(EndToEnd, EveryCommandDirect) {
    for (const Command &c : kCommands) Run(c, false, 0);
}

TEST_F(EndToEnd, EveryCommandThroughTheProxy) {
    for (const Command &c : kCommands) Run(c, true, 0);
}

// Query and read have the replies with the most structure. Sent byte by byte, the status line, the
// CR LF pairs and the " / " separators are split between sends, so the parser must not count on a
// line arriving in one piece.
TEST_F(EndToEnd, RepliesInSingleBytes) {
    Run(kCommands[2], false, 1);
    Run(kCommands[3], false, 1);
}

// The settings name configured.example, yet the request must go to kDefaultServerHost; only the
// port 8880 is taken over from the settings. The proxy text has no credentials this time, just
// host and port.
TEST_F(EndToEnd, SitesAsksTheBuiltInServerOnTheConfiguredPort) {
    // Through the proxy the built-in host is only named, never looked up.
    const Command sites{"sites", [](TestHost &h) { return CDDBSites(h.Window(), 0x900); }, kPath + "sites" + kHello,
                        "210 OK, site list follows\r\nmirror.example http 80 /~cddb/cddb.cgi N000.00 W000.00 x\r\n.\r\n",
                        "mirror.example http 80 /~cddb/cddb.cgi N000.00 W000.00 x\r\n", Text};
    ScriptedServer server;
    server.Script({{.send = kOk + sites.reply, .close = true}});
    std::string text = server.HostPort();
    CDDBSettings("configured.example", 8880, 1, text.c_str(), 0, "user", "example.org");
    ASSERT_NE(sites.start(host), 0);
    Received r{};
    ASSERT_TRUE(host.WaitMessage(r, 10000)) << StatusLog();
    sites.verify(r.wParam, sites.check);
    EXPECT_EQ(server.Requests()[0].Line(),
              "GET http://" + std::string(kDefaultServerHost) + ":8880" + sites.target + " HTTP/1.0");
}

// In the hello part the plus sign stands for a blank and separates the fields. A blank inside a
// name would therefore split it in two: "John Smith" has to travel as "John_Smith" to remain one
// field.
TEST_F(EndToEnd, BlanksInTheHelloFieldsGoAsUnderscores) {
    ScriptedServer server;
    server.Script({{.send = kOk + "200 cddbd v1.5\r\n", .close = true}});
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "John Smith", "My PC");
    ASSERT_NE(CDDBVer(host.Window(), 0x900), 0);
    Received r{};
    ASSERT_TRUE(host.WaitMessage(r, 10000)) << StatusLog();
    CDDBFreeVer(reinterpret_cast<char *>(r.wParam));
    ASSERT_TRUE(server.WaitRequest(5000));
    EXPECT_EQ(server.Requests()[0].raw, "GET " + kPath + "ver&hello=John_Smith+My_PC+Quillfen+5.0.2.1&proto=5 HTTP/1.0\r\n"
                                        "Host:127.0.0.1\r\n\r\n");
}

// Shuts the library down in the middle of a request, then checks that the log is empty, that the
// window is hidden, and that a later request works without any further set-up call.
TEST_F(EndToEnd, AfterShutdownTheStatusWindowStartsAfresh) {
    ScriptedServer silent;
    silent.Script({{.idleMs = test::kForever}});
    CDDBSettings("127.0.0.1", silent.Port(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(CDDBVer(host.Window(), 0x900), 0);
    // Without this wait the shutdown could come before anything was logged, and an empty log would
    // prove nothing.
    ASSERT_TRUE(WaitForLog("Waiting for the response...\r\n")) << StatusLog();
    CDDBShutdown();
    // Starts as true so that the false expected below has to come from StatusLog.
    bool visible = true;
    EXPECT_EQ(StatusLog(&visible), "");
    EXPECT_FALSE(visible);

    // A second server, since the first has been scripted to stay silent.
    ScriptedServer server;
    server.Script({{.send = kOk + "200 cddbd v1.5\r\n", .close = true}});
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(CDDBVer(host.Window(), 0x900), 0);
    Received r{};
    ASSERT_TRUE(host.WaitMessage(r, 10000)) << StatusLog();
    CDDBFreeVer(reinterpret_cast<char *>(r.wParam));
    // The expected text begins with this request's own title, so lines kept from the request that
    // was shut down would show up as a mismatch.
    EXPECT_TRUE(test::WaitForStatus("CDDB Ver\r\nConnecting...Connected.\r\nWaiting for the response...\r\n"
                                    "Receiving response...\r\nProcessing response...\r\nConnection closed.\r\n",
                                    false))
        << StatusLog();
}

// A system lookup that hangs far longer than a shutdown may take.
struct HangingLookup {
    // The state is static because the hook is a plain function without an object. One mutex guards
    // the three flags, and one condition variable announces a change of any of them.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    // The life of one lookup in order: entered once the hook runs, released when the test lets it
    // go, returned just before it gives its answer.
    static inline bool entered = false, released = false, returned = false;
    // Reports its entry and then blocks until Release. The 60 seconds are a ceiling that lets the
    // thread end even if nobody releases it, yet far above the limits the tests measure. The
    // address argument is left unwritten.
    static int Lookup(const char *, uint32_t *) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [] { return released; });
        returned = true;
        changed.notify_all();
        return -2; // not found: an answer nobody may use
    }
    // The flags keep their values from an earlier object, so they are cleared before the hook goes
    // in; otherwise a stale "released" would let the next lookup pass at once.
    HangingLookup() {
        entered = released = returned = false;
        net::Hooks hooks;
        hooks.lookup = Lookup;
        net::SetHooks(hooks);
    }
    // The order matters. Release comes first, and before the lock is taken, because it locks the
    // same non-recursive mutex. Then the destructor waits for a running lookup to leave, or goes
    // on at once if none was entered. The hook is removed last.
    ~HangingLookup() {
        Release();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [] { return returned || !entered; });
        net::SetHooks(net::Hooks{});
    }
    // The flag is taken by reference so that the predicate sees it change under the lock. The
    // predicate is tested before the first sleep, so a change that happened earlier is not missed.
    // False means that five seconds passed.
    bool Wait(bool &flag) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return flag; });
    }
    // Wakes everyone, because the lookup and a waiting test sleep on the same condition variable.
    // The destructor calls this again after a test has done so, which changes nothing.
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST_F(EndToEnd, ShutdownReturnsWhileANameLookupHangs) {
    HangingLookup lookup;
    CDDBSettings("hangs.invalid", 80, 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(CDDBVer(host.Window(), 0x900), 0);
    // Makes sure the shutdown meets a lookup in progress, not a request that has yet to reach it.
    ASSERT_TRUE(lookup.Wait(HangingLookup::entered));
    const auto start = std::chrono::steady_clock::now();
    CDDBShutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // The abandoned lookup ends when the system returns; its answer reaches
    // nobody, and the library works on.
    lookup.Release();
    EXPECT_TRUE(lookup.Wait(HangingLookup::returned));
    // The hook is still installed and would answer "not found", so the request below also shows
    // that a numeric address gets by without it.
    ScriptedServer server;
    server.Script({{.send = kOk + "200 cddbd v1.5\r\n", .close = true}});
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    // A different message number from the abandoned request's 0x900, so that a late answer could
    // not pass for this one.
    ASSERT_NE(CDDBVer(host.Window(), 0x901), 0);
    Received r{};
    ASSERT_TRUE(host.WaitMessage(r, 10000)) << StatusLog();
    EXPECT_EQ(r.message, 0x901u);
    CDDBFreeVer(reinterpret_cast<char *>(r.wParam));
    // Listens a little longer for anything the abandoned request might still post.
    EXPECT_TRUE(host.Drain(200).empty());
}

// No socket to be had: the log names the system's error, not the empty
// reply's code.
TEST_F(EndToEnd, AGetWithoutASocketLogsTheSystemsError) {
    // The server needs no script, as no connection is expected; it merely supplies a valid port.
    ScriptedServer server;
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    // The injected error number 24 must come back in the log in hexadecimal: 24 = 0x18, printed as
    // 0x00000018.
    net::FailCall(net::Call::Socket, 1, 24);
    ASSERT_NE(CDDBVer(host.Window(), 0x900), 0);
    EXPECT_TRUE(WaitForLog("Connection closed! (Error code: 0x00000018)\r\n", 5000, true)) << StatusLog();
    // Takes the injected failure back, so that it cannot reach the requests of later tests.
    net::ResetSeam();
}

// The status line is followed directly by the blank line, so one CR LF both ends the status line
// and begins the "\r\n\r\n" that closes the header. A parser that expects at least one field would
// lose the body here.
TEST_F(EndToEnd, AReplyWithoutHeaderLinesIsDelivered) {
    ScriptedServer server;
    server.Script({{.send = "HTTP/1.0 200 OK\r\n\r\n200 cddbd v1.5\r\n", .close = true}});
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(CDDBVer(host.Window(), 0x900), 0);
    Received r{};
    ASSERT_TRUE(host.WaitMessage(r, 10000)) << StatusLog();
    EXPECT_STREQ(reinterpret_cast<char *>(r.wParam), "cddbd v1.5\r\n");
    CDDBFreeVer(reinterpret_cast<char *>(r.wParam));
}

// With outcome notices off, a failed request posts no message, so the log has to tell the failures
// apart. A 202 is not among them: it is a complete answer and ends in "Connection closed." without
// a code.
TEST_F(EndToEnd, FailedTransfersEndInTheLog) {
    const std::string steps = "Connecting...Connected.\r\nWaiting for the response...\r\nReceiving response...\r\n";
    struct Case {
        std::vector<ScriptedServer::Step> script;
        std::string log; // after the title line
    } cases[] = {
        {{{.send = "HTTP/1.0 404 Not Found\r\n\r\n", .close = true}}, steps + "Connection closed! (Error code: 0x00000002)\r\n"},
        {{{.close = true}}, steps + "Connection closed! (Error code: 0x00000002)\r\n"},
        {{{.send = kOk + "202 No match for disc ID 06019002.\r\n", .close = true}},
         steps + "Processing response...\r\nNo match for disc ID 06019002.\r\nConnection closed.\r\n"},
        // A reply cut short is no reply: reset, short of its length, or with
        // a header line over the line capacity. Under Wine the reset does not
        // overtake the data: the reply arrives whole.
#ifndef _WIN32
        {{{.send = kOk + "210 rock 06019002\r\n# xmcd\r\n", .delayMs = 50, .reset = true}},
         steps + "Error receiving data! (Error code: 0x00000068)\r\nConnection closed! (Error code: 0x00000002)\r\n"},
#endif
        {{{.send = "HTTP/1.0 200 OK\r\nContent-Length: 400\r\n\r\n200 rock 06019002 A / B\r\n", .close = true}},
         steps + "Connection closed! (Error code: 0x00000002)\r\n"},
        // A NUL in the body, and a list closed at a line end before its "."
        // line: no result, whatever part of the record came.
        {{{.send = kOk + std::string("210 rock 06019002\r\nDTITLE=A\0 / B\r\n.\r\n", 37), .close = true}},
         steps + "Connection closed! (Error code: 0x00000002)\r\n"},
        {{{.send = kOk + "210 rock 06019002\r\n# xmcd\r\nDTITLE=A / B\r\nTTITLE0=One\r\n", .close = true}},
         steps + "Connection closed! (Error code: 0x00000002)\r\n"},
        {{{.send = "HTTP/1.0 200 OK\r\nX-Echo: " + std::string(5000, 'a') + "\r\n\r\n200 rock 06019002 A / B\r\n",
           .close = true}},
         steps + "Connection closed! (Error code: 0x00000002)\r\n"},
    };
    // Query and read take turns, so that one log never passes for the next.
    bool query = true;
    // A new server and port for each case keep a connection of the previous case from using up
    // this one's script.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        ScriptedServer server;
        server.Script(c.script);
        CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
        ASSERT_NE(query ? StartQuery(host) : StartRead(host), 0);
        EXPECT_TRUE(test::WaitForStatus((query ? "CDDB Query\r\n" : "CDDB Read\r\n") + c.log, true, 10000))
            << StatusLog();
        // The log has already reached its end, so a message posted for the failure would show up
        // now.
        EXPECT_TRUE(host.Drain(50).empty());
        query = !query;
    }
    // Refused at once: the lines still tell each step as it was posted.
    CDDBSettings("127.0.0.1", test::UnusedPort(), 0, nullptr, 0, "user", "example.org");
    // Ver and Stat take turns, so that one log never passes for the next.
    for (int i = 0; i < 6; ++i) {
        // Even rounds use Ver and odd ones Stat. Refusal comes so quickly that the order of the
        // log lines is a matter of timing, and six rounds give a wrong order more chances to
        // appear.
        const bool ver = i % 2 == 0;
        ASSERT_NE(ver ? CDDBVer(host.Window(), 0x900) : CDDBStat(host.Window(), 0x900), 0);
        EXPECT_TRUE(test::WaitForStatus(std::string(ver ? "CDDB Ver" : "CDDB Stat") +
                                            "\r\nConnecting...Connected.\r\nWaiting for the response...\r\n"
                                            "Receiving response...\r\nConnection closed! (Error code: 0x00000002)\r\n",
                                        true, 10000))
            << StatusLog();
    }
    // A host name that would add lines to a proxied request fails its set-up.
    CDDBSettings("srv\r\nX-Injected: 1", 80, 1, "127.0.0.1:1", 0, "user", "example.org");
    // The failure comes before the step "Waiting for the response...", which is therefore missing
    // from the log, and the code is 1 rather than the 2 of an empty reply.
    ASSERT_NE(CDDBHelp(host.Window(), 0x900), 0);
    EXPECT_TRUE(test::WaitForStatus("CDDB Help\r\nConnecting...Connection failed! (Error code: 0x00000001)\r\n"
                                    "Connection closed! (Error code: 0x00000001)\r\n",
                                    true, 10000))
        << StatusLog();
    // An empty host name without a proxy ends in the same way. Using Ver after Help gives the log
    // another title, so the previous one cannot satisfy the wait.
    CDDBSettings("", 80, 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(CDDBVer(host.Window(), 0x900), 0);
    EXPECT_TRUE(test::WaitForStatus("CDDB Ver\r\nConnecting...Connection failed! (Error code: 0x00000001)\r\n"
                                    "Connection closed! (Error code: 0x00000001)\r\n",
                                    true, 10000))
        << StatusLog();
}

// Twenty requests go to one window and the last to another, so a reply that escapes its
// replacement would arrive at the wrong window. The 20 ms delay keeps replies back while newer
// requests come in.
TEST_F(EndToEnd, RapidReplacementDeliversOnlyTheLastRequest) {
    ScriptedServer server;
    server.ScriptEvery({{.send = kOk + "200 version\r\n", .delayMs = 20, .close = true}});
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    TestHost last;
    for (int i = 0; i < 20; ++i) ASSERT_NE(CDDBVer(host.Window(), 0x901), 0);
    ASSERT_NE(CDDBVer(last.Window(), 0x902), 0);
    Received r{};
    ASSERT_TRUE(last.WaitMessage(r, 10000)) << StatusLog();
    EXPECT_EQ(r.message, 0x902u);
    CDDBFreeVer(reinterpret_cast<char *>(r.wParam));
    // All 21 connections, the replaced ones included, are expected to run to their end. Only after
    // that does an empty queue prove that their replies were dropped.
    ASSERT_TRUE(server.WaitClosed(10000, 21));
    EXPECT_TRUE(host.Drain(200).empty());
}

// The GET runs on the client thread's loop: a name lookup that hangs (on the
// resolver's thread) and a server that takes its time hold back neither a
// newer request nor Close, and what they answer later reaches no window.
TEST_F(EndToEnd, AWaitingGetHoldsBackNeitherANewerRequestNorClose) {
    HangingLookup lookup;
    CDDBSettings("slow.invalid", 80, 0, nullptr, 0, "user", "example.org");
    // This first request stays stuck in the lookup for the rest of the test and is replaced by the
    // one with 0x902.
    ASSERT_NE(CDDBVer(host.Window(), 0x901), 0);
    ASSERT_TRUE(WaitForLog("Receiving response...\r\n", 3000, true)) << StatusLog();
    ScriptedServer server;
    // Long enough for a slow window (under Wine, on a loaded machine) to
    // take the Close first; the transport itself runs on to its end.
    server.Script({{.send = kOk + "200 late\r\n", .delayMs = 4000, .close = true}});
    // Scripts are used in the order of the connections: the first connection gets the late reply,
    // the second this quick one.
    server.Script({{.send = kOk + "200 quick\r\n", .close = true}});
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "example.org");
    // Closed while its server waits: the reply that comes reaches no window.
    TestHost next;
    ASSERT_NE(CDDBVer(next.Window(), 0x902), 0);
    ASSERT_TRUE(server.WaitRequest(3000));
    // Close is the window's: once it shows this request.
    ASSERT_TRUE(WaitForLog("CDDB Ver\r\nConnecting...Connected.\r\nWaiting for the response...\r\n"
                           "Receiving response...\r\n", 3000, true)) << StatusLog();
    CDDBCloseStatusWindow();
    // The limit has to exceed the 4000 ms delay of the late reply. Draining before the transfer
    // has ended would show nothing.
    ASSERT_TRUE(server.WaitClosed(8000));
    EXPECT_TRUE(next.Drain(200).empty());
    // The next request is served at once, the lookup still hanging.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(CDDBVer(next.Window(), 0x903), 0);
    Received r{};
    ASSERT_TRUE(next.WaitMessage(r, 3000)) << StatusLog();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r.message, 0x903u);
    // The text tells which script was served: "late" here would mean that the closed request's
    // reply had been delivered to the new one.
    EXPECT_STREQ(reinterpret_cast<char *>(r.wParam), "quick\r\n");
    CDDBFreeVer(reinterpret_cast<char *>(r.wParam));
    EXPECT_TRUE(host.Drain(50).empty());
    lookup.Release();
    // The first request ends now, before the next test's requests.
    EXPECT_TRUE(WaitForLog("Connection closed! (Error code: 0x00000002)\r\n", 3000, true)) << StatusLog();
}

} // namespace
} // namespace cddb
