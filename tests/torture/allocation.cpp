// Replaced global operator new and delete, on malloc and free so that the
// sanitizers still see every block.
#include "allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace cddb::torture {

namespace {
std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_failAt{0};
std::atomic<bool> g_failed{false};
// Watched by default, so threads that the library starts are counted without having to ask for it.
thread_local bool t_watched = true;

// The first allocation is number 1, so a g_failAt of 0 matches none. With 3, the third one throws
// and the fourth goes through again, as only equality counts.
void Count() {
    if (!t_watched || !g_armed.load(std::memory_order_acquire)) return;
    const uint64_t n = g_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (n == g_failAt.load(std::memory_order_acquire)) {
        g_failed.store(true, std::memory_order_release);
        throw std::bad_alloc();
    }
}

void *Allocate(std::size_t size) {
    Count();
    // malloc(0) may return null, which the next line would take for a lack of memory.
    void *block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

void *AllocateAligned(std::size_t size, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    Count();
    // aligned_alloc wants a multiple of the alignment: 20 bytes aligned to 32 give (20 + 31) / 32
    // * 32 = 32.
    void *block = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (!block) throw std::bad_alloc();
    return block;
}
} // namespace

void Arm(uint64_t failAt) {
    // The counters are set before g_armed, so a thread that sees it armed through the acquiring
    // load in Count sees them too.
    g_count.store(0);
    g_failed.store(false);
    g_failAt.store(failAt);
    g_armed.store(true, std::memory_order_release);
}

void Disarm() {
    // The count and g_failed are kept, so both can still be read until the next Arm.
    g_armed.store(false, std::memory_order_release);
    g_failAt.store(0);
}

uint64_t Allocations() { return g_count.load(); }
bool AllocationFailed() { return g_failed.load(); }
void WatchThisThread(bool watch) { t_watched = watch; }

} // namespace cddb::torture

using cddb::torture::Allocate;
using cddb::torture::AllocateAligned;

void *operator new(std::size_t size) { return Allocate(size); }
void *operator new[](std::size_t size) { return Allocate(size); }
// Goes through Allocate as well, so an injected failure reaches the caller as null.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void *operator new(std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void *operator new[](std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }

// free takes blocks from malloc and aligned_alloc alike, so every form of delete does the same.
// Deletes are not counted.
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete(void *block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void *block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void *block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t, std::align_val_t) noexcept { std::free(block); }
