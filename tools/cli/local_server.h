// The project's own server as a child process on a loopback port, for
// --local: found, started, its address read, and stopped on every exit path.
#pragma once

#include "status_log.h"

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

namespace cddb::cli {

struct ListenAddress {
    std::string host;
    int port = 0;
};

// "listening on http://ADDR:PORT/..." as the server's first line says it.
std::optional<ListenAddress> ParseListeningLine(std::string_view line);

// CDDB_SERVER_BIN, then the server installed or built beside this program,
// then PATH; throws Failure when none is there.
std::string FindServerBinary();

// The sample database installed with this program, else the source tree's.
std::string FindSampleDatabase();

class LocalServer {
public:
    LocalServer() = default;
    ~LocalServer() { Stop(); }
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;

    // Throws Failure (with what the server said) when it does not come up
    // before the deadline.
    ListenAddress Start(const std::string &binary, const std::string &db, Clock::time_point deadline);
    // The same on a private copy of db, removed when the server stops: the
    // bundled sample database is never written, not even its index, and
    // an installed one may not be writable at all.
    ListenAddress StartOnCopy(const std::string &binary, const std::string &db, Clock::time_point deadline);
    // SIGTERM, a bounded wait, then SIGKILL. Safe to call again.
    void Stop();

private:
    std::string copy_;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::thread drain_;
};

} // namespace cddb::cli
