// The fault table: per kind of call a counter and a countdown to the call
// that fails, and the hooks that stand in for the system's functions.
#include "platform/fault_table.h"

#include <array>
#include <atomic>

namespace cddb::net {

namespace {
// Counts the calls of each kind and decides which of them fail. FailCall arms a countdown, and
// Injected, run at the top of a call, counts it and takes one step of that countdown. The state is
// atomic globals with no lock, so several threads can share it, and ResetSeam puts it back to its
// starting values.
struct Fault {
    std::atomic<uint64_t> calls{0};
    std::atomic<int> countdown{0};
    std::atomic<SysError> error{0};
};
std::array<Fault, static_cast<std::size_t>(Call::Count)> g_faults;
std::atomic<decltype(Hooks::lookup)> g_lookup{nullptr};
std::atomic<decltype(Hooks::connect)> g_connect{nullptr};
std::atomic<bool> g_threadsFail{false};

Fault &FaultOf(Call call) { return g_faults[static_cast<std::size_t>(call)]; }
} // namespace

namespace detail {

bool Injected(Call call, SysError &error) {
    Fault &f = FaultOf(call);
    f.calls.fetch_add(1, std::memory_order_relaxed);
    // Tested before the countdown, so a pending nth StartThread failure is not used up while the
    // flag is set.
    if (call == Call::StartThread && g_threadsFail.load(std::memory_order_acquire)) {
        error = 0;
        return true;
    }
    int n = f.countdown.load(std::memory_order_acquire);
    while (n > 0) {
        // A lost exchange reloads n, so no two threads take the same step. With nth 3 the steps 3
        // to 2 and 2 to 1 pass, and 1 to 0 fails the call.
        if (f.countdown.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
            if (n != 1) return false;
            error = f.error.load(std::memory_order_acquire);
            return true;
        }
    }
    return false;
}

Hooks CurrentHooks() {
    Hooks h;
    h.lookup = g_lookup.load(std::memory_order_acquire);
    h.connect = g_connect.load(std::memory_order_acquire);
    return h;
}

} // namespace detail

void FailCall(Call call, int nth, SysError error) {
    Fault &f = FaultOf(call);
    // Stored before the countdown: a call that sees the new count must also see its error.
    f.error.store(error, std::memory_order_release);
    f.countdown.store(nth < 0 ? 0 : nth, std::memory_order_release);
}

uint64_t CallCount(Call call) { return FaultOf(call).calls.load(std::memory_order_relaxed); }

Hooks SetHooks(const Hooks &hooks) {
    Hooks old;
    old.lookup = g_lookup.exchange(hooks.lookup);
    old.connect = g_connect.exchange(hooks.connect);
    return old;
}

void SetThreadCreationFails(bool fail) { g_threadsFail.store(fail, std::memory_order_release); }

void ResetSeam() {
    SetHooks(Hooks{});
    g_threadsFail.store(false);
    for (Fault &f : g_faults) {
        f.countdown.store(0);
        f.error.store(0);
        f.calls.store(0);
    }
}

} // namespace cddb::net
