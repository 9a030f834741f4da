// The record cache.
#include "cache.h"

namespace cddb::server {

std::shared_ptr<const std::string> RecordCache::Get(uint64_t key) {
    std::lock_guard hold(lock_);
    const auto it = items_.find(key);
    if (it == items_.end()) return nullptr;
    // Splicing relinks the node without copying it, so the iterator kept in items_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    // The caller shares ownership, so the text outlives an eviction by another thread.
    return it->second->text;
}

void RecordCache::Put(uint64_t key, std::shared_ptr<const std::string> text) {
    const std::size_t cost = text->size() + kOverhead;
    if (cost > maxBytes_ / 8) return; // one huge record must not empty the cache
    std::lock_guard hold(lock_);
    // The old entry goes first: otherwise its bytes would stay counted, and emplace would keep the
    // old iterator for this key.
    if (const auto it = items_.find(key); it != items_.end()) EraseLocked(it);
    order_.push_front(Item{key, std::move(text)});
    items_.emplace(key, order_.begin());
    bytes_ += cost;
    while (bytes_ > maxBytes_ && !order_.empty()) EraseLocked(items_.find(order_.back().key));
}

void RecordCache::Erase(uint64_t key) {
    std::lock_guard hold(lock_);
    if (const auto it = items_.find(key); it != items_.end()) EraseLocked(it);
}

void RecordCache::Clear() {
    std::lock_guard hold(lock_);
    order_.clear();
    items_.clear();
    bytes_ = 0;
}

std::size_t RecordCache::Bytes() const {
    std::lock_guard hold(lock_);
    return bytes_;
}

void RecordCache::EraseLocked(std::unordered_map<uint64_t, std::list<Item>::iterator>::iterator it) {
    // The size is read while the list node still exists, and the node is erased while the map
    // entry still holds its iterator.
    bytes_ -= it->second->text->size() + kOverhead;
    order_.erase(it->second);
    items_.erase(it);
}

} // namespace cddb::server
