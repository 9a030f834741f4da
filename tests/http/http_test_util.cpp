// The fake name lookup behind the call table, and the test guards.
#include "http_test_util.h"

#include "http/limits.h"
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace cddb::test {

namespace {
struct FakeState {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> table;
    std::vector<std::string> names;
    bool held = false;
    int inside = 0; // calls not returned yet: an abandoned lookup's thread too
};
FakeState g_fake;

int FakeLookupName(const char *name, uint32_t *address) {
    std::unique_lock<std::mutex> lock(g_fake.mutex);
    ++g_fake.inside;
    struct Leave {
        ~Leave() {
            --g_fake.inside;
            g_fake.changed.notify_all();
        }
    } leave;
    g_fake.names.emplace_back(name);
    g_fake.changed.notify_all();
    g_fake.changed.wait_for(lock, std::chrono::seconds(5), [] { return !g_fake.held; });
    auto it = g_fake.table.find(name);
    if (it == g_fake.table.end()) return EAI_NONAME;
    in_addr a{};
    inet_pton(AF_INET, it->second.c_str(), &a);
    *address = a.s_addr;
    return 0;
}
} // namespace

FakeLookup::FakeLookup(Table table) {
    {
        std::lock_guard<std::mutex> lock(g_fake.mutex);
        g_fake.table = std::move(table);
        g_fake.names.clear();
        g_fake.held = false;
    }
    net::Hooks hooks;
    hooks.lookup = FakeLookupName;
    net::SetHooks(hooks);
}

FakeLookup::~FakeLookup() {
    Release();
    net::SetHooks(net::Hooks{});
    // A lookup its resolver abandoned still runs here: it must be out
    // before the next test, or the program's end, takes its state away.
    std::unique_lock<std::mutex> lock(g_fake.mutex);
    g_fake.changed.wait_for(lock, std::chrono::seconds(5), [] { return g_fake.inside == 0; });
}

void FakeLookup::Hold() {
    std::lock_guard<std::mutex> lock(g_fake.mutex);
    g_fake.held = true;
}

void FakeLookup::Release() {
    std::lock_guard<std::mutex> lock(g_fake.mutex);
    g_fake.held = false;
    g_fake.changed.notify_all();
}

std::vector<std::string> FakeLookup::Names() const {
    std::lock_guard<std::mutex> lock(g_fake.mutex);
    return g_fake.names;
}

bool FakeLookup::WaitCalls(std::size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(g_fake.mutex);
    return g_fake.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return g_fake.names.size() >= count; });
}

SeamGuard::SeamGuard() {
    net::ResetSeam();
    SetTimeoutsForTesting(0, 0);
    SetTransferLimitsForTesting(0, 0);
}

SeamGuard::~SeamGuard() {
    net::ResetSeam();
    SetTimeoutsForTesting(0, 0);
    SetTransferLimitsForTesting(0, 0);
}

bool PollUntil(const std::function<bool()> &done, int timeoutMs, const std::function<void()> &step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (step)
            step();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::chrono::nanoseconds ThreadCpuTime() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

} // namespace cddb::test
