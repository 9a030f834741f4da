// What the server benchmarks share: the synthetic freedb-layout databases
// (record i is the same on every run; a folder once made is kept, a marker
// file saying it is whole, for later runs), the server program started and
// stopped, its memory, loopback GETs and percentiles.
#pragma once

#include "database.h"
#include "record.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace cddb::server::bench {

// Record i of a synthetic database, the same on every run.
struct Synthetic {
    std::string category;
    uint32_t discid = 0;
    std::vector<int32_t> offsets;
    int32_t lengthSeconds = 0;
};

inline Synthetic MakeSynthetic(uint64_t i) {
    std::mt19937_64 rng(i * 0x9E3779B97F4A7C15ull + 1);
    Synthetic s;
    s.category = std::string(kCategories[rng() % kCategories.size()]);
    std::normal_distribution<double> count(12.0, 4.0);
    const int n = std::clamp(static_cast<int>(count(rng)), 1, 99);
    int32_t at = 150 + static_cast<int32_t>(rng() % 40);
    // Discs up to 80 minutes, tracks of 20 s to 6 min.
    const uint64_t longest = std::clamp<uint64_t>(4800 / static_cast<uint64_t>(n), 20, 360);
    for (int t = 0; t < n; ++t) {
        s.offsets.push_back(at);
        at += static_cast<int32_t>(75 * (20 + rng() % (longest - 19)) + rng() % 75);
    }
    s.lengthSeconds = at / 75;
    cddb::server::XmcdComments c;
    c.offsets = s.offsets;
    c.discLength = s.lengthSeconds;
    s.discid = cddb::server::ComputedDiscId(c).value_or(0);
    return s;
}

inline std::string RecordText(const Synthetic &s, uint64_t i) {
    std::string t = "# xmcd\n#\n# Track frame offsets:\n";
    for (int32_t o : s.offsets) t += "#\t" + std::to_string(o) + "\n";
    t += "#\n# Disc length: " + std::to_string(s.lengthSeconds) + " seconds\n#\n# Revision: 0\n# Submitted via: bench 1.0\n#\n";
    t += "DISCID=" + DiscIdText(s.discid) + "\nDTITLE=Artist " + std::to_string(i % 50000) + " / Album " +
         std::to_string(i) + "\nDYEAR=1999\nDGENRE=Rock\n";
    for (std::size_t k = 0; k < s.offsets.size(); ++k)
        t += "TTITLE" + std::to_string(k) + "=Song number " + std::to_string(k + 1) + "\n";
    t += "EXTD=\n";
    for (std::size_t k = 0; k < s.offsets.size(); ++k) t += "EXTT" + std::to_string(k) + "=\n";
    return t + "PLAYORDER=\n";
}

inline void Generate(const std::filesystem::path &dir, uint64_t count) {
    const std::filesystem::path marker = dir / ".bench-complete";
    if (std::filesystem::exists(marker)) return;
    std::fprintf(stderr, "making %llu records in %s\n", static_cast<unsigned long long>(count), dir.c_str());
    std::filesystem::remove_all(dir);
    for (std::string_view c : kCategories) std::filesystem::create_directories(dir / c);
    std::atomic<uint64_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        pool.emplace_back([&] {
            for (uint64_t i; (i = next.fetch_add(1)) < count;) {
                const Synthetic s = MakeSynthetic(i);
                std::ofstream(dir / s.category / DiscIdText(s.discid), std::ios::binary) << RecordText(s, i);
            }
        });
    for (auto &t : pool) t.join();
    std::ofstream(marker) << count << "\n";
}

struct Server {
    pid_t pid = -1;
    int httpPort = -1;
    double startSeconds = 0;
};

// The server program on free ports with more arguments; returns once it
// prints its listening line.
inline Server Start(const std::string &program, const std::filesystem::path &db,
                    const std::vector<std::string> &more = {}) {
    Server s;
    int fds[2];
    if (::pipe(fds) != 0) return s;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string dbArg = db.string();
    std::vector<std::string> args = {program, "--db", dbArg, "--port", "0", "--cddbp-port", "0"};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawn(&s.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 300000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    s.startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fds[0]);
    const std::size_t at = line.find("127.0.0.1:");
    if (at != std::string::npos) s.httpPort = std::atoi(line.c_str() + at + 10);
    return s;
}

inline void Stop(Server &s) {
    if (s.pid <= 0) return;
    ::kill(s.pid, SIGTERM);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    s.pid = -1;
}

// field: "VmRSS" for all resident memory, "RssAnon" for the process's own
// (without the pages of mapped files, which the kernel may drop and share).
inline long RssKb(pid_t pid, std::string_view field = "VmRSS") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// A GET of target over a new loopback connection, HTTP/1.0; the body.
inline std::string HttpGet(int port, const std::string &target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[16384];
        pollfd p{fd, POLLIN, 0};
        for (ssize_t n; ::poll(&p, 1, 5000) > 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? reply : reply.substr(body + 4);
}

inline std::string Toc(const Synthetic &s) {
    std::string t = std::to_string(s.offsets.size());
    for (int32_t o : s.offsets) t += " " + std::to_string(o);
    return t + " " + std::to_string(s.lengthSeconds);
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};
inline Percentiles Of(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return {};
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

} // namespace cddb::server::bench
