// The deadlines of one event loop's connections: a binary heap ordered by
// time, each item knowing its own place so that moving or removing it costs
// O(log n), and the loop's one timer is set for the earliest. No locks: a
// loop's heap is touched by that loop's thread alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace cddb::server {

class DeadlineHeap {
public:
    using Clock = std::chrono::steady_clock;

    // What a heap holds; an item not in a heap has slot kNowhere.
    struct Item {
        static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
        Clock::time_point at;
        std::size_t slot = kNowhere;
    };

    // Puts item in the heap at time at, or moves it there.
    void Set(Item &item, Clock::time_point at) {
        item.at = at;
        if (item.slot == Item::kNowhere) {
            item.slot = items_.size();
            items_.push_back(&item);
        }
        if (!Up(item.slot)) Down(item.slot);
    }

    void Remove(Item &item) {
        const std::size_t slot = item.slot;
        if (slot == Item::kNowhere) return;
        item.slot = Item::kNowhere;
        Item *last = items_.back();
        items_.pop_back();
        if (slot == items_.size()) return;
        items_[slot] = last;
        last->slot = slot;
        if (!Up(slot)) Down(slot);
    }

    bool Empty() const { return items_.empty(); }
    std::size_t Size() const { return items_.size(); }
    // The earliest; only when not Empty.
    Item &Top() const { return *items_.front(); }

private:
    bool Less(std::size_t a, std::size_t b) const { return items_[a]->at < items_[b]->at; }
    void Swap(std::size_t a, std::size_t b) {
        std::swap(items_[a], items_[b]);
        items_[a]->slot = a;
        items_[b]->slot = b;
    }
    bool Up(std::size_t i) {
        const std::size_t from = i;
        while (i > 0 && Less(i, (i - 1) / 2)) {
            Swap(i, (i - 1) / 2);
            i = (i - 1) / 2;
        }
        return i != from;
    }
    void Down(std::size_t i) {
        for (;;) {
            std::size_t least = i;
            const std::size_t l = 2 * i + 1, r = l + 1;
            if (l < items_.size() && Less(l, least)) least = l;
            if (r < items_.size() && Less(r, least)) least = r;
            if (least == i) return;
            Swap(i, least);
            i = least;
        }
    }

    std::vector<Item *> items_;
};

} // namespace cddb::server
