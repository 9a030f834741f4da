// A host that loads cddb.dll itself: requests start the library's threads
// and its status window; CDDBShutdown ends them all within a few seconds,
// also while a server never answers, and FreeLibrary then unloads the DLL.
#include "cddb.h"
#include "win32_test.h"

#include <ws2tcpip.h>

#include <cstring>

#include <gtest/gtest.h>

using namespace win32test;

namespace {

template <class F> F Get(HMODULE m, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
}

// Points the module's import of dll!function at replacement.
bool PatchImport(HMODULE module, const char *dll, const char *function, void *replacement) {
    void *const original = reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(dll), function));
    auto *base = reinterpret_cast<BYTE *>(module);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + reinterpret_cast<IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); original && imp->Name; ++imp) {
        if (_stricmp(reinterpret_cast<char *>(base + imp->Name), dll) != 0) continue;
        for (auto *t = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->FirstThunk); t->u1.Function; ++t) {
            if (reinterpret_cast<void *>(t->u1.Function) != original) continue;
            DWORD old;
            VirtualProtect(&t->u1.Function, sizeof t->u1.Function, PAGE_READWRITE, &old);
            t->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&t->u1.Function, sizeof t->u1.Function, old, &old);
            return true;
        }
    }
    return false;
}

// The system's name lookup, hanging far longer than a shutdown may take.
HANDLE g_lookupEntered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
HANDLE g_lookupRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
INT WSAAPI HangingGetAddrInfo(PCSTR, PCSTR, const ADDRINFOA *, PADDRINFOA *) {
    SetEvent(g_lookupEntered);
    WaitForSingleObject(g_lookupRelease, 60000);
    return WSAHOST_NOT_FOUND;
}

// Loads the DLL with one Winsock import replaced and asks server for its
// version; null when that failed.
HMODULE LoadPatchedAndAsk(HostWindow &host, const char *function, void *replacement, const char *server) {
    HMODULE dll = LoadLibraryA("cddb.dll");
    if (!dll) return nullptr;
    if (!PatchImport(dll, "ws2_32.dll", function, replacement)) return nullptr;
    Get<decltype(&CDDBSettings)>(dll, "CDDBSettings")(server, 80, 0, nullptr, 0, "user", "example.org");
    if (Get<decltype(&CDDBVer)>(dll, "CDDBVer")(host.Handle(), WM_APP + 1) == 0) return nullptr;
    return dll;
}

TEST(Unload, ShutdownAbandonsAHangingLookupWhichKeepsTheModuleUntilItReturns) {
    HostWindow host;
    HMODULE dll = LoadPatchedAndAsk(host, "getaddrinfo", reinterpret_cast<void *>(&HangingGetAddrInfo), "hangs.invalid");
    ASSERT_NE(dll, nullptr);
    const ULONGLONG end = GetTickCount64() + 10000;
    while (WaitForSingleObject(g_lookupEntered, 0) != WAIT_OBJECT_0 && GetTickCount64() < end) host.Pump(10, false);
    ASSERT_EQ(WaitForSingleObject(g_lookupEntered, 0), WAIT_OBJECT_0);

    const ULONGLONG start = GetTickCount64();
    Get<decltype(&CDDBShutdown)>(dll, "CDDBShutdown")();
    EXPECT_LT(GetTickCount64() - start, 2000u);
    EXPECT_EQ(StatusDialog(), nullptr);
    EXPECT_EQ(LibraryThreadCount(), 1) << DescribeThreads(); // the lookup, still in the system
    EXPECT_TRUE(FreeLibrary(dll));
    EXPECT_NE(GetModuleHandleA("cddb.dll"), nullptr); // kept by that thread

    // When the system returns, the thread drops the answer and takes the
    // module with it.
    SetEvent(g_lookupRelease);
    const ULONGLONG gone = GetTickCount64() + 5000;
    while (GetModuleHandleA("cddb.dll") && GetTickCount64() < gone) Sleep(10);
    EXPECT_EQ(GetModuleHandleA("cddb.dll"), nullptr);
    EXPECT_EQ(LibraryThreadCount(), 0) << DescribeThreads();
    EXPECT_TRUE(host.Pump(100, false).empty());
}

// Winsock that cannot start: the log names the system's own error.
int WSAAPI FailingStartup(WORD, LPWSADATA) { return WSASYSNOTREADY; }

TEST(Unload, AWinsockThatCannotStartIsLoggedWithItsError) {
    HostWindow host;
    HMODULE dll = LoadPatchedAndAsk(host, "WSAStartup", reinterpret_cast<void *>(&FailingStartup), "127.0.0.1");
    ASSERT_NE(dll, nullptr);
    auto getLog = Get<decltype(&CDDBGetStatusLog)>(dll, "CDDBGetStatusLog");
    char log[4096] = {};
    const ULONGLONG end = GetTickCount64() + 10000;
    while (!std::strstr(log, "(Error code: ") && GetTickCount64() < end) {
        host.Pump(10, false);
        getLog(log, sizeof log, nullptr);
    }
    EXPECT_NE(std::strstr(log, "(Error code: 0x0000276B)"), nullptr) << log; // WSASYSNOTREADY
    Get<decltype(&CDDBShutdown)>(dll, "CDDBShutdown")();
    EXPECT_TRUE(FreeLibrary(dll));
}

TEST(Unload, ShutdownEndsEveryLibraryThreadAndFreeLibraryUnloads) {
    HostWindow host;
    SilentListener silent;

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HMODULE dll = LoadLibraryA("cddb.dll");
        ASSERT_NE(dll, nullptr);
        // Loading starts nothing. (Wine may start a helper thread of its own
        // at the first load: the baseline is taken after it.)
        EXPECT_EQ(LibraryThreadCount(), 0) << DescribeThreads();
        host.Pump(100, false);
        const int before = ThreadCount();
        auto settings = Get<decltype(&CDDBSettings)>(dll, "CDDBSettings");
        auto ver = Get<decltype(&CDDBVer)>(dll, "CDDBVer");
        auto getLog = Get<decltype(&CDDBGetStatusLog)>(dll, "CDDBGetStatusLog");
        auto shutdown = Get<decltype(&CDDBShutdown)>(dll, "CDDBShutdown");
        ASSERT_TRUE(settings && ver && getLog && shutdown);

        settings("127.0.0.1", silent.port, 0, nullptr, 0, "user", "example.org");
        ASSERT_NE(ver(host.Handle(), WM_APP + 1), 0);
        char log[4096] = {};
        const ULONGLONG end = GetTickCount64() + 10000;
        while (std::string(log).find("Waiting for the response...") == std::string::npos && GetTickCount64() < end) {
            host.Pump(10, false);
            getLog(log, sizeof log, nullptr);
        }
        ASSERT_NE(std::string(log).find("Waiting for the response..."), std::string::npos) << log;
        EXPECT_GE(LibraryThreadCount(), 2) << DescribeThreads(); // client and status threads at least
        EXPECT_NE(StatusDialog(), nullptr);

        // FreeLibrary alone would leave the threads running on pinned code.
        const ULONGLONG start = GetTickCount64();
        shutdown();
        EXPECT_LT(GetTickCount64() - start, 5000u);
        EXPECT_TRUE(WaitThreadCount(before, 5000)) << ThreadCount() << " threads, " << before << " before:" << DescribeThreads();
        EXPECT_EQ(LibraryThreadCount(), 0) << DescribeThreads();
        EXPECT_EQ(StatusDialog(), nullptr);

        EXPECT_TRUE(FreeLibrary(dll));
        EXPECT_EQ(GetModuleHandleA("cddb.dll"), nullptr);
        EXPECT_TRUE(host.Pump(100, false).empty());
    }
}

// A host that forgets CDDBShutdown: its FreeLibrary leaves the code mapped
// under the running threads instead of pulling it away.
TEST(Unload, FreeLibraryWithoutShutdownKeepsTheCodeUnderRunningThreads) {
    HostWindow host;
    SilentListener silent;
    HMODULE dll = LoadLibraryA("cddb.dll");
    ASSERT_NE(dll, nullptr);
    auto settings = Get<decltype(&CDDBSettings)>(dll, "CDDBSettings");
    auto ver = Get<decltype(&CDDBVer)>(dll, "CDDBVer");
    settings("127.0.0.1", silent.port, 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(ver(host.Handle(), WM_APP + 1), 0);
    host.Pump(300, false);
    ASSERT_GE(LibraryThreadCount(), 1);
    EXPECT_TRUE(FreeLibrary(dll));
    host.Pump(300, false);
    EXPECT_NE(GetModuleHandleA("cddb.dll"), nullptr);
    EXPECT_GE(LibraryThreadCount(), 1);
    // Loaded again, the same module ends its threads and can then go.
    dll = LoadLibraryA("cddb.dll");
    ASSERT_NE(dll, nullptr);
    Get<decltype(&CDDBShutdown)>(dll, "CDDBShutdown")();
    const ULONGLONG end = GetTickCount64() + 5000;
    while (LibraryThreadCount() != 0 && GetTickCount64() < end) Sleep(10);
    EXPECT_EQ(LibraryThreadCount(), 0) << DescribeThreads();
    EXPECT_TRUE(FreeLibrary(dll));
    EXPECT_EQ(GetModuleHandleA("cddb.dll"), nullptr);
}

TEST(Unload, TheHostWindowClassGoesWithTheModule) {
    HMODULE dll = LoadLibraryA("cddb.dll");
    ASSERT_NE(dll, nullptr);
    CddbWindow window = Get<decltype(&CDDBCreateWindow)>(dll, "CDDBCreateWindow")(
        [](CddbWindow, uint32_t, uintptr_t, intptr_t, void *) {}, nullptr);
    ASSERT_NE(window, nullptr);
    WNDCLASSEXA info{};
    info.cbSize = sizeof info;
    EXPECT_TRUE(GetClassInfoExA(dll, "CddbHostWindow", &info));
    Get<decltype(&CDDBDestroyWindow)>(dll, "CDDBDestroyWindow")(window);
    EXPECT_TRUE(FreeLibrary(dll));
    EXPECT_FALSE(GetClassInfoExA(dll, "CddbHostWindow", &info));
}

TEST(Unload, LoadingAndUnloadingWithoutACallLeavesNothing) {
    HMODULE dll = LoadLibraryA("cddb.dll");
    ASSERT_NE(dll, nullptr);
    EXPECT_EQ(LibraryThreadCount(), 0) << DescribeThreads();
    EXPECT_TRUE(FreeLibrary(dll));
    EXPECT_EQ(GetModuleHandleA("cddb.dll"), nullptr);
    EXPECT_EQ(LibraryThreadCount(), 0) << DescribeThreads();
}

} // namespace
