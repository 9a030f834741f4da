// What the Win32 backend files share: the system headers in one order, and
// the module's own lifetime state (the DLL's handle, whether the process is
// ending, the pin that keeps the code mapped while library threads run).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

// <windows.h> names these as macros; the layer has functions of the same
// names.
#undef CreateWindow
#undef SetWindowText

namespace cddb::platform::win32 {

// The module that holds the library's code and resources (cddb.dll, or the
// program when the library is linked in).
HMODULE ThisModule();
// Winsock is started once, lazily, on the first socket call and never under
// the loader lock; again when a host's surplus WSACleanup stopped it
// (restart set). 0, or the error WSAStartup gave.
int EnsureWinsock(bool restart = false);
// Marks the calling thread as a library thread: its waits also dispatch the
// thread's window messages (the status dialog).
void SetLibraryThread();
bool IsLibraryThread();

} // namespace cddb::platform::win32
