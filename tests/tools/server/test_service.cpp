// The program as an operator runs it: its access log and counters, a stop
// that lets requests finish, sockets from the service manager that outlive
// a restart, and its usage errors.
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cddb::server::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the real server program and watches it from outside, through loopback sockets, signals,
// exit codes and the files it writes. Log and error output is read back as text, and a missing
// file reads as empty, so a test can poll for a line before the file exists. What the server does
// after a reply or a signal happens in its own time, so the tests poll with a deadline or pause
// briefly before they check. Sockets and temporary files belong to the test that opens them, which
// closes and removes them at its end.
std::string Slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process id keeps test programs that run at the same time from sharing a file.
fs::path TempFile(const std::string &name) {
    return fs::temp_directory_path() / ("cddb-service-" + std::to_string(::getpid()) + "-" + name);
}

// The condition is tried before the clock is read, so it runs at least once and a condition that
// already holds costs no wait.
bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// MSG_NOSIGNAL turns a connection closed by the server into a failed send, where SIGPIPE would end
// the whole test program. A failure here leaves only this helper; the calling test goes on.
void SendAll(int fd, std::string_view text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

TEST(Service, AccessLogCountersAndHealth) {
    ScratchDb db;
    const fs::path log = TempFile("access.log"), rotated = TempFile("access.log.1");
    ServerProcess::Extra extra;
    extra.args = {"--access-log", log.string()};
    ServerProcess server(db.Path(), 0, 0, extra);
    ASSERT_GT(server.Port(), 0);
    EXPECT_EQ(CgiGet(server.Port(), "cddb+read+rock+8a09eb0a").status, 200);
    const int session = ConnectLoopback(server.CddbpPort());
    ASSERT_GE(session, 0);
    // The server speaks first on a CDDBP connection. Its greeting has to be read, or it would be
    // taken for the reply to hello.
    ReadReply(session);
    SendAll(session, "cddb hello john.smith secret.host xcd 1.0\r\n");
    EXPECT_EQ(ReadReply(session).substr(0, 3), "200");
    SendAll(session, "cddb query 8a09eb0a 10 150 18597 33502 56972 71064 91826 108566 131172 145795 165174 2541\r\n");
    ReadReply(session);
    SendAll(session, "quit\r\n");
    // Waits for the answer to quit, which the counters requested next must already include.
    ReadReply(session);
    ::close(session);

    const HttpReply metrics = RawExchange(server.Port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(metrics.status, 200);
    // The code label is the CDDB reply code, so the read counts as 210 although its HTTP status
    // was 200. The first three lines fix the count at exactly 1; the last two check only the name,
    // as their values vary.
    for (const char *line : {"cddb_requests_total{protocol=\"http\",command=\"cddb read\",code=\"210\"} 1\n",
                             "cddb_requests_total{protocol=\"cddbp\",command=\"cddb hello\",code=\"200\"} 1\n",
                             "cddb_requests_total{protocol=\"cddbp\",command=\"quit\",code=\"230\"} 1\n",
                             "cddb_connections_open ", "cddb_records "})
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    EXPECT_EQ(RawExchange(server.Port(), "GET /health HTTP/1.0\r\n\r\n").status, 200);

    // The reply can arrive before its log line is written, so the log is polled until the metrics
    // request shows up.
    ASSERT_TRUE(WaitFor([&] { return Slurp(log).find("/metrics") != std::string::npos; }));
    const std::string text = Slurp(log);
    EXPECT_NE(text.find("\"GET /~cddb/cddb.cgi?cmd=cddb+read+rock+8a09eb0a HTTP/1.0\" 200 "), std::string::npos) << text;
    // The user and host given in hello are logged as dashes, while the client name and version
    // stay.
    EXPECT_NE(text.find("\"CDDBP cddb hello - - xcd 1.0 CDDBP\" - "), std::string::npos) << text;
    EXPECT_NE(text.find("\"CDDBP cddb query 8a09eb0a 10 "), std::string::npos) << text;
    EXPECT_EQ(text.find("john.smith"), std::string::npos) << text;
    EXPECT_EQ(text.find("hello="), std::string::npos) << text;

    // logrotate moves the file and signals: later lines go to a new one.
    fs::rename(log, rotated);
    ASSERT_EQ(server.Signal(SIGUSR1), 0);
    // The signal is handled in the server's own time; a request sent at once might still be logged
    // in the old file.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(CgiGet(server.Port(), "motd").status, 200);
    EXPECT_TRUE(WaitFor([&] { return Slurp(log).find("cmd=motd") != std::string::npos; }));
    EXPECT_EQ(Slurp(rotated).find("cmd=motd"), std::string::npos);
    fs::remove(log);
    fs::remove(rotated);
}

TEST(Service, TermLetsRequestsUnderWayFinish) {
    ScratchDb db;
    const fs::path err = TempFile("drain.err");
    ServerProcess::Extra extra;
    extra.stderrPath = err;
    ServerProcess server(db.Path(), 0, 0, extra);
    ASSERT_GT(server.Port(), 0);
    const int half = ConnectLoopback(server.Port());
    ASSERT_GE(half, 0);
    // The blank line that ends the headers is held back, so the server has begun a request it
    // cannot answer yet.
    SendAll(half, "GET /~cddb/cddb.cgi?cmd=motd&hello=a+b+c+d&proto=6 HTTP/1.0\r\n");
    const int idle = ConnectLoopback(server.CddbpPort());
    ASSERT_GE(idle, 0);
    ReadReply(idle);
    // Gives the server time to read the partial request, so that it counts as under way when the
    // signal comes.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(server.Signal(SIGTERM), 0);
    // An idle session ends, a new connection finds no one listening, and
    // the request under way is answered.
    EXPECT_TRUE(ClosedWithin(idle, 2s));
    // The listening socket closes some time after the signal, so connections are tried until one
    // is refused, and each that still succeeds is closed at once.
    EXPECT_TRUE(WaitFor([&] {
        const int fd = ConnectLoopback(server.Port());
        if (fd >= 0) ::close(fd);
        return fd < 0;
    }));
    // Completes the request held open since before the signal.
    SendAll(half, "\r\n");
    const std::string reply = ReadReply(half);
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
    ::close(half);
    ::close(idle);
    // SIGTERM has been sent already; signal 0 delivers nothing, so this only waits for the exit
    // and its code.
    EXPECT_EQ(server.SignalAndWait(0, 3s), 0);
    const std::string log = Slurp(err);
    EXPECT_NE(log.find("info: SIGTERM: accepting no more connections"), std::string::npos) << log;
    EXPECT_NE(log.find("info: stopped"), std::string::npos) << log;
    fs::remove(err);
}

// Binds to port 0, so the kernel picks a free port, which is read back into port. On failure it
// returns -1 and leaves port alone.
int ListenOn(int &port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The backlog is what later holds the clients that connect while no server is running. A
    // failed socket call is caught here too, as bind then fails.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) return -1;
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

TEST(Service, SocketsFromTheServiceManagerOutliveARestart) {
    ScratchDb db;
    int httpPort = 0, cddbpPort = 0;
    const int http = ListenOn(httpPort), cddbp = ListenOn(cddbpPort);
    ASSERT_GE(http, 0);
    ASSERT_GE(cddbp, 0);
    // Told apart by the CDDBP port, as the unit's sockets are.
    ServerProcess::Extra extra;
    extra.listenFds = {http, cddbp};
    // The HTTP port passed is 1, yet the requests below go to httpPort and succeed, so the socket
    // handed over is what counts. The CDDBP port must be the real one.
    auto first = std::make_unique<ServerProcess>(db.Path(), 1, cddbpPort, extra);
    ASSERT_NE(first->FirstLine().find("cddbp://*:" + std::to_string(cddbpPort)), std::string::npos)
        << first->FirstLine();
    EXPECT_EQ(CgiGet(httpPort, "cddb+lscat").status, 200);
    const int session = ConnectLoopback(cddbpPort);
    // A CDDBP greeting on this port shows that the two sockets were not swapped.
    EXPECT_EQ(ReadReply(session).substr(0, 3), "201");
    ::close(session);
    // The test keeps its own descriptors, so both sockets go on listening after the server has
    // ended.
    EXPECT_EQ(first->SignalAndWait(SIGTERM, 5s), 0);
    first.reset();

    // Clients that come while no server runs wait in the backlog of the
    // sockets the manager keeps, and the next server answers them.
    std::vector<int> waiting;
    for (int i = 0; i < 8; ++i) {
        // The kernel completes the connection by itself, so both connecting and sending succeed
        // with no server running.
        const int fd = ConnectLoopback(httpPort);
        ASSERT_GE(fd, 0);
        SendAll(fd, "GET /~cddb/cddb.cgi?cmd=ver&hello=a+b+c+d&proto=6 HTTP/1.0\r\n\r\n");
        waiting.push_back(fd);
    }
    ServerProcess second(db.Path(), 1, cddbpPort, extra);
    for (int fd : waiting) {
        EXPECT_NE(ReadReply(fd).find("HTTP/1.1 200 OK"), std::string::npos);
        ::close(fd);
    }
    ::close(http);
    ::close(cddbp);
}

// The service manager's word that the server is ready, and that it stops.
TEST(Service, TellsTheServiceManagerWhenReadyAndWhenStopping) {
    ScratchDb db;
    const fs::path path = TempFile("notify");
    // With datagrams each message arrives whole in one recv, so two notices cannot run together.
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Gives the next message, or an empty string after five seconds or an error, so a notice that
    // never comes fails the check and does not hang the test.
    const auto next = [&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return std::string();
        char text[512];
        const ssize_t n = ::recv(listener, text, sizeof text, 0);
        return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    };
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // The variable is set only around this start: the server inherits it, and servers started by
    // later tests do not.
    ServerProcess server(db.Path());
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_GT(server.Port(), 0) << server.FirstLine();
    EXPECT_TRUE(next().starts_with("READY=1\nSTATUS=serving "));
    EXPECT_EQ(server.SignalAndWait(SIGTERM, 5s), 0);
    // The notice was queued on the listener's socket, so it can still be read after the server has
    // exited.
    EXPECT_EQ(next(), "STOPPING=1");
    ::close(listener);
    // Closing a bound Unix socket leaves its file behind.
    fs::remove(path);
}

// Runs the program through the shell with each argument in single quotes, so an argument must not
// contain one. Standard output is dropped and standard error replaces *err. The result is the exit
// code, or -1 if the program did not exit normally.
int RunProgram(const std::vector<std::string> &args, std::string *err) {
    const fs::path out = TempFile("usage.err");
    std::string command = std::string(CDDB_SERVER_PROGRAM);
    for (const std::string &a : args) command += " '" + a + "'";
    const int status = std::system((command + " >/dev/null 2>'" + out.string() + "'").c_str());
    *err = Slurp(out);
    fs::remove(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Service, UsageErrorsExitTwoAndNameTheFileLineAndKey) {
    const fs::path conf = TempFile("bad.conf");
    std::ofstream(conf) << "db = \"" << SampleDb().string() << "\"\nport = 99999\n";
    std::string err;
    EXPECT_EQ(RunProgram({"--config", conf.string()}, &err), 2);
    EXPECT_NE(err.find(conf.string() + ":2: port: "), std::string::npos) << err;
    EXPECT_EQ(RunProgram({"--db", SampleDb().string(), "--no-such-option"}, &err), 2);
    // A configuration file that was named but does not exist is an error, even though --db alone
    // would be enough.
    EXPECT_EQ(RunProgram({"--config", TempFile("absent.conf").string(), "--db", SampleDb().string()}, &err), 2);
    EXPECT_EQ(RunProgram({"--help"}, &err), 0);
    // The packaged file names a folder the service makes when it starts.
    EXPECT_EQ(RunProgram({"--config", conf.string(), "--version"}, &err), 0) << err;
    fs::remove(conf);
}

} // namespace
} // namespace cddb::server::test
