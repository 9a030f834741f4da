// Running the cddb program from a test: its output, exit status and time,
// under a bound; and loopback sockets that refuse or never answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::cli::test {

struct Ran {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
    std::chrono::milliseconds took{0};
    bool killed = false; // it outlived the bound
};

// Runs the program with the arguments and extra environment; a program
// still running after the bound is killed. Unless env says otherwise, each
// run gets empty configuration and cache folders of its own, and no
// $EMAIL or proxy variables of the caller's.
Ran RunCddb(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
            std::chrono::milliseconds bound = std::chrono::seconds(20));

// Starts the program and returns its pid with its standard error being read
// into err by Finish.
struct Running {
    int pid = -1;
    int errFd = -1, outFd = -1;
    std::chrono::steady_clock::time_point started;
    std::string scratch; // the run's own folders, removed by Finish
};
Running StartCddb(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {});
// Waits until standard error holds the text, or the bound passes.
bool WaitForStderr(Running &r, const std::string &text, std::string &err, std::chrono::milliseconds bound);
Ran Finish(Running &r, std::string err, std::chrono::milliseconds bound);

// A loopback port that is bound but not listening: connections are refused.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    int Port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
};

// A loopback port that takes connections and never answers.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    int Port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
};

// A loopback HTTP peer that takes one request, keeps its bytes and answers
// with the given reply.
class RecordingPeer {
public:
    explicit RecordingPeer(std::string reply);
    ~RecordingPeer();
    int Port() const { return port_; }
    // The request as received; empty if none came within the bound.
    std::string Request(std::chrono::milliseconds bound);

private:
    int fd_ = -1, port_ = 0;
    std::string reply_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::string request_;
    bool got_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool ProcessAlive(int pid);

// A log text as the program shows it: LF for CR LF; without its line end
// unless lineEnd.
std::string Lf(std::string_view text, bool lineEnd = true);

} // namespace cddb::cli::test
