// The network call table on POSIX sockets, with its fault counters.
#include "platform/net.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace cddb::net {

namespace {

struct Table {
    std::atomic<decltype(Syscalls::socket)> socket{nullptr};
    std::atomic<decltype(Syscalls::connect)> connect{nullptr};
    std::atomic<decltype(Syscalls::send)> send{nullptr};
    std::atomic<decltype(Syscalls::recv)> recv{nullptr};
    std::atomic<decltype(Syscalls::poll)> poll{nullptr};
    std::atomic<decltype(Syscalls::close)> close{nullptr};
    std::atomic<decltype(Syscalls::getaddrinfo)> getaddrinfo{nullptr};
    std::atomic<decltype(Syscalls::freeaddrinfo)> freeaddrinfo{nullptr};
};
Table g_table;

struct Fault {
    std::atomic<uint64_t> calls{0};
    std::atomic<int> countdown{0};
    std::atomic<int> error{0};
};
std::array<Fault, static_cast<std::size_t>(Call::Count)> g_faults;

Fault &FaultOf(Call call) { return g_faults[static_cast<std::size_t>(call)]; }

// Counts the call; true when this one is to fail, with its error.
bool Injected(Call call, int &error) {
    Fault &f = FaultOf(call);
    f.calls.fetch_add(1, std::memory_order_relaxed);
    int n = f.countdown.load(std::memory_order_acquire);
    while (n > 0) {
        if (f.countdown.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
            if (n != 1) return false;
            error = f.error.load(std::memory_order_acquire);
            return true;
        }
    }
    return false;
}

template <typename Fn, typename System> Fn Pick(const std::atomic<Fn> &slot, System system) {
    Fn fn = slot.load(std::memory_order_acquire);
    return fn ? fn : static_cast<Fn>(system);
}

int SystemPoll(pollfd *fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

} // namespace

Syscalls SetSyscalls(const Syscalls &table) {
    Syscalls old;
    old.socket = g_table.socket.exchange(table.socket);
    old.connect = g_table.connect.exchange(table.connect);
    old.send = g_table.send.exchange(table.send);
    old.recv = g_table.recv.exchange(table.recv);
    old.poll = g_table.poll.exchange(table.poll);
    old.close = g_table.close.exchange(table.close);
    old.getaddrinfo = g_table.getaddrinfo.exchange(table.getaddrinfo);
    old.freeaddrinfo = g_table.freeaddrinfo.exchange(table.freeaddrinfo);
    return old;
}

void FailCall(Call call, int nth, int error) {
    Fault &f = FaultOf(call);
    f.error.store(error, std::memory_order_release);
    f.countdown.store(nth < 0 ? 0 : nth, std::memory_order_release);
}

uint64_t CallCount(Call call) { return FaultOf(call).calls.load(std::memory_order_relaxed); }

void ResetSeam() {
    SetSyscalls(Syscalls{});
    for (Fault &f : g_faults) {
        f.countdown.store(0);
        f.error.store(0);
        f.calls.store(0);
    }
}

int Socket(int domain, int type, int protocol) {
    int error = 0;
    if (Injected(Call::Socket, error)) {
        errno = error;
        return -1;
    }
    return Pick(g_table.socket, &::socket)(domain, type, protocol);
}

int Connect(int fd, const sockaddr *address, socklen_t length) {
    int error = 0;
    if (Injected(Call::Connect, error)) {
        errno = error;
        return -1;
    }
    return Pick(g_table.connect, &::connect)(fd, address, length);
}

ssize_t Send(int fd, const void *data, size_t length) {
    int error = 0;
    if (Injected(Call::Send, error)) {
        errno = error;
        return -1;
    }
#ifdef MSG_NOSIGNAL
    constexpr int kFlags = MSG_NOSIGNAL;
#else
    constexpr int kFlags = 0; // SO_NOSIGPIPE is set when the socket is made
#endif
    return Pick(g_table.send, &::send)(fd, data, length, kFlags);
}

ssize_t Recv(int fd, void *data, size_t length) {
    int error = 0;
    if (Injected(Call::Recv, error)) {
        errno = error;
        return -1;
    }
    return Pick(g_table.recv, &::recv)(fd, data, length, 0);
}

int Poll(pollfd *fds, nfds_t count, int timeoutMs) {
    int error = 0;
    if (Injected(Call::Poll, error)) {
        errno = error;
        return -1;
    }
    return Pick(g_table.poll, &SystemPoll)(fds, count, timeoutMs);
}

int Close(int fd) {
    int error = 0;
    if (Injected(Call::Close, error)) {
        // The descriptor is released all the same, as close() does even
        // when it reports an error.
        ::close(fd);
        errno = error;
        return -1;
    }
    return Pick(g_table.close, &::close)(fd);
}

int LookupIPv4(const char *name, in_addr *address) {
    int error = 0;
    if (Injected(Call::GetAddrInfo, error)) return error ? error : EAI_FAIL;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    int rc = Pick(g_table.getaddrinfo, &::getaddrinfo)(name, nullptr, &hints, &result);
    if (rc != 0) return rc;
    rc = EAI_NONAME;
    for (addrinfo *a = result; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
            rc = 0;
            break;
        }
    }
    if (result) Pick(g_table.freeaddrinfo, &::freeaddrinfo)(result);
    return rc;
}

bool StartThread(std::thread &thread, std::function<void()> body) {
    int error = 0;
    if (Injected(Call::StartThread, error)) return false;
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

int OpenStreamSocket() {
    int fd = Socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        int error = errno;
        Close(fd);
        errno = error;
        return -1;
    }
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
}

int StartConnect(int fd, const sockaddr_in &address) {
    if (Connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) return 0;
    return (errno == EINPROGRESS || IsWouldBlock(errno)) ? 1 : -1;
}

int PendingError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

int WaitReady(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int r = Poll(&p, 1, timeoutMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r == 0 ? 0 : p.revents;
}

void ShutdownAndClose(int fd) {
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    Close(fd);
}

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool ResolveIPv4(const std::string &host, sockaddr_in &address) {
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) return true;
    return LookupIPv4(host.c_str(), &address.sin_addr) == 0;
}

} // namespace cddb::net
