// The server under pressure: the fair share of the lane of inexact
// queries, the idlest session making room when every connection is taken,
// and a descriptor limit below the connection cap.
#include "harness.h"
#include "inexact_lane.h"

#include <gtest/gtest.h>

#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cddb::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

TEST(ServerInexactLane, EachAddressGetsItsShareWithRoomForANewcomer) {
    FairShare share(12);
    // Alone, an address takes half: the rest waits for others.
    int a = 0;
    while (share.Enter("a")) ++a;
    EXPECT_EQ(a, 6);
    // A second gets a third of the lane, a third a quarter...
    int b = 0;
    while (share.Enter("b")) ++b;
    EXPECT_EQ(b, 4);
    int c = 0;
    while (share.Enter("c")) ++c;
    EXPECT_EQ(c, 2); // the lane is full: 6 + 4 + 2
    EXPECT_FALSE(share.Enter("d"));
    // ...and what one gives back is there for another.
    share.Leave("a");
    EXPECT_TRUE(share.Enter("d"));
    EXPECT_FALSE(share.Enter("a"));
    for (int i = 0; i < 5; ++i) share.Leave("a");
    share.Leave("a"); // more than it holds: ignored
    int d = 1;
    while (share.Enter("d")) ++d;
    EXPECT_EQ(d, 3); // 12 / (2 others + 2)
}

// Opens a line protocol session from source and reads its banner.
int Session(int port, const char *source) {
    const int fd = test::ConnectLoopback(port, source);
    if (fd >= 0 && !test::ReadReply(fd, 2s).starts_with("20")) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(ServerIdle, WhenFullTheIdlestSessionMakesRoomButNeverOneThatSendsCommands) {
    ServerLimits limits;
    limits.maxConnections = 3;
    limits.idleGrace = 300ms;
    test::ScratchDb scratch;
    test::LocalServer server(scratch.Path(), limits);
    Fds held;
    const int idle = Session(server.CddbpPort(), "127.0.0.2");
    ASSERT_GE(idle, 0);
    held.fds.push_back(idle);
    const int active = Session(server.CddbpPort(), "127.0.0.3");
    ASSERT_GE(active, 0);
    held.fds.push_back(active);
    const auto command = [&](int fd) {
        const std::string ver = "ver\r\n";
        return ::send(fd, ver.data(), ver.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ver.size()) &&
               test::ReadReply(fd, 2s).starts_with("200 ");
    };
    // The active one keeps sending while the idle one sits past the grace.
    const int other = Session(server.CddbpPort(), "127.0.0.4");
    ASSERT_GE(other, 0);
    held.fds.push_back(other);
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(command(active));
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(command(other));
    // Full: the newcomer is let in, and the idlest (idle, not other, which
    // sent a command later) is closed.
    const int newcomer = Session(server.CddbpPort(), "127.0.0.5");
    EXPECT_GE(newcomer, 0);
    held.fds.push_back(newcomer);
    EXPECT_TRUE(test::ClosedWithin(idle, 2s));
    // other, then newcomer, fall idle while active keeps sending: other,
    // idle longer, goes for the next one.
    // The server marks a session idle once its reply is written, on the
    // session's own loop: a pause keeps the order clear on a loaded machine.
    EXPECT_TRUE(command(other));
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(command(newcomer));
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(command(active));
        std::this_thread::sleep_for(30ms);
    }
    const int second = Session(server.CddbpPort(), "127.0.0.6");
    EXPECT_GE(second, 0);
    held.fds.push_back(second);
    EXPECT_TRUE(test::ClosedWithin(other, 2s));
    EXPECT_TRUE(command(newcomer));
    // Every session is busy or fresh: a refusal, at once.
    EXPECT_TRUE(command(active));
    const int third = test::ConnectLoopback(server.CddbpPort(), "127.0.0.7");
    held.fds.push_back(third);
    EXPECT_TRUE(test::ReadReply(third, 2s).starts_with("433 "));
    EXPECT_TRUE(command(active));
}

// With fewer descriptors than --max-connections: the cap follows the limit,
// a connection over it is refused at once rather than left in the backlog,
// and a stored record is never reported absent.
TEST(ServerDescriptors, BelowTheCapTheLimitSetsIt) {
    test::ScratchDb scratch;
    test::ScratchDb work(test::ScratchDb::kEmpty);
    test::ServerProcess::Extra extra;
    extra.openFiles = 256;
    extra.args = {"--workers", "2"};
    extra.stderrPath = work.Path() / "err.txt";
    test::ServerProcess server(scratch.Path(), 0, 0, extra);
    ASSERT_GT(server.Port(), 0);
    std::string text;
    for (const auto until = Clock::now() + 5s; text.find("connections at once") == std::string::npos && Clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
        std::ifstream log(extra.stderrPath);
        text.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    }
    const std::size_t at = text.find("descriptor limit 256: at most ");
    ASSERT_NE(at, std::string::npos) << text;
    const int cap = std::atoi(text.c_str() + at + 30);
    EXPECT_GT(cap, 16);
    EXPECT_LT(cap, 256);

    Fds held;
    const char *sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (int i = 0; i < cap + 40; ++i) held.fds.push_back(test::ConnectLoopback(server.Port(), sources[i % 3]));
    // Those over the cap hear so at once and are closed (a slow run may see
    // held ones closed instead, idle past the grace to make room).
    std::size_t refused = 0, ended = 0;
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until && refused + ended < 40) {
        refused = ended = 0;
        for (int fd : held.fds) {
            char b[16] = {};
            const ssize_t n = ::recv(fd, b, sizeof b - 1, MSG_DONTWAIT | MSG_PEEK);
            if (n > 0) {
                EXPECT_TRUE(std::string_view(b).starts_with("HTTP/1.1 503 ")) << b;
            }
            refused += n > 0;
            ended += n == 0;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(refused + ended, 40u);
    EXPECT_LE(refused, 45u);
    // A read while every connection is taken: refused as busy, never "no such entry".
    const test::HttpReply read = test::CgiGet(server.Port(), "cddb+read+rock+8a09eb0a", 6);
    EXPECT_TRUE(read.status == 503 || read.body.starts_with("210 ")) << read.head << read.body;
}

} // namespace
} // namespace cddb::server
