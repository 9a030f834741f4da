// The library's network calls: every socket(), connect(), send(), recv(),
// poll(), close() and name lookup, and the start of a lookup thread, goes
// through one table here, so that a test can replace a call or make the nth
// use of one fail. Small helpers for non-blocking IPv4 stream sockets sit on
// top of the table and count as the calls they make.
#pragma once

#include <cstdint>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>

namespace cddb::net {

enum class Call : int { Socket, Connect, Send, Recv, Poll, Close, GetAddrInfo, StartThread, Count };

// Null members stand for the system's own function.
struct Syscalls {
    int (*socket)(int domain, int type, int protocol) = nullptr;
    int (*connect)(int fd, const sockaddr *address, socklen_t length) = nullptr;
    ssize_t (*send)(int fd, const void *data, size_t length, int flags) = nullptr;
    ssize_t (*recv)(int fd, void *data, size_t length, int flags) = nullptr;
    int (*poll)(pollfd *fds, nfds_t count, int timeoutMs) = nullptr;
    int (*close)(int fd) = nullptr;
    int (*getaddrinfo)(const char *name, const char *service, const addrinfo *hints, addrinfo **result) = nullptr;
    void (*freeaddrinfo)(addrinfo *result) = nullptr;
};

// Installs a table and returns the one it replaces.
Syscalls SetSyscalls(const Syscalls &table);
// The nth call of that kind from now on (1: the next one) fails: with errno
// set to error, or, for GetAddrInfo, returning error as its EAI_ code. A
// failed StartThread starts nothing. nth 0 cancels.
void FailCall(Call call, int nth, int error);
// Calls of that kind since the last ResetSeam, the failed ones included.
uint64_t CallCount(Call call);
// The system's table back, no faults pending, counters at zero.
void ResetSeam();

int Socket(int domain, int type, int protocol);
int Connect(int fd, const sockaddr *address, socklen_t length);
// Never raises SIGPIPE.
ssize_t Send(int fd, const void *data, size_t length);
ssize_t Recv(int fd, void *data, size_t length);
int Poll(pollfd *fds, nfds_t count, int timeoutMs);
int Close(int fd);
// IPv4 address of name into *address (network order): 0, or the EAI_ code.
int LookupIPv4(const char *name, in_addr *address);
// Starts body on thread; false (nothing started) when no thread can be made.
bool StartThread(std::thread &thread, std::function<void()> body);

// An IPv4 stream socket, non-blocking and closed on exec; -1 with errno.
int OpenStreamSocket();
// Starts a connect on a non-blocking socket: 0 connected, 1 in progress,
// -1 failed with errno.
int StartConnect(int fd, const sockaddr_in &address);
// The error a finished non-blocking connect left on the socket (0: none).
int PendingError(int fd);
// Waits up to timeoutMs for events on fd: the revents, 0 on time-out or an
// interrupted wait, -1 when the wait itself failed.
int WaitReady(int fd, short events, int timeoutMs);
// Shuts down both directions and closes.
void ShutdownAndClose(int fd);
bool IsWouldBlock(int error);
// Dotted text is read as it is; other names are looked up (this blocks, so
// only off the threads that must not wait). Sets family and address.
bool ResolveIPv4(const std::string &host, sockaddr_in &address);

} // namespace cddb::net
