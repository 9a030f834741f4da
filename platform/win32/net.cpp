// The network calls on Winsock 2, behind the portable front. Errors
// are the Windows Sockets numbers (WSAGetLastError), as the log shows them.
#include "platform/system_calls.h"
#include "platform/win32/system.h"

#include <cstring>
#include <string>

namespace cddb::net {

namespace {
SOCKET Sock(Socket s) { return static_cast<SOCKET>(static_cast<uintptr_t>(s)); }
void Put(SysError *out, SysError error) {
    if (out) *out = error;
}
SysError LastError() { return static_cast<SysError>(WSAGetLastError()); }
sockaddr_in ToSockaddr(const Ipv4Address &a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    s.sin_addr.s_addr = a.address;
    return s;
}
} // namespace

SysError ErrorNumber(Errc errc) {
    switch (errc) {
    case Errc::TimedOut: return WSAETIMEDOUT;
    case Errc::HostUnreachable: return WSAEHOSTUNREACH;
    case Errc::MessageTooLong: return WSAEMSGSIZE;
    case Errc::ConnectionRefused: return WSAECONNREFUSED;
    case Errc::ConnectionReset: return WSAECONNRESET;
    }
    return WSAEFAULT;
}

bool IsWouldBlock(SysError error) { return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS; }

Socket sys::OpenStreamSocket(SysError *error) {
    if (const int startup = platform::win32::EnsureWinsock()) {
        Put(error, static_cast<SysError>(startup));
        return kNoSocket;
    }
    // Not inherited by child processes, as close-on-exec on POSIX.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSANOTINITIALISED) {
        // A host called WSACleanup once more than it started Winsock.
        if (const int startup = platform::win32::EnsureWinsock(true)) {
            Put(error, static_cast<SysError>(startup));
            return kNoSocket;
        }
        s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    }
    if (s == INVALID_SOCKET) {
        Put(error, LastError());
        return kNoSocket;
    }
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        Put(error, LastError());
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<Socket>(static_cast<uintptr_t>(s));
}

int sys::StartConnect(Socket socket, const Ipv4Address &to, SysError *error) {
    const sockaddr_in address = ToSockaddr(to);
    if (::connect(Sock(socket), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) return 0;
    const SysError e = LastError();
    if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEINTR) return 1;
    Put(error, e);
    return -1;
}

SysError PendingError(Socket socket) {
    int error = 0;
    int length = sizeof error;
    if (getsockopt(Sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) != 0)
        return LastError();
    return static_cast<SysError>(error);
}

int64_t sys::Send(Socket socket, const void *data, std::size_t length, SysError *error) {
    const int chunk = length > 0x40000000u ? 0x40000000 : static_cast<int>(length);
    const int n = ::send(Sock(socket), static_cast<const char *>(data), chunk, 0);
    if (n == SOCKET_ERROR) {
        Put(error, LastError());
        return -1;
    }
    return n;
}

int64_t sys::Recv(Socket socket, void *data, std::size_t length, SysError *error) {
    const int chunk = length > 0x40000000u ? 0x40000000 : static_cast<int>(length);
    const int n = ::recv(Sock(socket), static_cast<char *>(data), chunk, 0);
    if (n == SOCKET_ERROR) {
        Put(error, LastError());
        return -1;
    }
    return n;
}

void sys::Shutdown(Socket socket) { ::shutdown(Sock(socket), SD_BOTH); }
void sys::Close(Socket socket) { ::closesocket(Sock(socket)); }
const int sys::kLookupFailed = WSANO_RECOVERY;

// Dotted quads only, each part 0..255 in decimal, as inet_pton reads them;
// parsed here so that no Winsock start-up is needed for it.
bool ParseDottedIPv4(std::string_view text, uint32_t *address) {
    if (text.empty() || text.size() > 15) return false;
    uint8_t parts[4];
    int part = 0;
    std::size_t i = 0;
    while (part < 4) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        parts[part++] = static_cast<uint8_t>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    uint32_t a;
    std::memcpy(&a, parts, sizeof a); // network order: first part first
    if (address) *address = a;
    return true;
}

int sys::LookupIPv4(const char *name, uint32_t *address) {
    // A start of the lookup's own: Winsock stays up while the system looks,
    // even when the library gives its own start back meanwhile (a shutdown
    // that abandons this lookup) or a host's WSACleanup takes it.
    WSADATA data;
    if (const int startup = WSAStartup(MAKEWORD(2, 2), &data)) return startup;
    struct Cleanup {
        ~Cleanup() { WSACleanup(); }
    } cleanup;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0) return rc;
    rc = WSAHOST_NOT_FOUND;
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
