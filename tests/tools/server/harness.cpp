// Scratch folders, the two ways of running the server, and a raw HTTP client.
#include "harness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Tests use this code to set up a database folder, run the server on it and talk to it over
// loopback sockets. The server runs either on a thread of the test process or as a spawned program
// whose first output line tells the ports. Clean-up is left to destructors, which remove the
// folder, stop the thread or end the child. Waits in the reading helpers share one deadline per
// call, so a peer that sends slowly cannot stretch them. Failures mostly show as -1, an empty text
// or an HTTP status of 0, which the tests then check.
extern char **environ;

namespace cddb::server::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Never negative, because poll takes a negative time as "wait for ever". At 0 poll still reports
// data that is already there.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

fs::path SampleDb() { return CDDB_SAMPLE_DB; }

ScratchDb::ScratchDb(Contents contents) {
    std::string pattern = (fs::temp_directory_path() / "cddb-server-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so the path may be taken only
    // after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // The target exists already, so the sample's contents land directly in it, not in a subfolder.
    if (contents == kSample) fs::copy(SampleDb(), path_, fs::copy_options::recursive);
}

ScratchDb::~ScratchDb() {
    std::error_code ec;
    // The error code overload is used because an exception leaving a destructor would end the test
    // program.
    fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchDb::Files(std::string_view category) const {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing category folder sets ec and gives an empty list, the same as an empty folder.
    for (fs::directory_iterator it(path_ / category, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string ScratchDb::FileText(std::string_view category, std::string_view name) const {
    // A file that cannot be opened reads as "", so this does not tell a missing file from an empty
    // one.
    std::ifstream in(path_ / category / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

LocalServer::LocalServer(const fs::path &db, ServerLimits limits) : db_(db), net_(db_, limits) {
    // Port 0 lets the system pick a free port, and the bind call returns the one chosen.
    port_ = net_.BindHttp("127.0.0.1", 0);
    cddbpPort_ = net_.BindCddbp("127.0.0.1", 0);
    // The thread starts only when both ports are bound, so the ports are known once the
    // constructor returns. It uses this object, which therefore has to outlive it.
    if (port_ > 0 && cddbpPort_ > 0) thread_ = std::thread([this] { net_.Serve(); });
}

// The thread must be joined before the members go, since destroying a joinable std::thread ends
// the process.
LocalServer::~LocalServer() { StopAndJoin(); }

std::chrono::milliseconds LocalServer::StopAndJoin() {
    const auto start = Clock::now();
    net_.Stop();
    // The check lets a test call this itself and the destructor call it again, and covers a server
    // whose thread never started.
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

ServerProcess::ServerProcess(const fs::path &db, int port, int cddbpPort, const Extra &extra) {
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. The copy made on descriptor
    // 1 does not inherit the flag, so standard output stays open there.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    if (!extra.stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, extra.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The sockets go to descriptors 3, 4 and so on, where a program started with LISTEN_FDS looks
    // for them.
    for (std::size_t i = 0; i < extra.listenFds.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, extra.listenFds[i], 3 + static_cast<int>(i));
    std::vector<std::string> args = {CDDB_SERVER_PROGRAM, "--db", db.string(), "--port", std::to_string(port),
                                     "--cddbp-port", std::to_string(cddbpPort)};
    args.insert(args.end(), extra.args.begin(), extra.args.end());
    // The machine's own settings file must not change what a test sees.
    if (std::find(extra.args.begin(), extra.args.end(), "--config") == extra.args.end())
        args.insert(args.end(), {"--config", "/dev/null"});
    std::string program = CDDB_SERVER_PROGRAM;
    if (extra.openFiles) {
        program = "/bin/sh";
        // The shell lowers its own limit and then becomes the server. The server's name, first in
        // args until now, turns into $0 and its options into $@. Because exec keeps the process
        // id, pid_ names the server and signals reach it directly.
        args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n " + std::to_string(*extra.openFiles) + " && exec \"$0\" \"$@\""});
    } else if (!extra.listenFds.empty()) {
        // The variables name the process that gets the sockets: the shell's
        // own, which exec hands on to the server.
        program = "/bin/sh";
        args.insert(args.begin(), {"/bin/sh", "-c",
                                   "LISTEN_FDS=" + std::to_string(extra.listenFds.size()) +
                                       " LISTEN_PID=$$ exec \"$0\" \"$@\""});
    }
    std::vector<char *> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent has closed its write end by now. Otherwise a server that dies early would never
    // show as end of file, and the loop below would wait out its ten seconds.
    out_ = pipeFds[0];
    if (rc != 0) {
        // After a failed spawn the id is not to be relied on. With -1 the destructor sends no
        // signal, but still closes the pipe.
        pid_ = -1;
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The line may arrive in pieces, so reading goes on until a line feed, the end of the output
    // or the deadline.
    while (line_.find('\n') == std::string::npos) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, MsLeft(deadline)) <= 0) break;
        char buf[256];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) break;
        line_.append(buf, static_cast<std::size_t>(n));
    }
    // Output after the first line is dropped. Without a line feed the partial text stays, so
    // FirstLine can show what came.
    if (const auto lf = line_.find('\n'); lf != std::string::npos) line_.resize(lf);
    const std::string prefix = "listening on http://127.0.0.1:";
    if (line_.starts_with(prefix)) port_ = std::atoi(line_.c_str() + prefix.size());
    if (const auto at = line_.find(" cddbp://127.0.0.1:"); at != std::string::npos)
        cddbpPort_ = std::atoi(line_.c_str() + at + std::strlen(" cddbp://127.0.0.1:"));
}

ServerProcess::~ServerProcess() {
    // A result of -1 means either that a signal ended the server or that it still runs. Only in
    // the second case is pid_ still set, and only then is the kill needed.
    if (pid_ > 0 && SignalAndWait(SIGTERM, std::chrono::seconds(5)) == -1 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The read end stays open for the object's whole life, so later output of the server does not
    // hit a broken pipe.
    if (out_ >= 0) ::close(out_);
}

int ServerProcess::SignalAndWait(int signal, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG makes this a poll, repeated every 5 milliseconds. It comes before the deadline
        // check, so even a timeout of 0 looks once.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A reaped id may be given to another process, so it is forgotten at once. Later calls
            // return -1 without sending anything.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ConnectLoopback(int port, const char *source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source) {
        // The port stays 0, so the system picks one and only the source address is fixed. A test
        // can thus appear as several clients, such as 127.0.0.2.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The caller owns the returned descriptor and has to close it.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
}

std::string ReadReply(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string text;
    const auto complete = [&] {
        const std::size_t eol = text.find("\r\n");
        if (eol == std::string::npos) return false;
        // The second digit of the code tells whether a list follows: 210 does, 200 does not. The
        // length check keeps the index inside the first line.
        const bool list = eol >= 3 && text[1] == '1';
        // An empty list passes too, as the line end of the status line serves as the one before
        // the dot.
        return !list || text.ends_with("\r\n.\r\n");
    };
    while (!complete()) {
        pollfd p{fd, POLLIN, 0};
        // On a time-out the partial text is returned, so a test sees how far the reply got.
        if (::poll(&p, 1, MsLeft(deadline)) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A reset counts as closed just like an orderly end.
        if (n <= 0) return true;
    }
}

HttpReply RawExchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
    HttpReply reply;
    const int fd = ConnectLoopback(port);
    if (fd < 0) return reply;
    const auto deadline = Clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error result. Without it
        // SIGPIPE would end the test program.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break; // the server may refuse before it has read everything
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, MsLeft(deadline)) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Both an orderly end and a reset count as closed. After a time-out the flag stays false,
        // though bytes read so far are still split below.
        if (n <= 0) {
            reply.closed = true;
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t end = raw.find("\r\n\r\n");
    // Without an empty line everything received goes into head and body stays empty.
    reply.head = raw.substr(0, end);
    if (end != std::string::npos) reply.body = raw.substr(end + 4);
    // The code starts at index 9, after "HTTP/1.1 " or "HTTP/1.0 ".
    if (raw.starts_with("HTTP/1.")) reply.status = std::atoi(raw.c_str() + 9);
    return reply;
}

HttpReply CgiGet(int port, std::string_view cmd, int proto) {
    // cmd goes into the address unchanged, so its words must already be joined with "+".
    std::string request = "GET /~cddb/cddb.cgi?cmd=" + std::string(cmd) +
                          "&hello=tester+example.org+Quillfen+5.0.2.1&proto=" + std::to_string(proto) +
                          " HTTP/1.0\r\nHost:127.0.0.1\r\n\r\n";
    return RawExchange(port, request);
}

std::string HeaderOf(const HttpReply &reply, std::string_view name) {
    std::istringstream lines(reply.head);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        // Comparing lengths first rules out names that merely begin alike, and skips lines without
        // a colon, such as the status line.
        if (colon == std::string::npos || colon != name.size()) continue;
        bool same = true;
        // Header names are compared without regard to case, and the first match wins.
        for (std::size_t i = 0; i < colon && same; ++i) same = std::tolower(line[i]) == std::tolower(name[i]);
        if (!same) continue;
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
    }
    return {};
}

} // namespace cddb::server::test
