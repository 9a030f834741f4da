// The network side of the server: HTTP and the line protocol on their own
// ports, each connection held by an event loop and bounded in time from the
// moment it is accepted, commands run on a bounded pool of threads.
#pragma once

#include "database.h"
#include "operations.h"
#include "server_limits.h"

#include <chrono>
#include <memory>
#include <string>

namespace cddb::server {

class NetworkServer {
public:
    // ops: the counters and logs to keep, which outlive the server; without
    // them the server keeps its own, unread.
    explicit NetworkServer(Database &db, ServerLimits limits = {}, Operations *ops = nullptr);
    ~NetworkServer();
    NetworkServer(const NetworkServer &) = delete;
    NetworkServer &operator=(const NetworkServer &) = delete;

    // Binds and listens (port 0: any free one); the port, or -1 with the
    // system's reason. Only before Serve.
    int BindHttp(const std::string &address, int port, std::string *reason = nullptr);
    int BindCddbp(const std::string &address, int port, std::string *reason = nullptr);
    // Serves a socket that listens already (socket activation); its port, or -1.
    int AdoptHttp(int fd, std::string *reason = nullptr);
    int AdoptCddbp(int fd, std::string *reason = nullptr);
    // Accepts and answers connections until Stop; every thread it started
    // is joined when it returns.
    bool Serve();
    // From any thread, also before Serve: Serve returns soon after, open
    // connections are broken off.
    void Stop();
    // From any thread: accepts no more connections, lets those open finish
    // their request for at most timeout, then stops as Stop does. True when
    // every one finished in time.
    bool Drain(std::chrono::milliseconds timeout);
    // Connections now open (shed ones not counted).
    std::size_t OpenConnections() const;

    class Engine; // the implementation, also seen by its connections

private:
    std::unique_ptr<Engine> engine_;
};

} // namespace cddb::server
