// A host that loads cddb.dll itself: requests start the library's threads
// and its status window; CDDBShutdown ends them all within a few seconds,
// also while a server never answers, and FreeLibrary then unloads the DLL.
#include "cddb.h"
#include "win32_test.h"

#include <gtest/gtest.h>

using namespace win32test;

namespace {

template <class F> F Get(HMODULE m, const char *name) { return reinterpret_cast<F>(GetProcAddress(m, name)); }

TEST(Unload, ShutdownEndsEveryLibraryThreadAndFreeLibraryUnloads) {
    HostWindow host;
    LoopbackServer silent({}); // takes the connection and never answers
    const int before = ThreadCount();
    ASSERT_GT(before, 0);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HMODULE dll = LoadLibraryA("cddb.dll");
        ASSERT_NE(dll, nullptr);
        // Loading starts nothing.
        EXPECT_EQ(ThreadCount(), before);
        auto settings = Get<decltype(&CDDBSettings)>(dll, "CDDBSettings");
        auto ver = Get<decltype(&CDDBVer)>(dll, "CDDBVer");
        auto getLog = Get<decltype(&CDDBGetStatusLog)>(dll, "CDDBGetStatusLog");
        auto shutdown = Get<decltype(&CDDBShutdown)>(dll, "CDDBShutdown");
        ASSERT_TRUE(settings && ver && getLog && shutdown);

        settings("127.0.0.1", silent.Port(), 0, nullptr, 0, "user", "example.org");
        ASSERT_NE(ver(host.Handle(), WM_APP + 1), 0);
        char log[4096] = {};
        const ULONGLONG end = GetTickCount64() + 10000;
        while (std::string(log).find("Sending request...") == std::string::npos && GetTickCount64() < end) {
            host.Pump(10, false);
            getLog(log, sizeof log, nullptr);
        }
        ASSERT_NE(std::string(log).find("Sending request..."), std::string::npos) << log;
        EXPECT_GT(ThreadCount(), before);
        EXPECT_NE(FindWindowA("#32770", "Accessing freedb..."), nullptr);

        // FreeLibrary alone would leave the threads running on pinned code.
        const ULONGLONG start = GetTickCount64();
        shutdown();
        EXPECT_LT(GetTickCount64() - start, 5000u);
        EXPECT_TRUE(WaitThreadCount(before, 5000)) << ThreadCount() << " threads, " << before << " before";
        EXPECT_EQ(FindWindowA("#32770", "Accessing freedb..."), nullptr);

        EXPECT_TRUE(FreeLibrary(dll));
        EXPECT_EQ(GetModuleHandleA("cddb.dll"), nullptr);
        EXPECT_TRUE(host.Pump(100, false).empty());
    }
}

TEST(Unload, LoadingAndUnloadingWithoutACallLeavesNothing) {
    const int before = ThreadCount();
    HMODULE dll = LoadLibraryA("cddb.dll");
    ASSERT_NE(dll, nullptr);
    EXPECT_TRUE(FreeLibrary(dll));
    EXPECT_EQ(GetModuleHandleA("cddb.dll"), nullptr);
    EXPECT_EQ(ThreadCount(), before);
}

} // namespace
