// The server of the torture runs, on 127.0.0.1: it answers every complete
// request with the reply its target asks for, and, when told, first sends a
// redirect to the same target on "localhost". Its threads are left out of
// the allocation count; each connection has a thread of its own, bounded in
// time, and all are joined when it stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cddb::torture {

class Origin {
public:
    // reply: the HTTP reply to a request of that target ("" closes at once).
    explicit Origin(std::function<std::string(const std::string &target)> reply);
    ~Origin();
    Origin(const Origin &) = delete;
    Origin &operator=(const Origin &) = delete;

    uint16_t Port() const { return port_; }
    // The first request of each pair is redirected while set.
    void SetRedirect(bool redirect) { redirect_ = redirect; }
    // Connections that are still open; the server waits for each at most
    // a few seconds.
    int Open() const { return open_.load(); }

    static constexpr const char *kRedirected = "&redirected";

private:
    void Accept();
    void Serve(int fd);

    std::function<std::string(const std::string &)> reply_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> redirect_{false};
    std::atomic<int> open_{0};
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Connection> connections_; // the acceptor's only
    std::thread acceptor_;
};

} // namespace cddb::torture
