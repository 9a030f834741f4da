// What the library's lifetime needs of the system: keeping its code mapped
// while its threads run, giving that back after they are joined, and
// knowing when the process is ending (nothing may be joined then).
#pragma once

namespace cddb::platform {

// After every library thread has been joined: releases what the backend
// holds for them (Win32: the module pin and Winsock).
void ReleaseModule();
// True while the process is ending and other threads may already be gone;
// the library's static objects then release nothing that needs a thread.
bool ProcessIsExiting();
// The library is being unloaded (its static destructors run, on POSIX
// under the loader's lock): no thread may be left behind now.
void BeginUnload();
bool UnloadInProgress();

} // namespace cddb::platform
