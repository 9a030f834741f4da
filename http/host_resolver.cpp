// The resolver's cache and its lookup thread. The two share the entries
// without a lock: the lookup thread writes a pending entry's address and
// then sets done (release); the asker reads done (acquire) before the
// address. The asker writes a new entry's name and address and then clears
// done and stamps the last use (release); the lookup thread reads the stamp
// and done (acquire) before the name. Neither writes a field the other one
// may be writing.
#include "http/host_resolver.h"

#include "base/text.h"
#include "platform/net.h"

#include <cstring>
#include <ctime>

namespace cddb {

namespace {
uint32_t SystemSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

// The name as the cache keeps it: at most 255 characters, NUL-terminated.
void CopyName(std::string_view name, char (&out)[kHostNameMax + 1]) {
    std::size_t n = name.size() < kHostNameMax ? name.size() : kHostNameMax;
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}
} // namespace

CHostResolver::Shared::Shared(int entryCount)
    : entries(new HostCacheEntry[entryCount > 0 ? entryCount : 1]), count(entryCount > 0 ? entryCount : 1) {}

CHostResolver::CHostResolver(int entryCount, Clock clock)
    : shared_(std::make_shared<Shared>(entryCount)), clock_(clock ? clock : SystemSeconds) {}

CHostResolver::~CHostResolver() {
    // A system lookup can take far longer than a shutdown may wait (15 s
    // and more): a running pass is left to finish on its own. The thread
    // holds the shared state, and the platform keeps its code loaded.
    shared_->abandoned.store(true, std::memory_order_release);
    if (shared_->idle.load(std::memory_order_acquire))
        thread_.Join();
    else
        thread_.Detach();
}

bool CHostResolver::WaitForAnswer(int timeoutMs) {
    platform::Waker *const wakers[] = {&shared_->answered};
    net::SysError error = 0;
    const bool woken = platform::Wait(wakers, {}, platform::DeadlineIn(timeoutMs), nullptr, &error) > 0;
    shared_->answered.Clear();
    return woken;
}

uint32_t CHostResolver::Now() const {
    uint32_t now = clock_();
    return now ? now : 1; // 0 marks a free slot
}

int CHostResolver::LookupName(std::string_view name, uint32_t &address) {
    HostCacheEntry *const entries = shared_->entries.get();
    const int count = shared_->count;
    char wanted[kHostNameMax + 1];
    CopyName(name, wanted);
    if (uint32_t dotted = 0; net::ParseDottedIPv4(wanted, &dotted)) {
        address = dotted;
        return 0;
    }
    const std::string_view key(wanted);

    for (int i = 0; i < count; ++i) {
        HostCacheEntry &e = entries[i];
        if (e.lastUse.load(std::memory_order_relaxed) == 0 || !EqualsIgnoreCase(key, e.name)) continue;
        e.lastUse.store(Now(), std::memory_order_release);
        if (e.done.load(std::memory_order_acquire)) {
            if (e.address == kAddressNone) return -1;
            address = e.address;
            return 0;
        }
        EnsureLookupThread();
        return 1;
    }

    // A free slot, else the done entry used longest ago; pending entries are
    // never taken over.
    int slot = -1;
    uint32_t oldest = 0;
    for (int i = 0; i < count; ++i) {
        HostCacheEntry &e = entries[i];
        const uint32_t used = e.lastUse.load(std::memory_order_relaxed);
        if (used == 0) {
            slot = i;
            break;
        }
        if (e.done.load(std::memory_order_acquire) && (slot < 0 || used < oldest)) {
            slot = i;
            oldest = used;
        }
    }
    if (slot < 0) return -1;

    HostCacheEntry &e = entries[slot];
    std::memcpy(e.name, wanted, sizeof wanted);
    e.address = kAddressNone;
    e.done.store(0, std::memory_order_release);
    e.lastUse.store(Now(), std::memory_order_release);
    EnsureLookupThread();
    return 1;
}

void CHostResolver::EnsureLookupThread() {
    if (!shared_->idle.load(std::memory_order_acquire)) return; // the running pass, or a later one, takes it
    thread_.Join();                                               // done with its pass
    shared_->idle.store(false, std::memory_order_release);
    if (!thread_.Start([shared = shared_] { LookupPass(*shared); })) shared_->idle.store(true, std::memory_order_release);
}

void CHostResolver::LookupPass(Shared &shared) {
    for (int i = 0; i < shared.count; ++i) {
        if (shared.abandoned.load(std::memory_order_acquire)) break; // nobody asks any more
        HostCacheEntry &e = shared.entries[i];
        if (e.lastUse.load(std::memory_order_acquire) == 0 || e.done.load(std::memory_order_acquire)) continue;
        char name[kHostNameMax + 1];
        std::memcpy(name, e.name, sizeof name);
        uint32_t found = 0;
        e.address = net::LookupIPv4(name, &found) == 0 ? found : kAddressNone;
        e.done.store(1, std::memory_order_release);
        shared.answered.Signal();
    }
    shared.idle.store(true, std::memory_order_release);
    shared.answered.Signal();
}

} // namespace cddb
