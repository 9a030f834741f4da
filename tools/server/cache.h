// Recently read records kept in memory, least recently used first out,
// within a bound on their total size.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cddb::server {

class RecordCache {
public:
    explicit RecordCache(std::size_t maxBytes) : maxBytes_(maxBytes) {}
    std::shared_ptr<const std::string> Get(uint64_t key);
    void Put(uint64_t key, std::shared_ptr<const std::string> text);
    void Erase(uint64_t key);
    void Clear();
    std::size_t Bytes() const;

private:
    // What an entry costs beyond its text.
    static constexpr std::size_t kOverhead = 96;
    struct Item {
        uint64_t key;
        std::shared_ptr<const std::string> text;
    };
    void EraseLocked(std::unordered_map<uint64_t, std::list<Item>::iterator>::iterator it);

    const std::size_t maxBytes_;
    mutable std::mutex lock_;
    std::list<Item> order_; // most recent first
    std::unordered_map<uint64_t, std::list<Item>::iterator> items_;
    std::size_t bytes_ = 0;
};

} // namespace cddb::server
