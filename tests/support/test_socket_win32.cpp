// The scripted server's socket calls on Winsock. The wake-up is a UDP socket
// on loopback that sends to itself, so that WSAPoll can wait on it.
#include "test_socket.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

namespace cddb::test::sock {

namespace {
// Offers socket calls with int handles on top of Winsock, converting between SOCKET and int at the
// edges. Fd turns INVALID_SOCKET into -1, and S goes back through unsigned so that the handle is
// not sign-extended on 64-bit Windows. Listen, UnusedPort and OpenWaker go through Started first,
// because Winsock refuses to create sockets before WSAStartup. SignalWaker sends a datagram that
// makes the waker readable in Poll, and ClearWaker empties it again.
SOCKET S(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
int Fd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

struct Startup {
    Startup() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
// A function-local static is constructed on the first call only, even when several threads arrive
// together, so WSAStartup runs once.
void Started() { static Startup once; }

void NonBlocking(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}
} // namespace

int Listen(uint16_t port, uint16_t *bound) {
    Started();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(port);
    int length = sizeof a;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        if (s != INVALID_SOCKET) closesocket(s);
        return -1;
    }
    NonBlocking(s);
    if (bound) *bound = ntohs(a.sin_port);
    return Fd(s);
}

uint16_t UnusedPort() {
    Started();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(0);
    int length = sizeof a;
    uint16_t port = 0;
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    if (s != INVALID_SOCKET) closesocket(s);
    return port;
}

int Accept(int listener) {
    SOCKET s = accept(S(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return -1;
    NonBlocking(s);
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    return Fd(s);
}

void Close(int fd) { closesocket(S(fd)); }

long long Send(int fd, const char *data, std::size_t length) {
    // Winsock takes the length as an int: 3000000000 would turn negative in the cast. The cap of
    // 268435456 bytes makes a larger request a partial transfer, which the returned count shows.
    const int n = send(S(fd), data, static_cast<int>(length > 0x10000000 ? 0x10000000 : length), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long long Recv(int fd, char *data, std::size_t length) {
    const int n = recv(S(fd), data, static_cast<int>(length > 0x10000000 ? 0x10000000 : length), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

bool WouldBlock() {
    // Winsock keeps its error per thread and not in errno, so ask on the thread that made the
    // failed call, before its next one.
    const int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINTR;
}

void ShutdownWrite(int fd) { shutdown(S(fd), SD_SEND); }

void SetResetOnClose(int fd) {
    linger hard{1, 0};
    setsockopt(S(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard), sizeof hard);
}

int Poll(std::vector<PollEntry> &entries, int timeoutMs) {
    std::vector<WSAPOLLFD> fds;
    fds.reserve(entries.size());
    for (const PollEntry &e : entries) {
        WSAPOLLFD p{};
        // WSAPoll skips INVALID_SOCKET, which has all bits set. S(-1) would give 0xFFFFFFFF, a
        // different value on 64-bit Windows, and the entry would not be skipped.
        p.fd = e.fd < 0 ? INVALID_SOCKET : S(e.fd);
        p.events = static_cast<short>(((e.events & kIn) ? POLLRDNORM : 0) | ((e.events & kOut) ? POLLWRNORM : 0));
        fds.push_back(p);
    }
    // WSAPoll fails on an array whose entries are all ignored: sleep instead.
    bool any = false;
    for (const WSAPOLLFD &p : fds) any = any || p.fd != INVALID_SOCKET;
    if (!any) {
        // A negative timeout becomes 0 here: cast to DWORD, -1 is INFINITE, and with no socket in
        // the list nothing could end the sleep.
        Sleep(static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs));
        for (PollEntry &e : entries) e.revents = 0;
        return 0;
    }
    const int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const short re = fds[i].revents;
        // A hangup or error also sets kIn, so a caller that reads on kIn reaches recv and learns
        // of the end or the error there.
        entries[i].revents = static_cast<short>(((re & POLLRDNORM) ? kIn : 0) | ((re & POLLWRNORM) ? kOut : 0) |
                                                ((re & (POLLHUP | POLLERR)) ? kHangup | kIn : 0));
    }
    return r;
}

int OpenWaker() {
    Started();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a = Loopback(0);
    int length = sizeof a;
    // Connected to its own bound address, the socket can send without naming a destination and
    // takes datagrams from itself alone.
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (s != INVALID_SOCKET) closesocket(s);
        return -1;
    }
    NonBlocking(s);
    return Fd(s);
}

void SignalWaker(int waker) {
    const char one = 1;
    send(S(waker), &one, 1, 0);
}

void ClearWaker(int waker) {
    char buffer[64];
    // Each signal queues a datagram of its own, so read until none is left. The loop ends only
    // because the socket is non-blocking.
    while (recv(S(waker), buffer, sizeof buffer, 0) > 0) {
    }
}

void CloseWaker(int waker) { closesocket(S(waker)); }

} // namespace cddb::test::sock
