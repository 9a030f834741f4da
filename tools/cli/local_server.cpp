// Child process management for the local server.
#include "local_server.h"

#include "errors.h"
#include "signals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cddb::cli {

namespace {

using namespace std::chrono_literals;

// Finds a server binary and a sample database, runs the server as a child on the loopback address
// and returns the address it prints. Start forks the child and reads both its output pipes until
// the first line arrives, then leaves a thread to drain them. StartOnCopy copies the database to a
// temporary folder first and goes on through Start. Stop takes down whatever has been set up so
// far, so the failure paths after the fork call it before they throw.
bool IsExecutableFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The kernel's link to the running program gives its path. Empty on failure, and callers then skip
// the places beside it.
std::string OwnDirectory() {
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// Remaining time for poll, between 0 and cap: 750 ms left with a 200 ms cap gives 200. Under a
// millisecond left rounds down to 0, which callers take as the deadline passed.
int MillisecondsUntil(Clock::time_point deadline, std::chrono::milliseconds cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, 0ms, cap).count());
}

// Reaps the child if it ends within the bound.
bool WaitForExit(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means no such child is left to wait for, which counts as ended. Checking before
        // the deadline test reaps a child already gone even with no time left.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (pidfd >= 0) ::close(pidfd);
            return true;
        }
        int wait = MillisecondsUntil(deadline, 10s);
        if (wait <= 0) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, wait);
        } else {
            // Kernels without pidfd: short sleeps, bounded by the deadline.
            ::usleep(static_cast<useconds_t>(std::min(wait, 10) * 1000));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return false;
}

// Appends what can be read now; false at end of file.
bool ReadSome(int fd, std::string &into) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // An interrupted or empty read leaves the stream open and the caller polls again; zero bytes
    // or another error ends it.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

std::string Quoted(const std::string &text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t.empty() ? std::string() : ": " + t;
}

// One flag for the process, not for each object: Stop on one LocalServer ends the drain thread of
// another as well. Start clears it before its own thread runs.
std::atomic<bool> g_drainStop{false};

} // namespace

std::optional<ListenAddress> ParseListeningLine(std::string_view line) {
    constexpr std::string_view kPrefix = "listening on http://";
    if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    std::string_view rest = line.substr(kPrefix.size());
    std::size_t end = rest.find_first_of("/\r\n");
    std::string_view authority = rest.substr(0, end);
    // The last colon splits host from port, so "[::1]:8880" gives "[::1]" and 8880.
    std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view port = authority.substr(colon + 1);
    // Five digits at most keep stoi within int; 99999 passes here and fails the range test below.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    return ListenAddress{std::string(authority.substr(0, colon)), number};
}

std::string FindServerBinary() {
    if (const char *env = std::getenv("CDDB_SERVER_BIN"); env && *env) {
        // A value that is set but unusable throws here and does not fall through to the other
        // places; an empty one counts as unset.
        if (!IsExecutableFile(env)) throw Failure(std::string("CDDB_SERVER_BIN: ") + env + " is not an executable file");
        return env;
    }
    // Beside this program first: an installed cddb runs the server installed with it.
    if (std::string own = OwnDirectory(); !own.empty())
        for (const std::string &candidate : {own + "/cddb-server", own + "/../server/cddb-server"})
            if (IsExecutableFile(candidate)) return candidate;
#ifdef CDDB_CLI_SERVER_PATH
    if (IsExecutableFile(CDDB_CLI_SERVER_PATH)) return CDDB_CLI_SERVER_PATH;
#endif
    if (const char *path = std::getenv("PATH")) {
        std::string_view dirs = path;
        while (!dirs.empty()) {
            std::size_t colon = dirs.find(':');
            std::string dir(dirs.substr(0, colon));
            dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
            std::string candidate = (dir.empty() ? "." : dir) + "/cddb-server";
            if (IsExecutableFile(candidate)) return candidate;
        }
    }
    throw Failure("cddb-server not found: build it, put it on PATH or name it in CDDB_SERVER_BIN");
}

std::string FindSampleDatabase() {
#ifdef CDDB_CLI_INSTALLED_SAMPLE_DB
    if (std::string own = OwnDirectory(); !own.empty()) {
        const std::string installed = own + "/" CDDB_CLI_INSTALLED_SAMPLE_DB;
        struct stat st {};
        if (::stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return installed;
    }
#endif
    return CDDB_CLI_SAMPLE_DB;
}

ListenAddress LocalServer::Start(const std::string &binary, const std::string &db, Clock::time_point deadline) {
    int out[2], err[2];
    // Close-on-exec keeps the server from inheriting these pipe ends; the dup2 copies on 1 and 2
    // do not carry the flag and survive.
    if (::pipe2(out, O_CLOEXEC) != 0) throw Failure("cannot start the local server: no pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw Failure("cannot start the local server: no pipe");
    }
    // A private server: the settings of a mirror on this machine are not its own.
    std::vector<std::string> args = {binary, "--config", "/dev/null", "--db", db, "--bind", "127.0.0.1",
                                     "--port", "0", "--cddbp-port", "0"};
    // Built before the fork, as allocating in the child would not be async-signal-safe. The
    // pointers lead into args, which must stay unchanged until execv.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        sigset_t none;
        // The signal mask survives exec, so a SIGTERM blocked here would stay blocked in the
        // server and Stop's request would not get through.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ends the server even when this program is killed outright.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took hold, no death signal will come; the changed parent
        // id shows it.
        if (::getppid() != parent) ::_exit(1);
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(argv[0], argv.data());
        // Descriptor 2 is the error pipe by now, so the parent reads this into said and adds it to
        // its failure message.
        const char message[] = "cannot run the server binary\n";
        ssize_t ignored = ::write(2, message, sizeof message - 1);
        (void)ignored;
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid < 0) {
        Stop();
        throw Failure("cannot start the local server: fork failed");
    }
    pid_ = pid;
    SetChildToStop(pid);

    std::string first, said;
    bool errOpen = true;
    for (;;) {
        if (PendingSignal()) {
            Stop();
            throw Failure("interrupted");
        }
        if (std::size_t nl = first.find('\n'); nl != std::string::npos) {
            if (auto address = ParseListeningLine(first.substr(0, nl))) {
                g_drainStop = false;
                drain_ = std::thread([out = out_, err = err_] {
                    // The server's own output is not ours to show; it must not fill its pipes either.
                    std::string sink;
                    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
                    // The 100 ms poll bound lets the thread see g_drainStop without traffic; a
                    // finished stream gets fd -1, which poll ignores.
                    while (!g_drainStop && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
                        if (::poll(fds, 2, 100) <= 0) continue;
                        for (pollfd &f : fds) {
                            if (f.fd >= 0 && f.revents && !ReadSome(f.fd, sink)) f.fd = -1;
                            sink.clear();
                        }
                    }
                });
                return *address;
            }
            Stop();
            throw Failure("the local server said \"" + first.substr(0, nl) + "\" instead of its address");
        }
        // Waiting at most 200 ms a round lets a pending signal be seen soon, even while the server
        // is silent.
        int wait = MillisecondsUntil(deadline, 200ms);
        if (wait <= 0) {
            Stop();
            throw Failure("the local server did not start in time" + Quoted(said));
        }
        pollfd fds[2] = {{out_, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
        if (::poll(fds, 2, wait) <= 0) continue;
        if (fds[1].revents && !ReadSome(err_, said)) errOpen = false;
        if (fds[0].revents && !ReadSome(out_, first)) {
            // It is ending: take the rest of what it said on its error stream.
            if (WaitForExit(pid_, 1s)) {
                // Already reaped, so the pid must be forgotten: the system may reuse it, and Stop
                // would signal a stranger.
                SetChildToStop(0);
                pid_ = -1;
            }
            pollfd e{err_, POLLIN, 0};
            while (errOpen && ::poll(&e, 1, 200) > 0 && ReadSome(err_, said)) {}
            Stop();
            throw Failure("the local server did not start" + Quoted(said));
        }
    }
}

ListenAddress LocalServer::StartOnCopy(const std::string &binary, const std::string &db, Clock::time_point deadline) {
    namespace fs = std::filesystem;
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cddb-local-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw Failure("cannot copy the sample database: no temporary folder");
    // Recorded before the copying starts, so that Stop removes a half-made copy too.
    copy_ = pattern;
    std::error_code ec;
    fs::copy(db, copy_ + "/db", fs::copy_options::recursive, ec);
    if (ec) {
        Stop();
        throw Failure("cannot copy the sample database " + db + ": " + ec.message());
    }
    return Start(binary, copy_ + "/db", deadline);
}

// The child goes first, so that it is not using the copy when that is removed. The thread is
// joined before the pipes close, or it could read from a descriptor number reused elsewhere. Each
// step checks its own state, so a partial start is handled too.
void LocalServer::Stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!WaitForExit(pid_, 3s)) {
            ::kill(pid_, SIGKILL);
            WaitForExit(pid_, 2s);
        }
        SetChildToStop(0);
        pid_ = -1;
    }
    g_drainStop = true;
    if (drain_.joinable()) drain_.join();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    out_ = err_ = -1;
    if (!copy_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(copy_, ignored);
        copy_.clear();
    }
}

} // namespace cddb::cli
