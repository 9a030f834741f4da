/*
 * Checks how settings turn into requests. DefaultSettings gives a CddbSettings, the setters change
 * it, and CopyRequest makes a CddbRequest that later changes do not reach. Most tests do this on a
 * local CddbSettings; the others use the exported CDDB functions, which write one state shared by
 * the whole process and read back through CopyGlobalRequest. The last two tests change that shared
 * state on one thread while other threads copy it or make requests from it.
 */
#include "api/settings.h"
#include "cddb.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace cddb {
namespace {

TEST(Settings, RequestBeforeAnySettingsCarriesTheDefaults) {
    CddbRequest r = CopyRequest(DefaultSettings());
    EXPECT_EQ(r.serverHost, kDefaultServerHost);
    EXPECT_EQ(r.serverPort, 80);
    EXPECT_EQ(r.cgiPath, "/~cddb/cddb.cgi");
    EXPECT_FALSE(r.useProxy);
    EXPECT_FALSE(r.proxyHost.has_value());
    EXPECT_FALSE(r.authenticate);
    EXPECT_EQ(r.userName, "quillfenuser");
    EXPECT_EQ(r.hostName, kDefaultHostName);
}

// The flag 0x101 has low byte 1 and turns the proxy on; 0x100 is nonzero too, but its low byte is
// 0, so the proxy stays off even with host "p" given. A null proxy host is stored as an empty
// text, unlike the default, which holds no value at all, and so the copy keeps the proxy on.
TEST(Settings, NullStringsBecomeEmptyTextsAndOnlyTheLowByteCounts) {
    CddbSettings s = DefaultSettings();
    SetSettings(s, nullptr, 8080, 0x101, nullptr, 3128, nullptr, nullptr);
    CddbRequest r = CopyRequest(s);
    EXPECT_EQ(r.serverHost, "");
    EXPECT_EQ(r.serverPort, 8080);
    EXPECT_TRUE(r.useProxy);
    ASSERT_TRUE(r.proxyHost.has_value());
    EXPECT_EQ(*r.proxyHost, "");
    EXPECT_EQ(r.proxyPort, 3128);
    EXPECT_EQ(r.userName, "");
    EXPECT_EQ(r.cgiPath, "/~cddb/cddb.cgi"); // not touched by the settings call

    SetSettings(s, "h", 1, 0x100, "p", 2, "u", "n");
    EXPECT_FALSE(CopyRequest(s).useProxy);
}

TEST(Settings, AuthenticationOnAndOff) {
    CddbSettings s = DefaultSettings();
    SetAuthentication(s, 1, "user", "secret");
    CddbRequest on = CopyRequest(s);
    EXPECT_TRUE(on.authenticate);
    // An unset optional compares here as an empty text and fails the check, where dereferencing it
    // would be undefined.
    EXPECT_EQ(on.authUser.value_or(""), "user");
    EXPECT_EQ(on.authPassword.value_or(""), "secret");

    SetAuthentication(s, 0x200, "user", "secret"); // low byte zero: off
    // The name and password passed with the zero flag are dropped, and those stored by the earlier
    // call are gone as well.
    CddbRequest off = CopyRequest(s);
    EXPECT_FALSE(off.authenticate);
    EXPECT_FALSE(off.authUser.has_value());
    EXPECT_FALSE(off.authPassword.has_value());
}

TEST(Settings, UseProxyNeedsAProxyHostAndEachRequestHasItsOwnIdentity) {
    CddbSettings s = DefaultSettings();
    s.useProxy = true; // set without a host: the copy turns it off
    CddbRequest a = CopyRequest(s);
    CddbRequest b = CopyRequest(s);
    EXPECT_FALSE(a.useProxy);
    // Two copies of unchanged settings still differ in id, so the id is made by the copy and is no
    // part of the settings.
    EXPECT_NE(a.id, b.id);
}

TEST(Settings, LaterChangesDoNotReachAnEarlierRequest) {
    CddbSettings s = DefaultSettings();
    SetSettings(s, "first.example", 80, 0, nullptr, 0, "u", "h");
    CddbRequest r = CopyRequest(s);
    SetSettings(s, "second.example", 81, 0, nullptr, 0, "v", "i");
    EXPECT_EQ(r.serverHost, "first.example");
    EXPECT_EQ(r.userName, "u");
}

TEST(Settings, ProtocolLevelOneToSixIsTakenAndCopiedIntoLaterRequests) {
    CddbSettings s = DefaultSettings();
    EXPECT_EQ(CopyRequest(s).protocolLevel, 5);
    for (int32_t level = 1; level <= 6; ++level) {
        EXPECT_TRUE(SetProtocolLevel(s, level));
        EXPECT_EQ(CopyRequest(s).protocolLevel, level);
    }
    CddbRequest made = CopyRequest(s);
    ASSERT_TRUE(SetProtocolLevel(s, 2));
    EXPECT_EQ(made.protocolLevel, 6); // a request keeps the level it was made with
}

TEST(Settings, OtherProtocolLevelsAreRefusedAndChangeNothing) {
    const int32_t before = CopyGlobalRequest().protocolLevel;
    // 256 + 5 has the low byte of a valid level and is still refused: the whole value counts here,
    // unlike in the proxy and authentication flags.
    for (int32_t level : {0, 7, -1, -5, 256 + 5, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(CDDBSetProtocolLevel(level), 0) << level;
        EXPECT_EQ(CopyGlobalRequest().protocolLevel, before) << level;
    }
    EXPECT_NE(CDDBSetProtocolLevel(6), 0);
    EXPECT_EQ(CopyGlobalRequest().protocolLevel, 6);
    EXPECT_EQ(CDDBSetProtocolLevel(0), 0);
    EXPECT_EQ(CopyGlobalRequest().protocolLevel, 6);
    // Leaves the shared state at level 5, the default, for tests that run later in the same
    // process.
    EXPECT_NE(CDDBSetProtocolLevel(5), 0);
    EXPECT_EQ(CopyGlobalRequest().protocolLevel, 5);
}

// The host may change the settings on one thread while requests are made on
// others: each request copies one whole state, never a mix of two.
TEST(Settings, ChangesOnOneThreadAndRequestsOnOthersDoNotMix) {
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            const bool odd = i % 2;
            CDDBSettings(odd ? "odd.example" : "even.example", odd ? 1 : 2, 0, nullptr, 0,
                         odd ? "odd" : "even", "h");
            // These are separate calls, so a copy may rightly pair the new host with the previous
            // name or level. Only host, port and user name are set by one call, and only those are
            // compared below.
            CDDBAuthenticate(1, odd ? "odd" : "even", "secret");
            CDDBSetProtocolLevel(odd ? 3 : 4);
        }
    });
    std::vector<std::thread> requesters;
    std::atomic<int> mixed{0};
    for (int t = 0; t < 3; ++t)
        requesters.emplace_back([&] {
            bool sawOdd = false, sawEven = false;
            // Runs for at least 2000 copies and until both states were seen. The cap of 200000
            // ends the loop even if one state never turns up, for instance when the changer gets
            // no processor time.
            for (int i = 0; i < 200000 && !(sawOdd && sawEven && i >= 2000); ++i) {
                const CddbRequest r = CopyGlobalRequest();
                const bool odd = r.serverHost == "odd.example";
                sawOdd = sawOdd || odd;
                sawEven = sawEven || r.serverHost == "even.example";
                // The default host is allowed because a requester may copy before the changer's
                // first call. Any other text would be a torn or foreign host.
                if (r.serverHost != "odd.example" && r.serverHost != "even.example" && r.serverHost != kDefaultServerHost)
                    ++mixed;
                // With odd.example the port must be 1 and the user "odd"; with even.example they
                // must be 2 and "even". Port 2 beside odd.example, for example, counts as a mix.
                if (r.serverHost != kDefaultServerHost && (r.serverPort != (odd ? 1 : 2) || r.userName != (odd ? "odd" : "even")))
                    ++mixed;
            }
        });
    // The requesters are joined before stop is set, so the changes go on during all of their
    // copies. The changer must be joined before the reset, or it could write its values again
    // afterwards.
    for (std::thread &t : requesters) t.join();
    stop = true;
    changer.join();
    EXPECT_EQ(mixed.load(), 0);
    ResetGlobalSettings();
}

// The same through the exported functions: host threads make requests while
// another changes the settings, against a loopback server. Nothing may race
// (the tsan preset runs this), and the requests reach the server.
TEST(Settings, ExportedSettingsAndRequestsOnSeveralHostThreads) {
    test::ScriptedServer server;
    server.ScriptEvery({{.send = "HTTP/1.0 200 OK\r\n\r\n210 ok\r\n.\r\n", .close = true}});
    // Set before any thread starts, so that even the first request goes to the loopback server;
    // such a request carries the name "user", which the check at the end accepts.
    CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, "user", "host");
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Only the user name alternates. Host and port stay the same, so a request reaches
            // this server whichever state it copied.
            CDDBSettings("127.0.0.1", server.Port(), 0, nullptr, 0, i % 2 ? "odd" : "even", "host");
            CDDBAuthenticate(i % 2, "u", "p");
            CDDBSetProtocolLevel(i % 2 ? 6 : 5);
        }
    });
    constexpr int kPerThread = 20;
    std::vector<std::thread> hosts;
    std::atomic<int> queued{0};
    for (int t = 0; t < 3; ++t)
        hosts.emplace_back([&] {
            // Counts the calls that return nonzero. All 60 must, including those whose request is
            // soon replaced by the next.
            for (int i = 0; i < kPerThread; ++i) queued += CDDBStat(nullptr, 0x500) != 0;
        });
    for (std::thread &t : hosts) t.join();
    stop = true;
    changer.join();
    EXPECT_EQ(queued.load(), 3 * kPerThread);
    // Each request replaces the one before, but a transport once started
    // runs on, so at least the last one reaches the server.
    EXPECT_TRUE(server.WaitRequest(5000));
    for (const test::ScriptedServer::Request &r : server.Requests()) {
        const std::string line = r.Line();
        if (line.empty()) continue; // a connection still sending
        EXPECT_TRUE(line.find("hello=odd+host+") != std::string::npos ||
                    line.find("hello=even+host+") != std::string::npos ||
                    line.find("hello=user+host+") != std::string::npos)
            << line;
    }
    ResetGlobalSettings();
}

} // namespace
} // namespace cddb
