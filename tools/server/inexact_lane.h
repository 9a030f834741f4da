// The lane of the expensive commands: an inexact query reads a window of
// the index that may be wide, so such queries run on threads of their own
// and never hold up the cheap ones (exact queries, reads), and each client
// address gets a fair share of the lane: its capacity divided among the
// addresses that use it now, with room kept for one more.
#pragma once

#include "command_pool.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cddb::server {

// How many jobs of one address the lane takes: nothing beyond its capacity,
// and for each address its share. Pure bookkeeping, without threads.
class FairShare {
public:
    explicit FairShare(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    // Counts a job of key in when there is room for it.
    bool Enter(const std::string &key) {
        std::lock_guard hold(lock_);
        // A share leaves room for one address more, so that a newcomer is
        // not shut out by those that came first.
        const std::size_t others = perKey_.size() - perKey_.count(key);
        const std::size_t share = std::max<std::size_t>(1, capacity_ / (others + 2));
        std::size_t &mine = perKey_[key];
        if (total_ >= capacity_ || mine >= share) {
            if (mine == 0) perKey_.erase(key);
            return false;
        }
        ++mine;
        ++total_;
        return true;
    }
    void Leave(const std::string &key) {
        std::lock_guard hold(lock_);
        auto it = perKey_.find(key);
        if (it == perKey_.end()) return;
        --total_;
        if (--it->second == 0) perKey_.erase(it);
    }
    std::size_t Capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    std::mutex lock_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::size_t> perKey_;
};

class InexactLane {
public:
    void Start(std::size_t threads, std::size_t maxQueued) {
        share_ = std::make_unique<FairShare>(threads + maxQueued);
        pool_.Start(threads, maxQueued);
    }
    void Stop() { pool_.Stop(); }

    // False when the lane is full or key has its share: the caller refuses.
    bool TryPost(const std::string &key, std::function<void()> job) {
        if (!share_ || !share_->Enter(key)) return false;
        // Counted out when the job ends, or when it is dropped unrun.
        auto counted = std::shared_ptr<void>(nullptr, [share = share_.get(), key](void *) { share->Leave(key); });
        if (pool_.TryPost([job = std::move(job), counted = std::move(counted)] { job(); })) return true;
        return false;
    }

private:
    std::unique_ptr<FairShare> share_;
    CommandPool pool_;
};

} // namespace cddb::server
