// The few socket calls of the scripted server, on each system's own API
// (POSIX sockets or Winsock), so that the same server runs in the Windows
// test programs. Descriptors are ints: Winsock's handles fit in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cddb::test::sock {

enum : short { kIn = 1, kOut = 2, kHangup = 4 };
struct PollEntry {
    int fd; // -1: ignored
    short events;
    short revents;
};

// A non-blocking listener on 127.0.0.1 (port 0: any): the descriptor and the
// port, or -1.
int Listen(uint16_t port, uint16_t *bound);
// A port nobody listens on just now.
uint16_t UnusedPort();
// A non-blocking accepted connection with Nagle off, or -1 when none waits.
int Accept(int listener);
void Close(int fd);
// >= 0 bytes, -1 with WouldBlock() telling a full or empty buffer.
long long Send(int fd, const char *data, std::size_t length);
long long Recv(int fd, char *data, std::size_t length);
bool WouldBlock();
void ShutdownWrite(int fd);
// The next close resets the connection instead of ending it.
void SetResetOnClose(int fd);
// Waits up to timeoutMs; the number of ready entries, or -1.
int Poll(std::vector<PollEntry> &entries, int timeoutMs);

// A coalescing wake-up that Poll can wait on.
int OpenWaker();
void SignalWaker(int waker);
void ClearWaker(int waker);
void CloseWaker(int waker);

} // namespace cddb::test::sock
