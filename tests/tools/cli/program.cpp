// Child process and socket helpers for the program tests.
#include "program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cddb::cli::test {

namespace {

using Clock = std::chrono::steady_clock;

// Runs the program under test as a child process, collects its output, status and run time, and
// supplies loopback peers for it to talk to. StartCddb forks and returns the pipe ends,
// WaitForStderr may read part of the error stream, and Finish reads the rest, reaps the child and
// removes its scratch folder. A pipe gives its bytes once, so what WaitForStderr gathered has to
// be passed on to Finish. The peers bind through LoopbackSocket, which aborts if it gets no port.
int LoopbackSocket(int &port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// False means end of file or a real error. An interrupted read returns true with nothing appended,
// so callers simply try again.
bool ReadInto(int fd, std::string &into) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
}

// Clamped at 0 because poll takes a negative timeout as no limit.
int Remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

Running StartCddb(const std::vector<std::string> &args, const std::map<std::string, std::string> &given) {
    std::map<std::string, std::string> env = given;
    std::string scratch;
    // One missing variable is enough to create the folder; emplace then leaves a value that was
    // given untouched.
    if (!env.count("XDG_CONFIG_HOME") || !env.count("XDG_CACHE_HOME")) {
        char pattern[] = "/tmp/cddb-cli-run-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        scratch = pattern;
        env.emplace("XDG_CONFIG_HOME", scratch + "/config");
        env.emplace("XDG_CACHE_HOME", scratch + "/cache");
    }
    for (const char *name : {"EMAIL", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) env.emplace(name, "");
    int out[2], err[2];
    // Close-on-exec applies to the original descriptors but not to the dup2 copies, so the child
    // keeps the pipes only as its outputs 1 and 2.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> all = {CDDB_CLI_BIN};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer into the strings of all, which must not change until execve. Everything
    // is built before the fork because a peer's thread may be running, and a forked child of a
    // threaded process should not allocate.
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // Dropping the inherited entry keeps a name from appearing twice with two values.
        if (!env.count(name)) envText.push_back(entry);
    }
    for (const auto &[k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (std::string &e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    Running r;
    r.scratch = scratch;
    r.started = Clock::now();
    r.pid = ::fork();
    if (r.pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::setsid(); // no terminal: a password is never asked for
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; left open, they would keep end of file from ever
    // arriving.
    r.outFd = out[0];
    r.errFd = err[0];
    return r;
}

bool WaitForStderr(Running &r, const std::string &text, std::string &err, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (err.find(text) == std::string::npos) {
        pollfd p{r.errFd, POLLIN, 0};
        if (Remaining(deadline) == 0) return false;
        if (::poll(&p, 1, Remaining(deadline)) > 0 && !ReadInto(r.errFd, err)) return err.find(text) != std::string::npos;
    }
    return true;
}

Ran Finish(Running &r, std::string err, std::chrono::milliseconds bound) {
    Ran ran;
    ran.err = std::move(err);
    // The bound counts from the start of the child, so time spent in WaitForStderr is part of it.
    const auto deadline = r.started + bound;
    pollfd fds[2] = {{r.outFd, POLLIN, 0}, {r.errFd, POLLIN, 0}};
    // Both pipes are drained together, or the child could block on a full one. A finished stream
    // gets fd -1, which poll ignores.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (Remaining(deadline) == 0) {
            ::kill(r.pid, SIGKILL);
            ran.killed = true;
            break;
        }
        if (::poll(fds, 2, Remaining(deadline)) <= 0) continue;
        for (int i = 0; i < 2; ++i)
            if (fds[i].fd >= 0 && fds[i].revents && !ReadInto(fds[i].fd, i == 0 ? ran.out : ran.err)) fds[i].fd = -1;
    }
    int status = 0;
    ::waitpid(r.pid, &status, 0);
    ran.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.started);
    // A child ended by SIGTERM, signal 15, gives 143.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(r.outFd);
    ::close(r.errFd);
    if (!r.scratch.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(r.scratch, ec);
    }
    return ran;
}

Ran RunCddb(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
            std::chrono::milliseconds bound) {
    Running r = StartCddb(args, env);
    return Finish(r, {}, bound);
}

RefusingPort::RefusingPort() { fd_ = LoopbackSocket(port_); }
RefusingPort::~RefusingPort() { ::close(fd_); }

// The kernel completes connections into the backlog without an accept, so a client connects and
// then waits for an answer.
SilentPort::SilentPort() {
    fd_ = LoopbackSocket(port_);
    ::listen(fd_, 16);
}
SilentPort::~SilentPort() { ::close(fd_); }

RecordingPeer::RecordingPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = LoopbackSocket(port_);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
        pollfd p{fd_, POLLIN, 0};
        // Waiting in slices of 100 ms lets the destructor's stop_ be noticed soon.
        while (!stop_ && ::poll(&p, 1, 100) <= 0) {}
        if (stop_) return;
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::string got;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // With the blank line found at 100 and a Content-Length of 20, the request is complete at
        // 124 bytes. The length counts only if it stands before the blank line, not in the body.
        auto complete = [&] {
            std::size_t end = got.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            std::size_t length = 0;
            std::size_t at = got.find("Content-Length: ");
            if (at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
            return got.size() >= end + 4 + length;
        };
        pollfd c{conn, POLLIN, 0};
        while (!stop_ && !complete() && Remaining(deadline) > 0)
            if (::poll(&c, 1, 100) > 0 && !ReadInto(conn, got)) break;
        if (::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) {}
        ::shutdown(conn, SHUT_WR);
        // Until the client has read the reply and closed.
        std::string rest;
        // Closing with unread bytes could reset the connection and cost the client its reply.
        while (!stop_ && Remaining(deadline) > 0 && ::poll(&c, 1, 100) >= 0)
            if (c.revents && !ReadInto(conn, rest)) break;
        ::close(conn);
        std::lock_guard<std::mutex> lock(mutex_);
        request_ = got;
        got_ = true;
        done_.notify_all();
    });
}

RecordingPeer::~RecordingPeer() {
    // The thread uses fd_ and the members, so it has to be joined before they go.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::string RecordingPeer::Request(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, bound, [this] { return got_; });
    return request_;
}

// Only a CR directly before LF is dropped: "a\rb\r\n" becomes "a\rb\n". Without lineEnd all
// trailing LFs go, not just one.
std::string Lf(std::string_view text, bool lineEnd) {
    std::string s;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') s += text[i];
    if (!lineEnd)
        while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Signal 0 only tests for existence; any error but ESRCH, such as EPERM, still means a process is
// there. Zero and negative pids would address groups.
bool ProcessAlive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

} // namespace cddb::cli::test
