// What a LoadLibrary/FreeLibrary cycle of cddb.dll leaves behind in heap and
// handles, beside a control DLL with the same static runtime: a cycle with
// no call, one with a failed request, and CDDBShutdown after a failed
// request with the DLL loaded throughout.
#include "cddb.h"
#include "win32_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

using namespace win32test;

namespace {

// Load and unload are quick: 200 cycles. A cycle with a request shows its
// status window, which takes Wine about 80 ms: 50 of those keep the test
// short and still resolve a byte per cycle.
constexpr int kCycles = 200;
constexpr int kRequestCycles = 50;

template <class F> F Get(HMODULE m, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
}

// Bytes in use in every heap of the process.
long long HeapBytes() {
    HANDLE heaps[256];
    const DWORD n = GetProcessHeaps(256, heaps);
    long long total = 0;
    for (DWORD i = 0; i < n && i < 256; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e{};
        while (HeapWalk(heaps[i], &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += static_cast<long long>(e.cbData);
        HeapUnlock(heaps[i]);
    }
    return total;
}

// Handles the process holds, from the system's handle table
// (GetProcessHandleCount gives 0 under Wine).
long long Handles() {
    struct Entry {
        ULONG process;
        BYTE type, flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    using Query = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ULONG length = 0;
        const LONG status = query(16 /* SystemHandleInformation */, buffer.data(), static_cast<ULONG>(buffer.size()), &length);
        if (status == static_cast<LONG>(0xC0000004) /* too small */ && buffer.size() < (1u << 28)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0) return -1;
        break;
    }
    const auto *table = reinterpret_cast<const Table *>(buffer.data());
    long long n = 0;
    for (ULONG i = 0; i < table->count; ++i)
        if (table->entries[i].process == GetCurrentProcessId()) ++n;
    return n;
}

struct Growth {
    double bytes, handles; // per cycle
};

// Runs cycle n times after a few to settle, and what each kept.
template <class F> Growth Measure(int n, F cycle) {
    for (int i = 0; i < 5; ++i) cycle();
    const long long bytes = HeapBytes(), handles = Handles();
    for (int i = 0; i < n; ++i) cycle();
    return {static_cast<double>(HeapBytes() - bytes) / n, static_cast<double>(Handles() - handles) / n};
}

void Report(const char *what, Growth g) {
    std::printf("%-40s %9.1f bytes %6.2f handles per cycle\n", what, g.bytes, g.handles);
}

// A request refused at once, ended by CDDBShutdown.
void FailedRequest(HMODULE dll, HostWindow &host, int port) {
    Get<decltype(&CDDBSettings)>(dll, "CDDBSettings")("127.0.0.1", port, 0, nullptr, 0, "user", "example.org");
    ASSERT_NE(Get<decltype(&CDDBVer)>(dll, "CDDBVer")(host.Handle(), WM_APP + 1), 0);
    auto getLog = Get<decltype(&CDDBGetStatusLog)>(dll, "CDDBGetStatusLog");
    char log[4096] = {};
    const ULONGLONG end = GetTickCount64() + 10000;
    while (std::string(log).find("(Error code: ") == std::string::npos && GetTickCount64() < end) {
        host.Pump(1, false);
        getLog(log, sizeof log, nullptr);
    }
    Get<decltype(&CDDBShutdown)>(dll, "CDDBShutdown")();
    host.Pump(0, false);
}

TEST(Leak, LoadAndUnloadKeepNoMoreThanTheRuntimeDoes) {
    HostWindow host;
    RefusingPort refusing;
    const Growth control = Measure(kCycles, [] {
        HMODULE m = LoadLibraryA("leak_control.dll");
        ASSERT_NE(m, nullptr);
        Get<int (*)(const char *)>(m, "ControlCall")("");
        FreeLibrary(m);
    });
    const Growth bare = Measure(kCycles, [] {
        HMODULE m = LoadLibraryA("cddb.dll");
        ASSERT_NE(m, nullptr);
        FreeLibrary(m);
    });
    const Growth request = Measure(kRequestCycles, [&] {
        HMODULE m = LoadLibraryA("cddb.dll");
        ASSERT_NE(m, nullptr);
        FailedRequest(m, host, refusing.Port());
        FreeLibrary(m);
    });
    HMODULE kept = LoadLibraryA("cddb.dll");
    const Growth shutdown = Measure(kRequestCycles, [&] { FailedRequest(kept, host, refusing.Port()); });
    FreeLibrary(kept);
    Report("control DLL, load and unload", control);
    Report("cddb.dll, load and unload", bare);
    Report("cddb.dll, a failed request between", request);
    Report("CDDBShutdown after a failed request", shutdown);
    // The runtime's own share (its exception pool: about 75 KB on x86_64,
    // 19 KB on i686, and the handles of its locks once they were used)
    // stays with every load, ours and the control's alike. A request adds
    // the runtime's records of the threads it ran (about 1.9 KB on x86_64);
    // the library itself keeps nothing.
    EXPECT_LE(bare.bytes, control.bytes + 256);
    EXPECT_LE(request.bytes, control.bytes + 4096);
    EXPECT_LE(shutdown.bytes, 256);
    EXPECT_LE(bare.handles, control.handles);
    EXPECT_LE(request.handles, control.handles);
    EXPECT_LE(shutdown.handles, 0.05);
}

} // namespace
