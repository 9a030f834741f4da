// The per-loop heap of connection deadlines: the earliest first, whatever
// order items are set, moved and removed in.
#include "deadline_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace cddb::server {
namespace {

using Clock = DeadlineHeap::Clock;

// Runs the heap beside a plain list of which items are in, and after each step compares size and
// earliest time with a full search. The fixed seed makes a failure repeatable.
TEST(DeadlineHeap, GivesTheEarliestAcrossSetsMovesAndRemovals) {
    std::mt19937 random(7);
    std::vector<DeadlineHeap::Item> items(200);
    std::vector<bool> in(items.size());
    DeadlineHeap heap;
    const Clock::time_point t0{};
    for (int step = 0; step < 5000; ++step) {
        const std::size_t i = random() % items.size();
        // Removal also hits items that are not in the heap, and Set also hits items that are,
        // which moves them. Both must work without the caller asking first.
        if (random() % 3 == 0) {
            heap.Remove(items[i]);
            in[i] = false;
        } else {
            heap.Set(items[i], t0 + std::chrono::milliseconds(random() % 1000));
            in[i] = true;
        }
        ASSERT_EQ(heap.Size(), static_cast<std::size_t>(std::count(in.begin(), in.end(), true)));
        if (heap.Empty()) continue;
        Clock::time_point earliest = Clock::time_point::max();
        for (std::size_t k = 0; k < items.size(); ++k)
            if (in[k]) earliest = std::min(earliest, items[k].at);
        // With 1000 possible times for 200 items, ties occur, so times are compared, not items.
        ASSERT_EQ(heap.Top().at, earliest);
    }
    // Drained in order.
    Clock::time_point last{};
    while (!heap.Empty()) {
        // A reference to the caller's own item, still valid after Remove, so its slot can be read.
        DeadlineHeap::Item &top = heap.Top();
        ASSERT_GE(top.at, last);
        last = top.at;
        heap.Remove(top);
        EXPECT_EQ(top.slot, DeadlineHeap::Item::kNowhere);
    }
}

} // namespace
} // namespace cddb::server
