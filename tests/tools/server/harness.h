// Test harness of the server: scratch databases, the server in this process
// or as its program on a free loopback port, and raw HTTP exchanges.
#pragma once

#include "database.h"
#include "network.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <csignal>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace cddb::server::test {

std::filesystem::path SampleDb();

// A fresh folder, removed at the end: a copy of the sample database, or empty.
class ScratchDb {
public:
    enum Contents { kSample, kEmpty };
    explicit ScratchDb(Contents contents = kSample);
    ~ScratchDb();
    const std::filesystem::path &Path() const { return path_; }
    // Every name in a category folder, dot files included, sorted.
    std::vector<std::string> Files(std::string_view category) const;
    std::string FileText(std::string_view category, std::string_view name) const;

private:
    std::filesystem::path path_;
};

// The server inside the test process on 127.0.0.1 and two free ports.
class LocalServer {
public:
    explicit LocalServer(const std::filesystem::path &db, ServerLimits limits = {});
    ~LocalServer();
    int Port() const { return port_; } // HTTP
    int CddbpPort() const { return cddbpPort_; }
    std::size_t OpenConnections() const { return net_.OpenConnections(); }
    Database &Db() { return db_; }
    // Stops the server; how long Serve took to return.
    std::chrono::milliseconds StopAndJoin();

private:
    Database db_;
    NetworkServer net_;
    int port_ = -1;
    int cddbpPort_ = -1;
    std::thread thread_;
};

// The cddb-server program, started on free ports unless told otherwise.
class ServerProcess {
public:
    struct Extra {
        std::vector<std::string> args;     // more options
        std::vector<int> listenFds;        // passed as the service manager passes sockets
        std::filesystem::path stderrPath;  // where its standard error goes; empty: the test's
        std::optional<int> openFiles;      // its descriptor limit, soft and hard; none: the test's
    };
    explicit ServerProcess(const std::filesystem::path &db, int port = 0, int cddbpPort = 0, const Extra &extra = {});
    ~ServerProcess();
    int Port() const { return port_; } // HTTP; -1 when it did not start
    int CddbpPort() const { return cddbpPort_; }
    const std::string &FirstLine() const { return line_; }
    // The exit code once it ends within timeout; -1 when it does not, or
    // when a signal ended it.
    int SignalAndWait(int signal, std::chrono::milliseconds timeout); // signal 0: wait only
    int Signal(int signal) { return pid_ > 0 ? ::kill(pid_, signal) : -1; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = -1;
    int cddbpPort_ = -1;
    std::string line_;
};

struct HttpReply {
    int status = 0;
    std::string head; // status line and headers
    std::string body;
    bool closed = false; // the server closed the connection before the time-out
};

// Sends request to 127.0.0.1:port and reads until the server closes or the
// time-out passes.
HttpReply RawExchange(int port, std::string_view request,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
// A cddb.cgi GET as the project's client sends it: HTTP/1.0, "Host:" with no
// space, words joined by "+".
HttpReply CgiGet(int port, std::string_view cmd, int proto = 5);
// A client socket connected to 127.0.0.1:port, from the given loopback
// source address; -1 on failure.
int ConnectLoopback(int port, const char *source = nullptr);

// Reads from fd until text holds a line ending in CR LF, the end of a
// list ("." alone) when the line's code says one follows, the close, or the
// time-out; returns what was read. For the line protocol.
std::string ReadReply(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True when the peer closes fd within the time-out (bytes before it are dropped).
bool ClosedWithin(int fd, std::chrono::milliseconds timeout);

// The value of a header of a reply head, "" when absent.
std::string HeaderOf(const HttpReply &reply, std::string_view name);

} // namespace cddb::server::test
