/*
 * Listens on a free loopback port and answers HTTP requests with the text that reply_ gives for
 * their path. The constructor starts an acceptor thread, which hands each connection to a thread
 * of its own; there Serve reads the request, sends a redirect or the reply, and waits for the peer
 * to close, all under one deadline. connections_ belongs to the acceptor and needs no lock, while
 * reply_ may run in several threads at once. The destructor stops the acceptor, which joins the
 * connections before it ends.
 */
#include "origin.h"

#include "allocation.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cddb::torture {

namespace {

using Clock = std::chrono::steady_clock;
// Covers the whole connection. The torture fixture waits 4 seconds for Open() to reach 0, so this
// must stay below that.
constexpr auto kConnectionBound = std::chrono::seconds(3);

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Not negative, as poll would then wait without limit.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Until the header block and any Content-Length body are in; false when the
// peer closed or the time ran out first.
bool ReadRequest(int fd, std::string &request, Clock::time_point deadline) {
    for (;;) {
        const std::size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            const std::size_t at = request.find("Content-Length:");
            if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 15));
            // With the blank line found at 100 and a length of 20, 124 bytes must be in.
            if (request.size() >= end + 4 + length) return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        request.append(buffer, static_cast<std::size_t>(n));
    }
}

void SendAll(int fd, const std::string &bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return;
        // A send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an error
        // instead of a SIGPIPE.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// The path of a request line's target, also of a proxy's absolute one.
std::string PathOf(const std::string &request) {
    const std::size_t start = request.find(' ');
    const std::size_t end = request.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos) return {};
    std::string target = request.substr(start + 1, end - start - 1);
    if (target.starts_with("http://")) {
        // Starts behind the 7 characters of the scheme, so the slash found is the one after the
        // host.
        const std::size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    return target;
}

} // namespace

Origin::Origin(std::function<std::string(const std::string &)> reply) : reply_(std::move(reply)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Port 0 lets the system choose, and getsockname tells which it took. On failure port_ stays 0
    // and no thread starts.
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
        WatchThisThread(false);
        Accept();
    });
}

Origin::~Origin() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    // Closed only after the join, as Accept polls it until then.
    if (listen_ >= 0) close(listen_);
}

void Origin::Accept() {
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        // Waits 50 ms at most, so stop_ and finished threads are noticed without a new connection.
        if (poll(&p, 1, 50) > 0) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++open_;
                // Shared, since the vector may move its elements while the thread still has to set
                // the flag.
                auto done = std::make_shared<std::atomic<bool>>(false);
                connections_.push_back({std::thread([this, fd, done] {
                                            WatchThisThread(false);
                                            Serve(fd);
                                            --open_;
                                            *done = true;
                                        }),
                                        done});
            }
        }
        std::erase_if(connections_, [](Connection &c) {
            if (!*c.done) return false;
            c.thread.join();
            return true;
        });
    }
    for (Connection &c : connections_) c.thread.join();
    connections_.clear();
}

void Origin::Serve(int fd) {
    const Clock::time_point deadline = Clock::now() + kConnectionBound;
    std::string request;
    if (ReadRequest(fd, request, deadline)) {
        const std::string path = PathOf(request);
        // The marker added to the target keeps the second request from being redirected again.
        if (redirect_ && path.find(kRedirected) == std::string::npos) {
            SendAll(fd,
                    "HTTP/1.0 302 Found\r\nLocation: http://localhost:" + std::to_string(port_) + path + kRedirected +
                        "\r\n\r\n",
                    deadline);
        } else {
            SendAll(fd, reply_(path), deadline);
        }
    }
    // Tells the peer that the reply is complete, while this side can still read until the peer
    // closes.
    shutdown(fd, SHUT_WR);
    // Until the peer has read all and closed, so that no reset cuts the reply.
    char sink[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0 || recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    close(fd);
}

} // namespace cddb::torture
