// The network side of the server: HTTP and the line protocol on their own
// ports, each connection held by an event loop and bounded in time from the
// moment it is accepted, commands run on a bounded pool of threads.
#pragma once

#include "database.h"
#include "server_limits.h"

#include <memory>
#include <string>

namespace cddb::server {

class NetworkServer {
public:
    explicit NetworkServer(Database &db, ServerLimits limits = {});
    ~NetworkServer();
    NetworkServer(const NetworkServer &) = delete;
    NetworkServer &operator=(const NetworkServer &) = delete;

    // Binds and listens (port 0: any free one); the port, or -1 with the
    // system's reason. Only before Serve.
    int BindHttp(const std::string &address, int port, std::string *reason = nullptr);
    int BindCddbp(const std::string &address, int port, std::string *reason = nullptr);
    // Accepts and answers connections until Stop; every thread it started
    // is joined when it returns.
    bool Serve();
    // From any thread, also before Serve: Serve returns soon after, open
    // connections are broken off.
    void Stop();
    // Connections now open (shed ones not counted).
    std::size_t OpenConnections() const;

    class Engine; // the implementation, also seen by its connections

private:
    std::unique_ptr<Engine> engine_;
};

} // namespace cddb::server
