// CTcpConnection against the scripted loopback server: the rings, line
// reading, states and their failures.
#include "http/host_resolver.h"
#include "http/limits.h"
#include "http/tcp_connection.h"
#include "platform/net.h"

#include "http_test_util.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace cddb {
namespace {

using test::PollUntil;
using test::ScriptedServer;

// Steps (sleeping on the socket in between) until done() holds.
bool StepUntil(CTcpConnection &c, const std::function<bool()> &done, int timeoutMs = 5000) {
    return PollUntil(done, timeoutMs, [&] {
        c.Step();
        c.Wait(20);
    });
}

// Takes what the ring holds at this moment; it does not step the connection, so later bytes are
// not waited for.
std::string ReadAll(CTcpConnection &c) {
    std::string s(static_cast<std::size_t>(c.GetReceived()), '\0');
    s.resize(static_cast<std::size_t>(c.Read(s.data(), c.GetReceived())));
    return s;
}

// A connection that has received everything the server sent and seen it close.
void ReceiveAllOf(CTcpConnection &c, ScriptedServer &server, std::string bytes) {
    // The receive ring needs room to spare for the bytes, because a full ring delays the close
    // this waits for. A failed ASSERT here returns from the helper only, and the calling test goes
    // on.
    server.Script({{.send = std::move(bytes)}}, false);
    c.Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(StepUntil(c, [&] { return c.GetState() == TcpState::Closed; }));
}

// Queueing is all or nothing and works before Connect. Of 8 bytes, 9 are refused and leave 8 free;
// 5 fit; 4 more are refused with 3 free; 3 fill the ring exactly. Zero bytes succeed even then.
TEST(TcpConnection, EnqueueRefusesMoreThanTheFreeRoom) {
    CTcpConnection c(nullptr, 8, 16);
    EXPECT_EQ(c.Enqueue("123456789", 9), -1);
    EXPECT_EQ(c.GetSendFree(), 8);
    EXPECT_EQ(c.Enqueue("12345", 5), 0);
    EXPECT_EQ(c.Enqueue("abcd", 4), -1);
    EXPECT_EQ(c.GetSendPending(), 5);
    EXPECT_EQ(c.EnqueueText("abc"), 0);
    EXPECT_EQ(c.GetSendFree(), 0);
    EXPECT_EQ(c.Enqueue("", 0), 0);
}

TEST(TcpConnection, QueueWrappingPastTheRingEndIsSentInOrder) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.idleMs = test::kForever}}, false);
    CTcpConnection c(nullptr, 8, 64);
    c.Connect("127.0.0.1", server.Port());
    ASSERT_EQ(c.EnqueueText("abcde"), 0);
    // The ring must drain first, so that the next write starts at position 5 and has to wrap.
    ASSERT_TRUE(StepUntil(c, [&] { return c.GetSendPending() == 0; }));
    ASSERT_EQ(c.EnqueueText("fghij"), 0); // 3 bytes up to the end, 2 from the start
    ASSERT_TRUE(StepUntil(c, [&] { return c.GetSendPending() == 0; }));
    // An empty send queue shows that the socket took the bytes, not that the server has read them,
    // hence the poll for all ten.
    ASSERT_TRUE(PollUntil([&] { return server.Requests().at(0).raw.size() >= 10; }));
    EXPECT_EQ(server.Requests()[0].raw, "abcdefghij");
}

TEST(TcpConnection, ReceivedBytesWrappingPastTheRingEndReadInOrder) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.send = "abcdef", .idleMs = 100}, {.send = "ghijkl"}}, false);
    CTcpConnection c(nullptr, 16, 8);
    c.Connect("127.0.0.1", server.Port());
    // The pause in the script lets the first six bytes be seen alone. Reading four then leaves two
    // in the ring, and the next six fill it to exactly 8.
    ASSERT_TRUE(StepUntil(c, [&] { return c.GetReceived() == 6; }));
    char four[4];
    ASSERT_EQ(c.Read(four, 4), 4);
    EXPECT_EQ(std::string(four, 4), "abcd");
    // "ef" at 4-5, then "gh" up to the end and "ijkl" from the start.
    ASSERT_TRUE(StepUntil(c, [&] { return c.GetReceived() == 8; }));
    char all[8];
    // With a null buffer Peek just gives the count. The request for 100 is cut to the 8 bytes
    // held, and nothing is removed.
    EXPECT_EQ(c.Peek(nullptr, 100), 8);
    ASSERT_EQ(c.Peek(all, 100), 8);
    EXPECT_EQ(std::string(all, 8), "efghijkl");
    EXPECT_EQ(c.PeekByte(0, false), 'e');
    EXPECT_EQ(c.PeekByte(7, false), 'l');
    EXPECT_EQ(c.PeekByte(8, false), -1);
    EXPECT_EQ(c.PeekByte(-1, false), -1);
    // The second argument removes the byte as well, so the count drops from 8 to 7.
    EXPECT_EQ(c.PeekByte(0, true), 'e');
    EXPECT_EQ(c.GetReceived(), 7);
    EXPECT_EQ(ReadAll(c), "fghijkl");
    // The ring had been full: the close comes once there is room again.
    ASSERT_TRUE(StepUntil(c, [&] { return c.GetState() == TcpState::Closed; }));
}

struct LineCase {
    const char *name;
    std::string bytes;
    // Expected from HasLine before any read. It can differ from the number of lines ReadLine ends:
    // CR LF CR LF counts 1 here but gives two results of 0.
    int hasLine;
    // Includes the terminating null: with 4, "abcdefgh" comes as "abc", "def" and "gh".
    int32_t capacity;
    // Result 0 means a line end was reached and consumed; 1 means the text stopped at the buffer's
    // capacity or at the end of the data, so an empty ring gives 1 and "".
    std::vector<std::pair<int, std::string>> lines; // ReadLine results in order
};

TEST(TcpConnection, ReadLineEndsLinesAtEachKindOfLineEnd) {
    test::SeamGuard guard;
    const std::string longLine(5000, 'a');
    // In the byte 255 case the byte as a signed char equals -1, the value PeekByte gives for no
    // byte; it must still be read as text. In the full buffer case the line end behind "abc"
    // belongs to that line, so no empty line follows.
    const LineCase cases[] = {
        {"CR LF", "a\r\nb\r\n", 2, 16, {{0, "a"}, {0, "b"}, {1, ""}}},
        {"LF CR", "a\n\rb\n\r", 2, 16, {{0, "a"}, {0, "b"}, {1, ""}}},
        {"lone CR", "a\rb\rc", 2, 16, {{0, "a"}, {0, "b"}, {1, "c"}}},
        {"lone LF", "a\nb\n", 2, 16, {{0, "a"}, {0, "b"}}},
        {"CR CR is two lines", "a\r\rb\n", 3, 16, {{0, "a"}, {0, ""}, {0, "b"}}},
        {"CR LF CR LF", "a\r\n\r\nb", 1, 16, {{0, "a"}, {0, ""}, {1, "b"}}},
        {"byte 255", "x\xffy\xff\n", 1, 16, {{0, "x\xffy\xff"}}},
        {"capacity cut", "abcdefgh\n", 1, 4, {{1, "abc"}, {1, "def"}, {0, "gh"}}},
        {"line end right after a full buffer", "abc\r\nd\n", 2, 4, {{0, "abc"}, {0, "d"}}},
        {"4095 of a longer line", longLine + "\r\n", 1, 4096,
         {{1, longLine.substr(0, 4095)}, {0, longLine.substr(4095)}}},
        {"no line end", "abc", 0, 16, {{1, "abc"}, {1, ""}}},
    };
    for (const LineCase &lc : cases) {
        SCOPED_TRACE(lc.name);
        ScriptedServer server;
        // 8192 bytes hold the longest case, 5000 characters and CR LF, with room left for the
        // close to be noticed.
        CTcpConnection c(nullptr, 16, 8192);
        ReceiveAllOf(c, server, lc.bytes);
        EXPECT_EQ(c.HasLine(), lc.hasLine);
        EXPECT_EQ(c.HasLineEnd(), lc.hasLine > 0);
        // Filled with '#', so the text compared, and its terminator, must have been written by
        // ReadLine.
        std::vector<char> buffer(static_cast<std::size_t>(lc.capacity), '#');
        for (const auto &[result, text] : lc.lines) {
            EXPECT_EQ(c.ReadLine(buffer.data(), lc.capacity), result);
            EXPECT_EQ(std::string(buffer.data()), text);
        }
    }
}

// A pair split between two reads ends one line, as it does read whole.
TEST(TcpConnection, LineEndPairSplitAcrossReadsEndsOneLine) {
    test::SeamGuard guard;
    for (const char *first : {"a\r", "a\n"}) {
        SCOPED_TRACE(first);
        const std::string second = first[1] == '\r' ? "\nb\n" : "\rb\n";
        ScriptedServer server;
        server.Script({{.send = first, .idleMs = 150}, {.send = second}}, false);
        CTcpConnection c(nullptr, 16, 64);
        c.Connect("127.0.0.1", server.Port());
        char line[16];
        // Stops while just the first half of the pair is there. ReadLine must end the line without
        // waiting for the other half.
        ASSERT_TRUE(StepUntil(c, [&] { return c.GetReceived() == 2; }));
        EXPECT_EQ(c.ReadLine(line, sizeof line), 0);
        EXPECT_STREQ(line, "a");
        ASSERT_TRUE(StepUntil(c, [&] { return c.GetState() == TcpState::Closed; }));
        // The late second half belongs to the line already read and must be dropped, or this would
        // begin with an empty line.
        EXPECT_EQ(ReadAll(c), "b\n");
    }
}

// Closed describes the socket; the ring keeps its bytes until they are read.
TEST(TcpConnection, BytesStayReadableAfterThePeerClosed) {
    test::SeamGuard guard;
    ScriptedServer server;
    CTcpConnection c(nullptr, 16, 64);
    ReceiveAllOf(c, server, "hello");
    EXPECT_EQ(c.GetState(), TcpState::Closed);
    EXPECT_EQ(ReadAll(c), "hello");
    c.Step(); // a closed connection stays so
    EXPECT_EQ(c.GetState(), TcpState::Closed);
}

TEST(TcpConnection, DottedAddressConnectsWithoutAResolver) {
    test::SeamGuard guard;
    ScriptedServer server;
    CTcpConnection c(nullptr, 16, 64);
    c.Connect("127.0.0.1", server.Port());
    // Connect leaves even a dotted address in Resolving; the first Step moves it on.
    EXPECT_EQ(c.GetState(), TcpState::Resolving);
    c.Step();
    // A loopback connect may finish at once or stay in progress, so both states are right here.
    EXPECT_TRUE(c.GetState() == TcpState::Connecting || c.GetState() == TcpState::Connected);
    ASSERT_TRUE(StepUntil(c, [&] { return c.GetState() == TcpState::Connected; }));
    EXPECT_EQ(net::CallCount(net::Call::Lookup), 0u);
}

struct FailCase {
    const char *name;
    // Starts the connection, injecting the case's fault just before where it needs one.
    std::function<void(CTcpConnection &)> connect;
    const char *error;
};

TEST(TcpConnection, FailuresEndInTheFailedStateWithTheirError) {
    test::SeamGuard guard;
    // The default table knows just localhost, so nohost.invalid fails without asking the network.
    test::FakeLookup lookup;
    const FailCase cases[] = {
        {"socket cannot be created",
         [](CTcpConnection &c) {
             net::FailCall(net::Call::Socket, 1, EMFILE);
             c.Connect("127.0.0.1", 80);
         },
         "creating socket"},
        {"empty host name", [](CTcpConnection &c) { c.Connect("", 80); }, "empty hostname"},
        {"unresolvable name", [](CTcpConnection &c) { c.Connect("nohost.invalid", 80); }, "resolving hostname"},
        {"refused", [](CTcpConnection &c) { c.Connect("127.0.0.1", test::UnusedPort()); }, "connecting to host"},
        {"connect fails at once",
         [](CTcpConnection &c) {
             net::FailCall(net::Call::Connect, 1, ENETUNREACH);
             c.Connect("127.0.0.1", 80);
         },
         "connecting to host"},
    };
    for (const FailCase &fc : cases) {
        SCOPED_TRACE(fc.name);
        CTcpConnection c(kOwnResolver, 16, 64);
        fc.connect(c);
        // The state is tested before the first step, so a failure inside Connect and one found
        // later both pass.
        ASSERT_TRUE(StepUntil(c, [&] { return c.GetState() == TcpState::Failed; }));
        EXPECT_STREQ(c.GetError(), fc.error);
    }
    // Without a resolver any name fails at the first step, even localhost, which the fake table
    // could answer.
    CTcpConnection noResolver(nullptr, 16, 64);
    noResolver.Connect("localhost", 80);
    noResolver.Step();
    EXPECT_EQ(noResolver.GetState(), TcpState::Failed);
    EXPECT_STREQ(noResolver.GetError(), "resolving hostname");
}

TEST(TcpConnection, PollFailingWhileConnectingFailsTheConnection) {
    test::SeamGuard guard;
    // Connects nowhere fast: every connect stays in progress.
    net::Hooks hooks;
    hooks.connect = [](net::Socket, const net::Ipv4Address &, net::SysError *) { return 1; };
    net::SetHooks(hooks);
    CTcpConnection c(nullptr, 16, 64);
    c.Connect("127.0.0.1", 9);
    c.Step();
    ASSERT_EQ(c.GetState(), TcpState::Connecting);
    // Injected once the state is Connecting and followed directly by Step, with no Wait call of
    // the test in between that could meet the fault first.
    net::FailCall(net::Call::Wait, 1, ENOMEM);
    c.Step();
    EXPECT_EQ(c.GetState(), TcpState::Failed);
    EXPECT_STREQ(c.GetError(), "connecting to host (calling poll())");
}

TEST(TcpConnection, LookupThatOutlastsTheConnectLimitFails) {
    test::SeamGuard guard;
    test::FakeLookup lookup;
    lookup.Hold();
    // The connect limit of 200 ms also covers the lookup, which is held for up to 5 s and so
    // cannot finish first.
    SetTimeoutsForTesting(200, 0);
    CTcpConnection c(kOwnResolver, 16, 64);
    c.Connect("slow.invalid", 80);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(StepUntil(c, [&] { return c.GetState() == TcpState::Failed; }, 3000));
    // The clock starts after Connect has begun the limit, so slightly less than 200 ms may be
    // measured.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_STREQ(c.GetError(), "resolving hostname (timed out)");
    // The connection is destroyed before the FakeLookup, whose own release would come too late for
    // that join.
    lookup.Release(); // lets the destructor join the lookup thread
}

// The server answers well after the connection is up, so a wait that returned
// early (a poll slice, a spin) shows as a short sleep even on a loaded machine.
TEST(TcpConnection, WaitSleepsUntilDataArrives) {
    test::SeamGuard guard;
    ScriptedServer server;
    server.Script({{.send = "x", .delayMs = 400}}, false);
    CTcpConnection c(nullptr, 16, 64);
    c.Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(StepUntil(c, [&] { return c.GetState() == TcpState::Connected; }));
    const auto start = std::chrono::steady_clock::now();
    c.Wait(2000);
    const auto slept = std::chrono::steady_clock::now() - start;
    // Part of the server's 400 ms may have passed before the clock starts, so the lower bound is
    // well below it. The upper bound stays under the 2000 ms given to Wait, which shows that the
    // data ended the sleep.
    EXPECT_GE(slept, std::chrono::milliseconds(100));
    EXPECT_LT(slept, std::chrono::milliseconds(1500));
    // Wait leaves the byte in the socket; Step moves it into the ring.
    c.Step();
    EXPECT_EQ(c.GetReceived(), 1);
}

} // namespace
} // namespace cddb
