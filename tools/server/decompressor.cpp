// Finding, starting and reaping the decompressing program.
#include "decompressor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace cddb::server {

namespace {

} // namespace

std::optional<std::string> FindProgram(std::string_view name) {
    const char *path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue;
        std::string full = std::string(dir) + "/" + std::string(name);
        if (::access(full.c_str(), X_OK) == 0) return full;
    }
    return std::nullopt;
}

namespace {

// The programs for each compression, the parallel one first.
std::vector<std::vector<std::string>> Candidates(Compression what, unsigned threads) {
    const std::string n = std::to_string(threads ? threads : 1);
    switch (what) {
    case Compression::Bzip2: return {{"lbzip2", "-d", "-c", "-n", n}, {"bzip2", "-d", "-c"}};
    case Compression::Gzip: return {{"pigz", "-d", "-c"}, {"gzip", "-d", "-c"}};
    // One thread: xz's threads hold a block of tens of megabytes each, and
    // one decompresses faster than folders take files.
    case Compression::Xz: return {{"xz", "-d", "-c"}};
    case Compression::None:
    case Compression::Other: break;
    }
    return {};
}

} // namespace

Compression SniffCompression(int fd) {
    unsigned char b[6] = {};
    const ssize_t n = ::pread(fd, b, sizeof b, 0);
    if (n >= 3 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h') return Compression::Bzip2;
    if (n >= 2 && b[0] == 0x1F && b[1] == 0x8B) return Compression::Gzip;
    if (n >= 6 && std::memcmp(b, "\xFD" "7zXZ\0", 6) == 0) return Compression::Xz;
    // A tar header block has "ustar" at 257; anything else is left to the
    // reader's own filters.
    char magic[5] = {};
    if (::pread(fd, magic, sizeof magic, 257) == 5 && std::memcmp(magic, "ustar", 5) == 0) return Compression::None;
    return Compression::Other;
}

std::optional<Decompressor> Decompressor::Start(int file, Compression what, unsigned threads) {
    for (const std::vector<std::string> &argv : Candidates(what, threads)) {
        const auto program = FindProgram(argv[0]);
        if (!program) continue;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
        // Its complaints go to a file in memory: a pipe could fill and stop it.
        const int err = ::memfd_create("decompressor-errors", MFD_CLOEXEC);
        if (err < 0) {
            ::close(out[0]);
            ::close(out[1]);
            return std::nullopt;
        }
        // Big reads and writes through the pipe: fewer system calls.
        ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, file, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        // Not the caller's blocked or ignored signals: it must end on SIGTERM,
        // and on SIGPIPE when the importer stops reading.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        Decompressor d;
        const int spawned = posix_spawn(&d.pid_, program->c_str(), &actions, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            ::close(err);
            continue;
        }
        d.out_ = out[0];
        d.err_ = err;
        d.program_ = argv[0];
        return d;
    }
    return std::nullopt;
}

Decompressor::Decompressor(Decompressor &&o) noexcept
    : pid_(o.pid_), out_(o.out_), err_(o.err_), program_(std::move(o.program_)) {
    o.pid_ = o.out_ = o.err_ = -1;
}

Decompressor::~Decompressor() {
    if (pid_ > 0) Finish(true);
}

std::optional<std::string> Decompressor::Finish(bool stopEarly) {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    if (pid_ <= 0) return std::nullopt;
    if (stopEarly) ::kill(pid_, SIGTERM);
    // With its output closed the program ends at its next write; one that
    // does not within the bound is killed.
    int status = 0;
    pid_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (got == 0) {
        ::kill(pid_, SIGKILL);
        got = ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    std::string said;
    if (err_ >= 0) {
        char buffer[512];
        const ssize_t n = ::pread(err_, buffer, sizeof buffer, 0);
        if (n > 0) said.assign(buffer, static_cast<std::size_t>(n));
        ::close(err_);
        err_ = -1;
    }
    // SIGPIPE: the importer stopped reading at the end of the tar stream.
    if (stopEarly || (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
        (got > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE))
        return std::nullopt;
    said = said.substr(0, said.find('\n'));
    for (char &c : said)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (!said.empty()) return said;
    if (got > 0 && WIFSIGNALED(status)) return program_ + " ended by signal " + std::to_string(WTERMSIG(status));
    return program_ + " ended with status " + std::to_string(got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

} // namespace cddb::server
