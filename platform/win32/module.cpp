// Library lifetime on Win32. DllMain does nothing that waits: no thread is
// started or joined under the loader lock. Every library thread pins the
// module while it runs; CDDBShutdown joins them outside the loader lock,
// after which FreeLibrary unloads the DLL. At process exit the
// other threads are already gone, and the static objects release nothing.
#include "cddb.h"
#include "platform/module.h"
#include "platform/win32/system.h"

#include <atomic>
#include <mutex>

namespace cddb::platform {

namespace {
std::atomic<bool> g_processExiting{false};
std::mutex g_holdMutex;
bool g_winsock = false;
} // namespace

namespace win32 {

HMODULE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

int EnsureWinsock(bool restart) {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    if (g_winsock && !restart) return 0;
    // A restart takes back the start the host's WSACleanup used up: the
    // library still holds one, given back once by ReleaseModule.
    WSADATA data;
    const int error = WSAStartup(MAKEWORD(2, 2), &data);
    if (error == 0) g_winsock = true;
    return error;
}

} // namespace win32

void ReleaseModule() {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    if (g_winsock) WSACleanup();
    g_winsock = false;
}

bool ProcessIsExiting() { return g_processExiting.load(std::memory_order_acquire); }
// Unloading runs nothing of the library's on Win32 (DllMain returns at
// once); every thread pins the module, so none is ever cut off.
void BeginUnload() {}
bool UnloadInProgress() { return false; }

} // namespace cddb::platform

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    if (reason == DLL_PROCESS_DETACH && reserved)
        cddb::platform::g_processExiting.store(true, std::memory_order_release);
    return TRUE;
}

// The library's windows live on its own threads, never on a host thread, so
// nothing of the host's is consumed.
extern "C" CDDB_EXPORT int32_t CDDB_CALL FilterDllMsg(MSG *) { return 0; }
