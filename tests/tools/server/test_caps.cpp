// Deadlines and caps on loopback: idle and slow clients are dropped on time
// while others are served, and load over a cap is shed with a fast refusal.
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cddb::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *kLanternQuery =
    "cddb+query+8a09eb0a+10+150+18597+33502+56972+71064+91826+108566+131172+145795+165174+2541";

struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// Waits, bounded, until the server holds n connections.
bool Holds(const test::LocalServer &server, std::size_t n) {
    const auto until = Clock::now() + 2s;
    while (server.OpenConnections() != n && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return server.OpenConnections() == n;
}

bool Answered(int port) {
    return test::CgiGet(port, kLanternQuery).body.starts_with("200 rock 8a09eb0a");
}

TEST(ServerDeadlines, IdleAndSlowConnectionsAreDroppedWhileOthersAreServed) {
    ServerLimits limits;
    limits.headerTimeout = 600ms;
    limits.idleTimeout = 400ms;
    limits.requestTimeout = 2000ms;
    limits.cddbpIdleTimeout = 600ms;
    limits.workers = 2;
    test::ScratchDb scratch;
    test::LocalServer server(scratch.Path(), limits);

    Fds idle, slow;
    for (int i = 0; i < 100; ++i) idle.fds.push_back(test::ConnectLoopback(server.Port()));
    for (int i = 0; i < 20; ++i) idle.fds.push_back(test::ConnectLoopback(server.CddbpPort()));
    for (int i = 0; i < 20; ++i) slow.fds.push_back(test::ConnectLoopback(server.Port()));
    for (int fd : idle.fds) ASSERT_GE(fd, 0);
    for (int fd : slow.fds) ASSERT_GE(fd, 0);

    // The slow ones send a byte every 100 ms, never pausing long enough for
    // the pause limit; everyone else is served meanwhile, and promptly.
    const std::string request = "GET /~cddb/cddb.cgi?cmd=ver&hello=a+b+c+d&proto=5 HTTP/1.0\r\n\r\n";
    const auto start = Clock::now();
    int served = 0;
    Clock::duration slowest{};
    for (std::size_t sent = 0; Clock::now() - start < 1000ms; ++sent) {
        for (int fd : slow.fds) ::send(fd, request.data() + sent % 8, 1, MSG_NOSIGNAL);
        const auto asked = Clock::now();
        served += Answered(server.Port());
        slowest = std::max(slowest, Clock::now() - asked);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(served, 5);
    EXPECT_LT(slowest, 500ms);

    // By the header deadline all of them have had their refusal and are closed.
    for (int fd : slow.fds) {
        const std::string got = test::ReadReply(fd, 2s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
    }
    for (int fd : idle.fds) EXPECT_TRUE(test::ClosedWithin(fd, 2s));
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(Holds(server, 0));
    EXPECT_TRUE(Answered(server.Port()));
}

TEST(ServerCaps, LoadOverTheCapsIsShedAtOnce) {
    ServerLimits limits;
    limits.maxConnections = 6;
    limits.maxPerAddress = 4;
    limits.idleGrace = std::chrono::hours(1); // no held connection makes room
    test::ScratchDb scratch;
    test::LocalServer server(scratch.Path(), limits);

    Fds held;
    for (int i = 0; i < 4; ++i) held.fds.push_back(test::ConnectLoopback(server.Port()));
    ASSERT_TRUE(Holds(server, 4));

    // The fifth from this address is refused at once...
    auto asked = Clock::now();
    const test::HttpReply shed = test::CgiGet(server.Port(), "ver");
    EXPECT_LT(Clock::now() - asked, 1500ms); // well below any time-out, with room for a loaded sanitizer run
    EXPECT_EQ(shed.status, 503) << shed.head;
    EXPECT_EQ(shed.body, "The server is busy: try again in a moment.\r\n");
    EXPECT_EQ(test::HeaderOf(shed, "Retry-After"), "1");
    // Over CDDBP the refusal names the cap per address, not the server's.
    const int fifth = test::ConnectLoopback(server.CddbpPort());
    EXPECT_EQ(test::ReadReply(fifth, 2s),
              "433 No connections allowed: 4 users allowed from one address, 4 currently active from yours\r\n");
    ::close(fifth);

    // ...while another address is still served, up to the cap in all.
    const int other = test::ConnectLoopback(server.CddbpPort(), "127.0.0.2");
    ASSERT_GE(other, 0) << "no 127.0.0.2";
    held.fds.push_back(other);
    EXPECT_TRUE(test::ReadReply(other, 2s).starts_with("201 "));
    held.fds.push_back(test::ConnectLoopback(server.Port(), "127.0.0.3"));
    // The two ports accept independently: count the sixth before the seventh arrives.
    ASSERT_TRUE(Holds(server, 6));
    const int over = test::ConnectLoopback(server.CddbpPort(), "127.0.0.4");
    held.fds.push_back(over);
    EXPECT_EQ(test::ReadReply(over, 2s), "433 No connections allowed: 6 users allowed, 6 currently active\r\n");
    EXPECT_TRUE(test::ClosedWithin(over, 1s));

    // Freed slots serve again.
    for (int &fd : held.fds) {
        ::close(fd);
        fd = -1;
    }
    EXPECT_TRUE(Holds(server, 0));
    EXPECT_TRUE(Answered(server.Port()));
}

} // namespace
} // namespace cddb::server

namespace cddb::server {
namespace {

// A second server must fail to bind a port in use, and no socket can join
// it to take a share of the connections, however it asks.
TEST(ServerPorts, APortInUseFailsAndNoOtherSocketCanShareIt) {
    test::LocalServer server(test::SampleDb());
    Database db(test::SampleDb());
    NetworkServer second(db);
    std::string reason;
    EXPECT_EQ(second.BindHttp("127.0.0.1", server.Port(), &reason), -1);
    EXPECT_NE(reason.find("in use"), std::string::npos) << reason;

    const int intruder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(intruder, 0);
    const int one = 1;
    ::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(intruder, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(intruder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(intruder);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(Answered(server.Port())) << i;
}

} // namespace
} // namespace cddb::server
