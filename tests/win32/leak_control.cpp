// The control for the leak test: a C++ DLL with cddb.dll's static runtime
// (libstdc++ with exceptions, threads and locks) and none of its code, so
// that what one load and unload of it keeps is the toolchain's share.
#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace {
std::mutex g_mutex;
std::string g_text;
} // namespace

extern "C" __declspec(dllexport) int ControlCall(const char *text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    try {
        g_text = text;
        if (g_text.empty()) throw std::runtime_error("empty");
    } catch (const std::exception &) {
        return 0;
    }
    return static_cast<int>(g_text.size());
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
