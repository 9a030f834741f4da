// The library's network calls in the layer's own types: sockets, IPv4
// addresses, readiness flags and the system's error numbers. Every socket
// call, name lookup, wait and thread start is counted by one fault table, so
// that a test can make the nth call of a kind fail with a given error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cddb::net {

// A stream socket as the backend knows it (a descriptor, or a SOCKET).
enum class Socket : uintptr_t {};
inline constexpr Socket kNoSocket = static_cast<Socket>(~uintptr_t{0});

// The system's own error number, as the log shows it.
using SysError = uint32_t;

struct Ipv4Address {
    uint32_t address = 0; // network order
    uint16_t port = 0;    // host order
};

// Readiness and interest; level-triggered.
enum Ready : uint32_t { kReadable = 1, kWritable = 2, kHangup = 4 };

// Error numbers the library reports itself, in the system's numbering.
enum class Errc { TimedOut, HostUnreachable, MessageTooLong, ConnectionRefused, ConnectionReset };
SysError ErrorNumber(Errc errc);
bool IsWouldBlock(SysError error);

// An IPv4 stream socket, non-blocking, closed on exec, never raising
// SIGPIPE; kNoSocket with the error.
Socket OpenStreamSocket(SysError *error);
// 0 connected, 1 in progress, -1 failed with the error.
int StartConnect(Socket socket, const Ipv4Address &to, SysError *error);
// The error a finished non-blocking connect left on the socket (0: none).
SysError PendingError(Socket socket);
// Bytes moved; 0 from Recv: the peer closed; -1 with the error.
int64_t Send(Socket socket, const void *data, std::size_t length, SysError *error);
int64_t Recv(Socket socket, void *data, std::size_t length, SysError *error);
// Shuts down both directions and closes.
void ShutdownAndClose(Socket socket);

// A dotted IPv4 address (the system's inet_pton rules); no lookup.
bool ParseDottedIPv4(std::string_view text, uint32_t *address);
// Looks name up (this blocks: only on a resolver's thread): 0 with the
// address, or a nonzero code of the system's resolver.
int LookupIPv4(const char *name, uint32_t *address);

// ---- failure injection --------------------------------------------------

enum class Call : int { Socket, Connect, Send, Recv, Wait, Close, Lookup, StartThread, Count };

// The nth call of that kind from now on (1: the next one) fails with error;
// for Lookup error is the code returned (0 gives a generic failure); a
// failed StartThread starts nothing. nth 0 cancels.
void FailCall(Call call, int nth, SysError error);
// Calls of that kind since the last ResetSeam, the failed ones included.
uint64_t CallCount(Call call);
// No faults pending, counters at zero, hooks removed.
void ResetSeam();

// Replacements of the system's functions, in the layer's types (tests).
struct Hooks {
    int (*lookup)(const char *name, uint32_t *address) = nullptr;
    int (*connect)(Socket socket, const Ipv4Address &to, SysError *error) = nullptr;
};
// Installs hooks and returns the ones they replace.
Hooks SetHooks(const Hooks &hooks);

// While set, every thread start fails.
void SetThreadCreationFails(bool fail);

} // namespace cddb::net
