// The HTTP side of the server: the two scripts it serves, the limits on what
// a client may send, and starting and stopping.
#pragma once

#include "database.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace cddb::server {

struct HttpLimits {
    std::size_t maxLineBytes = 8192; // the request line and each header line
    std::size_t maxHeaderCount = 64;
    std::size_t maxHeaderBytes = 64 * 1024;
    std::size_t maxBodyBytes = 256 * 1024; // a 100-track record is far smaller
    // Longest silence while a request or its reply is under way.
    std::chrono::milliseconds idleTimeout{5000};
    // The whole request must arrive within this, and the reply go out.
    std::chrono::milliseconds requestTimeout{15000};
    std::size_t workers = 32;
};

class HttpServer {
public:
    explicit HttpServer(Database &db, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds and listens (port 0: any free one); the port, or -1.
    int Bind(const std::string &address, int port);
    // Accepts and answers connections until Stop; false when it ended on an
    // error of the listening socket.
    bool Serve();
    // From any thread, also before Serve: Serve returns soon after, open
    // connections are broken off.
    void Stop();

private:
    class Engine;
    std::unique_ptr<Engine> engine_;
};

} // namespace cddb::server
