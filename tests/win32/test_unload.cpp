// A host that loads cddb.dll itself: requests start the library's threads
// and its status window; CDDBShutdown ends them all within a few seconds,
// also while a server never answers, and FreeLibrary then unloads the DLL.
#include "cddb.h"
#include "win32_test.h"

#include <gtest/gtest.h>

using namespace win32test;

namespace {

template <class F> F Get(HMODULE m, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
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

TEST(Unload, LoadingAndUnloadingWithoutACallLeavesNothing) {
    HMODULE dll = LoadLibraryA("cddb.dll");
    ASSERT_NE(dll, nullptr);
    EXPECT_EQ(LibraryThreadCount(), 0) << DescribeThreads();
    EXPECT_TRUE(FreeLibrary(dll));
    EXPECT_EQ(GetModuleHandleA("cddb.dll"), nullptr);
    EXPECT_EQ(LibraryThreadCount(), 0) << DescribeThreads();
}

} // namespace
