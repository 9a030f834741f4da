// The network calls on POSIX sockets, behind the portable front.
#include "platform/system_calls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace cddb::net {

namespace {
// Turns the layer's socket calls into POSIX ones and hands errno back as a SysError. Socket values
// are descriptors widened to uintptr_t, converted by Fd and FromFd at the edge. Put stores an
// error only if the caller passed somewhere to store it. Lookup failures are getaddrinfo codes,
// which have a numbering apart from errno.
int Fd(Socket s) { return static_cast<int>(static_cast<uintptr_t>(s)); }
Socket FromFd(int fd) { return static_cast<Socket>(static_cast<uintptr_t>(fd)); }
void Put(SysError *out, SysError error) {
    if (out) *out = error;
}
sockaddr_in ToSockaddr(const Ipv4Address &a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    // Only the port is converted; the address is already in network order.
    s.sin_port = htons(a.port);
    s.sin_addr.s_addr = a.address;
    return s;
}
} // namespace

SysError ErrorNumber(Errc errc) {
    switch (errc) {
    case Errc::TimedOut: return ETIMEDOUT;
    case Errc::HostUnreachable: return EHOSTUNREACH;
    case Errc::MessageTooLong: return EMSGSIZE;
    case Errc::ConnectionRefused: return ECONNREFUSED;
    case Errc::ConnectionReset: return ECONNRESET;
    }
    return EIO;
}

bool IsWouldBlock(SysError error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

Socket sys::OpenStreamSocket(SysError *error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Put(error, static_cast<SysError>(errno));
        return kNoSocket;
    }
    return FromFd(fd);
}

int sys::StartConnect(Socket socket, const Ipv4Address &to, SysError *error) {
    const sockaddr_in address = ToSockaddr(to);
    if (::connect(Fd(socket), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) return 0;
    const int e = errno;
    // By POSIX an interrupted connect carries on in the background, so EINTR is reported as in
    // progress; PendingError gives the outcome later.
    if (e == EINPROGRESS || e == EAGAIN || e == EINTR) return 1;
    Put(error, static_cast<SysError>(e));
    return -1;
}

SysError PendingError(Socket socket) {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call gives 0 unless a new error came up.
    if (getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return static_cast<SysError>(errno);
    return static_cast<SysError>(error);
}

int64_t sys::Send(Socket socket, const void *data, std::size_t length, SysError *error) {
    // MSG_NOSIGNAL leaves a broken connection to show as EPIPE alone; n can be less than length.
    const ssize_t n = ::send(Fd(socket), data, length, MSG_NOSIGNAL);
    if (n < 0) Put(error, static_cast<SysError>(errno));
    return n;
}

int64_t sys::Recv(Socket socket, void *data, std::size_t length, SysError *error) {
    const ssize_t n = ::recv(Fd(socket), data, length, 0);
    if (n < 0) Put(error, static_cast<SysError>(errno));
    return n;
}

void sys::Shutdown(Socket socket) { ::shutdown(Fd(socket), SHUT_RDWR); }
void sys::Close(Socket socket) { ::close(Fd(socket)); }
// Nonzero, so an injected failure without a code of its own cannot be read as success.
const int sys::kLookupFailed = EAI_FAIL;

bool ParseDottedIPv4(std::string_view text, uint32_t *address) {
    // Four groups of three digits and three dots make 15 characters. A NUL inside must be refused
    // here, since inet_pton stops at it and would judge only the text before it.
    if (text.size() > 15 || text.find('\0') != std::string_view::npos) return false;
    const std::string copy(text);
    in_addr a{};
    if (inet_pton(AF_INET, copy.c_str(), &a) != 1) return false;
    if (address) *address = a.s_addr;
    return true;
}

int sys::LookupIPv4(const char *name, uint32_t *address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0) return rc;
    // Stands if the list holds no usable IPv4 entry; the first usable one ends the search.
    rc = EAI_NONAME;
    for (addrinfo *a = result; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
            rc = 0;
            break;
        }
    }
    if (result) ::freeaddrinfo(result);
    return rc;
}

} // namespace cddb::net
