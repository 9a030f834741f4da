// The scripted server's socket calls on POSIX.
#include "test_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cddb::test::sock {

// Wraps loopback TCP sockets, a poll over many of them and a wake-up descriptor behind plain int
// handles. Listen and Accept hand out non-blocking descriptors, so a Send or Recv with nothing to
// do returns -1 at once; WouldBlock then reads errno and has to be called before another call
// changes it. The waker is an eventfd that can sit in the Poll list beside the sockets:
// SignalWaker makes it readable and ClearWaker resets it.
int Listen(uint16_t port, uint16_t *bound) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    // With port 0 the kernel chooses a free port at bind. getsockname has overwritten address with
    // it, so this yields, say, 40123 and not 0.
    if (bound) *bound = ntohs(address.sin_port);
    return fd;
}

uint16_t UnusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // The socket never listened, so its port can be bound again once it is closed; 0 reports a
    // failure.
    if (fd >= 0) close(fd);
    return port;
}

int Accept(int listener) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    int one = 1;
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void Close(int fd) { close(fd); }

// MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would end the
// whole test process.
long long Send(int fd, const char *data, std::size_t length) { return send(fd, data, length, MSG_NOSIGNAL); }

long long Recv(int fd, char *data, std::size_t length) { return recv(fd, data, length, 0); }

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

void ShutdownWrite(int fd) { shutdown(fd, SHUT_WR); }

void SetResetOnClose(int fd) {
    // Linger on with zero seconds makes close drop unsent data and send a reset instead of the
    // normal FIN.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

int Poll(std::vector<PollEntry> &entries, int timeoutMs) {
    std::vector<pollfd> fds;
    fds.reserve(entries.size());
    for (const PollEntry &e : entries)
        fds.push_back(pollfd{e.fd, static_cast<short>(((e.events & kIn) ? POLLIN : 0) | ((e.events & kOut) ? POLLOUT : 0)), 0});
    const int r = poll(fds.data(), fds.size(), timeoutMs);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const short re = fds[i].revents;
        entries[i].revents = static_cast<short>(((re & POLLIN) ? kIn : 0) | ((re & POLLOUT) ? kOut : 0) |
                                                ((re & (POLLHUP | POLLERR)) ? kHangup : 0));
    }
    return r;
}

int OpenWaker() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void SignalWaker(int waker) {
    // An eventfd takes 8-byte integers and adds them up, so one read clears several signals.
    uint64_t one = 1;
    ssize_t n = write(waker, &one, sizeof one);
    (void)n;
}

void ClearWaker(int waker) {
    uint64_t value;
    ssize_t n = read(waker, &value, sizeof value);
    (void)n;
}

void CloseWaker(int waker) { close(waker); }

} // namespace cddb::test::sock
