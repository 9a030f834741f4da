// For the layer only: the system's calls as each backend makes them, with
// no fault injection. The portable fronts (net.cpp, wait.cpp, thread.cpp)
// count every call, fail it when a test asks, and only then come here.
#pragma once

#include "platform/thread.h"
#include "platform/wait.h"

#include <functional>

namespace cddb::net::sys {

Socket OpenStreamSocket(SysError *error);
int StartConnect(Socket socket, const Ipv4Address &to, SysError *error);
int64_t Send(Socket socket, const void *data, std::size_t length, SysError *error);
int64_t Recv(Socket socket, void *data, std::size_t length, SysError *error);
void Shutdown(Socket socket);
void Close(Socket socket);
int LookupIPv4(const char *name, uint32_t *address);
// The resolver's code for a lookup that failed for good.
extern const int kLookupFailed;

} // namespace cddb::net::sys

namespace cddb::platform::sys {

// Wait with the sockets' ready flags and *woken already cleared.
int Wait(std::span<Waker *const> wakers, std::span<SocketWait> sockets, Deadline deadline, uint32_t *woken,
         net::SysError *error);
// Starts body on a new thread recorded in impl; false when none was made.
bool StartThread(Thread::Impl &impl, std::function<void()> body);

} // namespace cddb::platform::sys
