// Loading and unloading the shared library as a host does: nothing starts at
// load, and unloading stops and joins every thread the library started, also
// while a request waits on a server that never answers; a name lookup that
// hangs in the system is left to end on its own, its code kept loaded.
#include "cddb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Sanitizer runtimes start helper threads of their own on the first thread
// created; count from after that.
int ThreadCount();

int Baseline() {
    std::thread([] {}).join();
    return ThreadCount();
}

int ThreadCount() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

bool WaitThreads(int expected, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (ThreadCount() != expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Library {
    void *handle = dlopen(CDDB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle) dlclose(handle);
    }
    template <class F> F Get(const char *name) { return reinterpret_cast<F>(dlsym(handle, name)); }
    void Unload() {
        ASSERT_EQ(dlclose(handle), 0);
        handle = nullptr;
    }
};

// A server that takes connections into its backlog and never says a word.
struct SilentServer {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentServer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 16);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd); }
};

TEST(Module, LoadingAndUnloadingWithoutACallStartsNothing) {
    const int before = Baseline();
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_EQ(ThreadCount(), before);
    auto filter = lib.Get<int32_t (*)(CddbMessage *)>("FilterDllMsg");
    ASSERT_NE(filter, nullptr);
    CddbMessage m{nullptr, 0x0100, 1, 2};
    EXPECT_EQ(filter(&m), 0);
    auto log = lib.Get<decltype(&CDDBGetStatusLog)>("CDDBGetStatusLog");
    ASSERT_NE(log, nullptr);
    char text[8] = "x";
    int32_t visible = 7;
    EXPECT_EQ(log(text, sizeof text, &visible), 0); // before the first request
    EXPECT_STREQ(text, "");
    EXPECT_EQ(visible, 0);
    EXPECT_EQ(ThreadCount(), before);
    lib.Unload();
    EXPECT_EQ(ThreadCount(), before);
}

TEST(Module, UnloadingWhileRequestsWaitOnAServerStopsEverything) {
    SilentServer server;
    const int before = Baseline();
    for (int round = 0; round < 2; ++round) {
        Library lib;
        ASSERT_NE(lib.handle, nullptr) << dlerror();
        auto settings = lib.Get<decltype(&CDDBSettings)>("CDDBSettings");
        auto create = lib.Get<decltype(&CDDBCreateWindow)>("CDDBCreateWindow");
        auto ver = lib.Get<decltype(&CDDBVer)>("CDDBVer");
        auto submit = lib.Get<decltype(&CDDBSubmit)>("CDDBSubmit");
        auto log = lib.Get<decltype(&CDDBGetStatusLog)>("CDDBGetStatusLog");
        ASSERT_TRUE(settings && create && ver && submit && log);
        settings("127.0.0.1", server.port, 0, nullptr, 0, "user", "host");
        CddbWindow window = create([](CddbWindow, uint32_t, uintptr_t, intptr_t, void *) {}, nullptr);
        ASSERT_NE(ver(window, 0x500), 0);
        int32_t toc[102] = {1, 0};
        toc[101] = 7500;
        CddbSubmitRecord record{};
        record.toc = toc;
        record.category = "misc";
        ASSERT_NE(submit(window, 0x501, &record), 0); // replaces the GET, which runs on
        ASSERT_NE(ver(window, 0x502), 0);
        EXPECT_GT(ThreadCount(), before);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lib.Unload();
        EXPECT_TRUE(WaitThreads(before, 1000)) << ThreadCount() << " threads, " << before << " before";
    }
}

// The system's name lookup as the library sees it: this program's own
// getaddrinfo comes first. While hanging is set it holds far longer than
// unloading may take.
std::mutex g_lookupMutex;
std::condition_variable g_lookupChanged;
bool g_hanging = false, g_entered = false, g_released = false, g_returned = false;

bool WaitLookup(bool &flag) {
    std::unique_lock<std::mutex> lock(g_lookupMutex);
    return g_lookupChanged.wait_for(lock, std::chrono::seconds(5), [&] { return flag; });
}

// CDDBShutdown leaves the hanging lookup's thread to end on its own; the
// library stays loaded under it, and an unload then finds nothing to stop.
TEST(Module, ShutdownWhileANameLookupHangsReturnsAndKeepsTheCodeForTheLookup) {
    const int before = Baseline();
    g_hanging = true;
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    lib.Get<decltype(&CDDBSettings)>("CDDBSettings")("hangs.invalid", 80, 0, nullptr, 0, "user", "host");
    CddbWindow window =
        lib.Get<decltype(&CDDBCreateWindow)>("CDDBCreateWindow")([](CddbWindow, uint32_t, uintptr_t, intptr_t, void *) {}, nullptr);
    ASSERT_NE(lib.Get<decltype(&CDDBVer)>("CDDBVer")(window, 0x500), 0);
    ASSERT_TRUE(WaitLookup(g_entered));

    const auto start = std::chrono::steady_clock::now();
    lib.Get<decltype(&CDDBShutdown)>("CDDBShutdown")();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The lookup, still in the system; a joined thread may stay listed for
    // a moment after its join returned.
    EXPECT_TRUE(WaitThreads(before + 1, 1000)) << ThreadCount() << " threads, " << before << " before";
    lib.Unload();
    // The lookup's thread still runs in the library's code, which stays.
    void *still = dlopen(CDDB_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still) dlclose(still);

    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        g_released = true;
        g_lookupChanged.notify_all();
    }
    EXPECT_TRUE(WaitLookup(g_returned));
    EXPECT_TRUE(WaitThreads(before, 2000)) << ThreadCount() << " threads, " << before << " before";
}

} // namespace

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
    if (!g_hanging) {
        using Real = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
        static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
        return real(node, service, hints, res);
    }
    std::unique_lock<std::mutex> lock(g_lookupMutex);
    g_entered = true;
    g_lookupChanged.notify_all();
    g_lookupChanged.wait_for(lock, std::chrono::seconds(60), [] { return g_released; });
    g_returned = true;
    g_lookupChanged.notify_all();
    return EAI_NONAME;
}
