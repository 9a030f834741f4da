// Host names to IPv4 addresses without making the asker wait: unknown names
// are queued for a lookup thread of the resolver's own and answered as
// pending; answers, failures included, stay in a small cache.
#pragma once

#include "platform/thread.h"
#include "platform/wait.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace cddb {

// IPv4 address meaning "none" or "lookup failed" (network order).
constexpr uint32_t kAddressNone = 0xFFFFFFFFu;
constexpr int kHostNameMax = 255;

// Free (last use 0), pending (done clear) or done (with an address or none).
struct HostCacheEntry {
    std::atomic<uint32_t> lastUse{0};
    std::atomic<uint8_t> done{0};
    char name[kHostNameMax + 1] = {};
    uint32_t address = 0;
};

class CHostResolver {
public:
    // Seconds for the last-use stamps; never 0.
    using Clock = uint32_t (*)();

    explicit CHostResolver(int entryCount, Clock clock = nullptr);
    // Never waits for the system: a lookup still running is abandoned (its
    // thread ends by itself when the system returns, its answer dropped).
    ~CHostResolver();
    CHostResolver(const CHostResolver &) = delete;
    CHostResolver &operator=(const CHostResolver &) = delete;

    // 0 resolved (address set, network order), 1 pending (ask again), -1
    // failed. Names are compared ignoring letter case; at most 255 characters
    // of a name count. Only one thread may ask.
    int LookupName(std::string_view name, uint32_t &address);
    // Signalled when the lookup thread finishes a name or its pass: the
    // moment asking again may give a new answer. The asker clears it.
    platform::Waker &Answered() { return shared_->answered; }
    // Waits up to timeoutMs for that signal and clears it.
    bool WaitForAnswer(int timeoutMs);
    int EntryCount() const { return shared_->count; }
    // A lookup thread is working; false when none could be started.
    bool LookupRunning() const { return !shared_->idle.load(std::memory_order_acquire); }

private:
    // What the lookup thread touches: shared with it, so that an abandoned
    // thread writes only into memory it still owns.
    struct Shared {
        explicit Shared(int entryCount);
        std::unique_ptr<HostCacheEntry[]> entries;
        int count;
        std::atomic<bool> idle{true};       // no lookup thread runs
        std::atomic<bool> abandoned{false}; // the resolver is gone: stop after this name
        platform::Waker answered;
    };
    void EnsureLookupThread();
    static void LookupPass(Shared &shared);
    uint32_t Now() const;

    std::shared_ptr<Shared> shared_;
    platform::Thread thread_;
    Clock clock_;
};

} // namespace cddb
