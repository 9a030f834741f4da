// The access log: one line per HTTP request and per CDDBP command, in the
// Common Log Format with the duration and the CDDB reply code added, so
// that log tools read it as they read a web server's:
//
//   127.0.0.1 - - [26/Dec/2026:02:11:03 +0000] "GET /~cddb/cddb.cgi?cmd=cddb+read+rock+8a09eb0a HTTP/1.1" 200 912 0.000184 210
//   127.0.0.1 - - [26/Dec/2026:02:11:04 +0000] "CDDBP cddb query 8a09eb0a 10 ... CDDBP" - 431 0.000051 200
//
// Requests write it through a bounded queue to a thread of its own, so a
// slow or full disk costs them nothing: what does not fit is dropped and
// counted.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace cddb::server {

// Taken on a loop's thread as cheaply as it can be: the address as bytes,
// the request as it came; the writer's thread makes them text and leaves
// out what must not be logged.
struct AccessEntry {
    std::chrono::system_clock::time_point when;
    std::array<unsigned char, 16> address{};
    enum class Family : unsigned char { None, V4, V6 } family = Family::None;
    bool cddbp = false;  // else HTTP
    std::string method;  // HTTP
    std::string request; // the HTTP target or the CDDBP command line
    int version = 11;    // HTTP
    int status = 0;      // the HTTP status; 0 over CDDBP
    int code = 0;        // the CDDB reply code; 0 if none
    std::uint64_t bytes = 0;
    std::chrono::nanoseconds duration{0};
};

// What of a request may be logged: the command and its arguments, never
// who the client says it is (hello), a submission's body or a credential.
std::string RedactHttpTarget(std::string_view method, std::string_view target, int version);
std::string RedactCddbpLine(std::string_view line);

std::string FormatAccessLine(const AccessEntry &entry);

// The first reply code of a CDDB reply body ("210 ..."), or 0.
int LeadingReplyCode(std::string_view body);

class AccessLog {
public:
    AccessLog() = default;
    ~AccessLog();
    AccessLog(const AccessLog &) = delete;
    AccessLog &operator=(const AccessLog &) = delete;

    // A path, or "-" for standard output. False (and errorText set) when it
    // cannot be opened.
    bool Open(const std::string &path, std::size_t maxQueued = 65536);
    bool IsOpen() const { return open_.load(std::memory_order_relaxed); }
    const std::string &ErrorText() const { return error_; }

    // Never waits on the disk.
    void Write(AccessEntry entry);
    // Reopens the file by name at the next write (logrotate moved it).
    void Reopen() { reopen_.store(true); }
    // Writes what is queued and stops the thread.
    void Close();

    std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void Run();
    std::FILE *OpenFile();

    std::string path_;
    std::string error_;
    std::FILE *file_ = nullptr;
    std::size_t max_ = 0;
    std::atomic<bool> open_{false};
    std::atomic<bool> reopen_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<AccessEntry> queue_;
    bool stopping_ = false;
    std::thread writer_;
};

} // namespace cddb::server
