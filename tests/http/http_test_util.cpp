// The fake name lookup behind the call table, and the test guards.
#include "http_test_util.h"

#include "client/messages.h"
#include "http/fetch_job.h"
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
// Lets HTTP code be tested with scripted name lookups and a loop thread whose events can be
// inspected. FakeLookup installs a lookup function in the net hooks; that function and the
// FakeLookup methods share one global state under one mutex, so two FakeLookup objects cannot be
// used side by side. TransportLoop posts a task that builds and starts a job, records the job's
// events as messages arrive, passes them on, and drops the job when it reports its end. The test
// thread meanwhile polls a counter and reads copies taken under the lock.
struct FakeState {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> table;
    std::vector<std::string> names;
    bool held = false;
    int inside = 0; // calls not returned yet: an abandoned lookup's thread too
};
// Global because the lookup function gets no context argument and may still be running on another
// thread when a test ends.
FakeState g_fake;

int FakeLookupName(const char *name, uint32_t *address) {
    std::unique_lock<std::mutex> lock(g_fake.mutex);
    ++g_fake.inside;
    // Declared after the lock and so destroyed before it: the count drops with the mutex still
    // held, on both return paths.
    struct Leave {
        ~Leave() {
            --g_fake.inside;
            g_fake.changed.notify_all();
        }
    } leave;
    g_fake.names.emplace_back(name);
    // Announced before the wait, so WaitCalls can see a lookup that is being held.
    g_fake.changed.notify_all();
    // The wait gives up the mutex, so Release can get in. After 5 s the lookup goes on even if
    // still held.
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
    // Installed after the state is filled, so a lookup through the hook finds the new table. The
    // count of running calls is not reset, as older calls may still be inside.
    net::Hooks hooks;
    hooks.lookup = FakeLookupName;
    net::SetHooks(hooks);
}

FakeLookup::~FakeLookup() {
    // Without this a held lookup would sit out its 5 s before the wait below could end.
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

// Counts calls that have begun since the FakeLookup was made, repeated names included, whether or
// not they have returned.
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

// Runs also when a failed ASSERT leaves the test early, so the next test does not inherit its
// faults or limits.
SeamGuard::~SeamGuard() {
    net::ResetSeam();
    SetTimeoutsForTesting(0, 0);
    SetTransferLimitsForTesting(0, 0);
}

// The condition is tested before the deadline, so it is tested at least once even with a timeout
// of 0, and what the last step achieved still counts. A given step replaces the 2 ms sleep and
// must do its own waiting, or the loop spins.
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

// Sleeping adds nothing to this clock, so the difference of two readings on one thread tells
// waiting from spinning.
std::chrono::nanoseconds ThreadCpuTime() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

CddbRequest TransportRequest(std::string host, int32_t port) {
    CddbRequest r;
    r.serverHost = std::move(host);
    r.serverPort = port;
    r.command = ClientMsgMotd;
    r.id = 42;
    return r;
}

struct TransportLoop::State {
    // Guards seen and done, which the test thread reads; live is used without it.
    std::mutex mutex;
    std::vector<Seen> seen;
    int done = 0;
    std::vector<std::unique_ptr<CHttpTransport>> live; // the loop's own
};

TransportLoop::TransportLoop() : state_(std::make_unique<State>()) {}

TransportLoop::~TransportLoop() {
    // The transports go on the loop, before it ends.
    PostTask([this] { state_->live.clear(); });
    RequestStop();
    // Joined here because tasks and PreTranslateMessage use state_, which is gone before the base
    // destructor runs.
    Join();
}

// The task holds copies of both arguments, as it may run after the caller's are gone.
void TransportLoop::Get(const CddbRequest &request, const std::string &pathAndQuery) {
    PostTask([this, request, pathAndQuery] {
        auto job = std::make_unique<CHttpFetchJob>(*this, ClientMsgTransport, request, pathAndQuery,
                                                   [this](CHttpTransport *done) {
                                                       // Last: erasing frees this very function.
                                                       State &state = *state_;
                                                       {
                                                           std::lock_guard<std::mutex> lock(state.mutex);
                                                           ++state.done;
                                                       }
                                                       for (auto it = state.live.begin(); it != state.live.end(); ++it)
                                                           if (it->get() == done) {
                                                               state.live.erase(it);
                                                               return;
                                                           }
                                                   });
        CHttpTransport *raw = job.get();
        // Stored before the start, so the end callback finds the job however early it comes.
        state_->live.push_back(std::move(job));
        raw->Start();
    });
}

// The count covers the loop's whole life, not just the time since this call.
bool TransportLoop::WaitDone(int timeoutMs, int count) {
    return PollUntil([&] {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->done >= count;
    }, timeoutMs);
}

std::vector<TransportLoop::Seen> TransportLoop::Events() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->seen;
}

std::vector<int> TransportLoop::EventNumbers() {
    std::vector<int> out;
    for (const Seen &s : Events()) out.push_back(s.event);
    return out;
}

bool TransportLoop::PreTranslateMessage(const platform::Message &m) {
    if (m.message != ClientMsgTransport) return false;
    auto *status = reinterpret_cast<TransferStatus *>(m.lParam);
    const int event = static_cast<int>(m.wParam);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Recorded before the event is handed on, since handling can free the transport. Once
        // WaitDone succeeds, the last event is therefore in the list.
        state_->seen.push_back({event, status->TakePostedError(), event == kEventComplete ? status->reply : HttpReply{},
                                status->requestId, status->command, status->failure});
    }
    // Called with the mutex released: the end callback locks it again, which would deadlock.
    if (status->handled) status->handled(status, event);
    return true;
}

// If the loop cannot start, or 10 s pass, done stays false; events seen by then are still
// returned. The failure kept is that of the last event.
FetchResult Fetch(const std::string &server, uint16_t port, const std::string &path, const std::string &proxy) {
    CddbRequest request = TransportRequest(server, port);
    if (!proxy.empty()) {
        request.useProxy = true;
        request.proxyHost = proxy;
    }
    FetchResult result;
    TransportLoop loop;
    if (!loop.Start()) return result;
    loop.Get(request, path);
    result.done = loop.WaitDone(10000);
    for (const TransportLoop::Seen &s : loop.Events()) {
        result.events.push_back(s.event);
        result.failure = s.failure;
        if (s.event == kEventComplete) result.reply = s.reply;
    }
    return result;
}

} // namespace cddb::test
