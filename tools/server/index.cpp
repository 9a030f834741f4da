// Writing, mapping and checking the index file.
#include "index.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <mutex>
#include <random>
#include <sys/mman.h>
#include <tuple>
#include <unistd.h>

namespace cddb::server {

namespace {

// Writes disc records into an index file and answers lookups from a read-only mapping of such a
// file. WriteIndex lays out the tables behind a header, sums the body block by block, and puts the
// finished header in place last. Open takes a file only when its header, table bounds and checksum
// table agree, and leaves the body's blocks to be checked later by CheckBlock, which remembers
// each verdict. A bad block, or a SIGBUS from a file that shrank, sets the index's damaged flag,
// and Find then returns nothing.
constexpr char kMagic[8] = {'c', 'd', 'd', 'b', 'i', 'd', 'x', '\n'};
constexpr uint32_t kVersion = 6;
// Written in the machine's own byte order: a machine of the other order reads 0x04030201 and Open
// refuses the file.
constexpr uint32_t kByteOrder = 0x01020304;

// The flag takes a full 64 bits so the struct has no padding, whose undefined bytes would get into
// the header's checksum.
struct DirStampRaw {
    uint64_t dev, ino;
    int64_t mtimeNs;
    uint64_t present;
};

// Stored as it lies in memory. The fields ending in At are byte positions from the start of the
// file, in multiples of 8, while offsetCount counts elements.
struct Header {
    char magic[8];
    uint32_t version, byteOrder;
    uint64_t fileBytes, count;
    uint64_t recordsAt, shapesAt, idsAt, bucketsAt, offsetsAt, offsetCount, textAt, textBytes, stampsAt;
    // Category c holds the record positions from categoryStart[c] up to, not including,
    // categoryStart[c + 1]; the extra last entry equals count.
    uint64_t categoryStart[kCategoryCount + 1];
    DirStampRaw dirs[kCategoryCount];
    // The body, [recordsAt, sumsAt), in blocks of kIndexBlockBytes, each with its
    // checksum in the table at sumsAt; the table's own sum, and the
    // header's (taken with headerSum zero).
    uint64_t blockBytes, sumsAt, blockCount, salt, sumsSum, headerSum;
};

constexpr uint64_t kK1 = 0x9E3779B97F4A7C15ull, kK2 = 0xC2B2AE3D27D4EB4Full;

// r must lie in 1 to 63, since a shift by 64 is undefined.
uint64_t Rotl(uint64_t v, int r) { return v << r | v >> (64 - r); }

// Each step can be undone, so different inputs give different results. Mix(0) is 0, which is why
// blocks are numbered from 1 in the seeds: block 0 would otherwise get the bare salt, the seed of
// the checksum table.
uint64_t Mix(uint64_t h) {
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    return h ^ h >> 31;
}

// Four lanes of steps that are each one-to-one in the state and in the
// word taken, so any change within one 8-byte word always changes the sum,
// and a wider one goes unseen once in 2^64. The seed holds the block's
// place: a block of zeros, or one moved, fails too.
uint64_t Checksum(const void *data, std::size_t n, uint64_t seed) {
    const auto *p = static_cast<const unsigned char *>(data);
    uint64_t lane[4] = {seed ^ kK1, seed ^ kK2, Rotl(seed, 17) ^ kK1, Rotl(seed, 41) ^ kK2};
    std::size_t i = 0;
    // Each round takes 32 bytes, one word per lane. Of 100 bytes, three rounds take 96 and the
    // loop below takes the last 4.
    for (; i + 32 <= n; i += 32)
        for (std::size_t k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * k, 8);
            lane[k] = Rotl(lane[k] ^ w * kK2, 31) * kK1;
        }
    // The tail goes into lane 0 alone, its last word filled up with zeros.
    for (; i < n; i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, p + i, std::min<std::size_t>(8, n - i));
        lane[0] = Rotl(lane[0] ^ w * kK2, 31) * kK1;
    }
    // Mixing in the length tells apart tails that differ only in trailing zeros, and the added 1,
    // 2 and 3 stop equal lanes from cancelling out under the XOR.
    return Mix(lane[0]) ^ Mix(lane[1] + 1) ^ Mix(lane[2] + 2) ^ Mix(lane[3] + 3) ^ Mix(n);
}

// Takes the header by value, so zeroing the sum leaves the caller's copy alone.
uint64_t HeaderSum(Header h) {
    h.headerSum = 0;
    return Checksum(&h, sizeof h, kK1);
}

// Loops over short reads; the end of the file before n bytes counts as failure. pread leaves the
// file position where it was, which WriteIndex needs: it appends the checksum table after reading
// the body back.
bool ReadAt(int fd, void *to, std::size_t n, uint64_t at) {
    auto *p = static_cast<char *>(to);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        at += static_cast<uint64_t>(got);
    }
    return true;
}

// The mapped ranges the SIGBUS handler answers for. A slot's fields are
// written between two steps of its sequence number, so the handler never
// acts on a half-written slot.
struct MappedRange {
    std::atomic<uint32_t> seq{0}; // odd while written
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<std::atomic<bool> *> damaged{nullptr};
};
// One slot per mapped index, free while its damaged pointer is null. When all are taken, Open
// works from a private copy instead.
constexpr std::size_t kMappedSlots = 64;
MappedRange gMapped[kMappedSlots];
std::mutex gMappedLock; // between writers only
struct sigaction gPreviousBus {};
uintptr_t gPageBytes = 4096;

// A page past the end of a file that shrank: the rest of the mapping
// becomes zeros, the index damaged, and the access that faulted is retried.
// mmap is a plain system call here, the way fault handlers that map pages
// use it. A fault elsewhere goes to whoever handled SIGBUS before.
void OnBusError(int sig, siginfo_t *info, void *context) {
    // Takes no lock here, because the interrupted thread may be the one holding it; the slots are
    // read through atomics alone.
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    for (MappedRange &r : gMapped) {
        const uint32_t seq = r.seq.load(std::memory_order_acquire);
        if (seq & 1u) continue;
        const uintptr_t begin = r.begin.load(std::memory_order_relaxed), end = r.end.load(std::memory_order_relaxed);
        std::atomic<bool> *damaged = r.damaged.load(std::memory_order_relaxed);
        // A sequence number that moved means the three fields may come from different owners, so
        // the slot is passed over.
        if (r.seq.load(std::memory_order_acquire) != seq || !damaged || addr < begin || addr >= end) continue;
        // Rounds down to the page start, as MAP_FIXED needs: with 4096-byte pages, 0x12345 becomes
        // 0x12000.
        const uintptr_t page = addr & ~(gPageBytes - 1);
        // Set before the zeros are mapped, so the retried access finds the index already marked.
        damaged->store(true, std::memory_order_relaxed);
        if (::mmap(reinterpret_cast<void *>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                   0) != MAP_FAILED)
            return;
        break;
    }
    // SA_SIGINFO tells which of the two handler fields the earlier action filled in.
    if (gPreviousBus.sa_flags & SA_SIGINFO) {
        if (gPreviousBus.sa_sigaction) return gPreviousBus.sa_sigaction(sig, info, context);
    } else if (gPreviousBus.sa_handler != SIG_DFL && gPreviousBus.sa_handler != SIG_IGN && gPreviousBus.sa_handler) {
        return gPreviousBus.sa_handler(sig);
    }
    // Returning retries the access, which now meets the default action.
    ::signal(SIGBUS, SIG_DFL);
}

void InstallBusHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Must be set before the handler is installed, since the handler computes page starts from
        // it.
        gPageBytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &gPreviousBus);
    });
}

// Returns the slot taken, or -1 when none is free. The flag is written from the signal handler, so
// it must outlive the registration.
int RegisterRange(const void *begin, std::size_t bytes, std::atomic<bool> *damaged) {
    std::lock_guard hold(gMappedLock);
    for (std::size_t i = 0; i < kMappedSlots; ++i) {
        MappedRange &r = gMapped[i];
        if (r.damaged.load(std::memory_order_relaxed)) continue;
        // Makes the number odd, so the handler skips the slot until the second step makes it even
        // again.
        r.seq.fetch_add(1, std::memory_order_acq_rel);
        r.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_relaxed);
        r.end.store(reinterpret_cast<uintptr_t>(begin) + bytes, std::memory_order_relaxed);
        r.damaged.store(damaged, std::memory_order_relaxed);
        r.seq.fetch_add(1, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

// Accepts -1, so an index that never got a slot can be destroyed the same way.
void UnregisterRange(int slot) {
    if (slot < 0) return;
    std::lock_guard hold(gMappedLock);
    MappedRange &r = gMapped[static_cast<std::size_t>(slot)];
    r.seq.fetch_add(1, std::memory_order_acq_rel);
    r.damaged.store(nullptr, std::memory_order_relaxed);
    r.begin.store(0, std::memory_order_relaxed);
    r.end.store(0, std::memory_order_relaxed);
    r.seq.fetch_add(1, std::memory_order_release);
}

// 2 s and 5 ns give 2000000005.
int64_t Ns(const timespec &t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

} // namespace

// One fixed-size record; its track offsets and title lie in shared pools that offsetsAt and
// titleAt point into. The unused field fills the struct to 20 bytes, so no undefined padding
// reaches the file.
struct RecordRaw {
    uint32_t discid;
    uint8_t category, tracks;
    uint16_t lengthSeconds;
    uint32_t offsetsAt; // index into the offset pool
    uint32_t titleAt;
    uint16_t titleBytes;
    uint16_t unused;
};
// This size is part of the file format: a change to it makes existing files unreadable and needs a
// new kVersion.
static_assert(sizeof(RecordRaw) == 20);

// Apart from the records: only a pass over the folder reads them, so a
// serving process never has their pages in memory.
struct StampRaw {
    uint32_t inoLow, inoHigh;
    uint32_t tag; // of time and size
};
static_assert(sizeof(StampRaw) == 12);
static_assert(sizeof(IndexFile::Shape) == 20);

namespace {

// Marks a stamp whose time field holds the tag.
constexpr uint64_t kTaggedSize = UINT64_MAX;
// Titles are cut there, at a character boundary.
constexpr std::size_t kMaxTitleBytes = 0xFFFF;

std::size_t TitleBytes(std::string_view t) {
    if (t.size() <= kMaxTitleBytes) return t.size();
    // Steps back while the first byte cut off is a UTF-8 continuation byte. A two-byte character
    // at 65534 and 65535 would be split, so the cut moves to 65534 and drops it whole.
    std::size_t n = kMaxTitleBytes;
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0u) == 0x80u) --n;
    return n;
}

} // namespace

// Folds time and size into 32 bits and keeps the inode number. A stamp already tagged comes back
// unchanged, so stamps read from an index and fresh ones can both be passed through before they
// are compared.
FileStamp Tagged(const FileStamp &s) {
    if (s.size == kTaggedSize) return s;
    uint64_t h = static_cast<uint64_t>(s.mtimeNs) * 0x9E3779B97F4A7C15ull ^ (s.size + 0x632BE59BD9B4E019ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    // Widened without a sign, just as At rebuilds it from the file; a sign-extended tag would not
    // compare equal.
    return FileStamp{s.ino, static_cast<int64_t>(static_cast<uint32_t>(h)), kTaggedSize};
}

// Gives the first track's offset, then the lengths of the first two tracks in frames, 75 to the
// second; what the disc lacks stays 0. Offsets 150 and 15000 with 400 s give 150, 14850 and 15000,
// the last track ending at 400 * 75 = 30000.
std::array<int32_t, 3> LeadingLengths(std::span<const int32_t> offsets, int32_t lengthSeconds) {
    std::array<int32_t, 3> out{};
    const std::size_t n = offsets.size();
    if (n == 0) return out;
    const auto end = [&](std::size_t i) { return i < n ? int64_t{offsets[i]} : int64_t{lengthSeconds} * 75; };
    out[0] = offsets[0];
    // With one track only out[1] is filled, measured to the disc's end. The difference is taken in
    // 64 bits and clamped, so wild offsets cannot overflow.
    for (std::size_t i = 1; i <= 2 && i <= n; ++i)
        out[i] = static_cast<int32_t>(std::clamp<int64_t>(end(i) - offsets[i - 1], INT32_MIN / 2, INT32_MAX / 2));
    return out;
}

// Clamping keeps lengths one bound apart at most one step apart.
int ShapeStep(int32_t frames) { return std::clamp(frames, 0, 0xFFFF * kShapeStep) / kShapeStep; }

IndexFile::~IndexFile() {
    // The slot goes before the mapping: otherwise the handler could put zero pages over addresses
    // that munmap had freed for something else.
    UnregisterRange(slot_);
    if (map_) ::munmap(map_, mapBytes_);
    if (fd_ >= 0) ::close(fd_);
}

// Sums a block the first time it is asked for and keeps the verdict. Threads meeting the same
// unchecked block may each sum it; the state is one atomic, so no lock is needed.
bool IndexFile::CheckBlock(std::size_t block) const {
    std::atomic<uint8_t> &state = blockState_[block];
    uint8_t now = state.load(std::memory_order_acquire);
    if (now == kUnchecked) {
        const std::size_t at = bodyAt_ + block * kIndexBlockBytes;
        // The body ends where the checksum table begins, so the last block may be short.
        const std::size_t n = std::min(kIndexBlockBytes, mapBytes_ - sums_.size() * 8 - at);
        // The seed must be built as WriteIndex builds it, or sound blocks would fail.
        const bool good = Checksum(static_cast<const char *>(map_) + at, n, salt_ ^ Mix(block + 1)) == sums_[block];
        // The flag is looked at after summing: if the file shrank meanwhile, the sum may match
        // bytes that have since turned into zeros.
        now = good && !Damaged() ? kGood : kBad;
        state.store(now, std::memory_order_release);
    }
    if (now != kGood) damaged_.store(true, std::memory_order_relaxed);
    return now == kGood;
}

bool IndexFile::VerifyAll() const {
    // Stops at the first damage found, as one bad block condemns the whole index.
    for (std::size_t b = 0; b < blockCount_ && !Damaged(); ++b) CheckBlock(b);
    return !Damaged();
}

// True only when every page is in memory. Otherwise it asks the kernel to start reading them in
// and returns false without waiting, so a later call may succeed.
bool IndexFile::Resident() const {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One byte per page, rounded up: 4097 bytes on 4096-byte pages need two.
    std::vector<unsigned char> in((mapBytes_ + page - 1) / page);
    if (!map_ || ::mincore(map_, mapBytes_, in.data()) != 0) return false;
    if (std::all_of(in.begin(), in.end(), [](unsigned char p) { return (p & 1) != 0; })) return true;
    ::madvise(map_, mapBytes_, MADV_WILLNEED);
    return false;
}

// Looks at the open file, not at its path, so another file renamed into its place goes unnoticed
// here. A failing fstat counts as a change.
bool IndexFile::FileChanged() const {
    struct stat st {};
    // Not the change time: a rename or a removed link changes it, and the
    // pages stay as they were.
    return ::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) != size_ || Ns(st.st_mtim) != mtimeNs_;
}

// Returns null on failure, with the reason in why if given. The caller keeps its descriptor; the
// index holds a duplicate. Once f exists, its destructor undoes whatever was set up before a later
// failure.
std::unique_ptr<IndexFile> IndexFile::Open(int fd, std::string *why) {
    const auto fail = [&](const char *text) -> std::unique_ptr<IndexFile> {
        if (why) *why = text;
        return nullptr;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
    const auto bytes = static_cast<uint64_t>(st.st_size);
    if (bytes < sizeof(Header)) return fail("too short");
    // The header and the checksum table are read, not mapped: they stay
    // true whatever later happens to the file.
    Header h;
    if (!ReadAt(fd, &h, sizeof h, 0)) return fail("cannot be read");
    // Tested before the checksum, so an index of another version is reported as that and not as
    // damaged.
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || h.byteOrder != kByteOrder)
        return fail("not an index of this version");
    if (HeaderSum(h) != h.headerSum) return fail("damaged (its header fails its checksum)");
    // Divides instead of multiplying, so a huge count cannot overflow: with 1000 bytes, at 992 and
    // size 4, n may be at most 2. The multiple of 8 keeps the tables aligned for the pointers set
    // below.
    const auto within = [&](uint64_t at, uint64_t n, uint64_t size) {
        return at % 8 == 0 && at <= bytes && n <= (bytes - at) / size;
    };
    if (h.fileBytes != bytes || h.blockBytes != kIndexBlockBytes || h.recordsAt < sizeof h || h.sumsAt < h.recordsAt ||
        !within(h.sumsAt, h.blockCount, sizeof(uint64_t)) ||
        h.blockCount != (h.sumsAt - h.recordsAt + kIndexBlockBytes - 1) / kIndexBlockBytes ||
        h.sumsAt + h.blockCount * sizeof(uint64_t) != bytes)
        return fail("damaged (its size or checksum table)");
    const auto body = [&](uint64_t at, uint64_t n, uint64_t size) {
        // within comes first and bounds n, so n * size cannot overflow.
        return within(at, n, size) && at >= h.recordsAt && n * size <= h.sumsAt - at;
    };
    if (!body(h.recordsAt, h.count, sizeof(RecordRaw)) || !body(h.stampsAt, h.count, sizeof(StampRaw)) ||
        !body(h.shapesAt, h.count, sizeof(Shape)) || !body(h.idsAt, h.count, sizeof(IdRaw)) ||
        !body(h.bucketsAt, kIdBuckets + 1, sizeof(uint32_t)) || !body(h.offsetsAt, h.offsetCount, sizeof(int32_t)) ||
        !body(h.textAt, h.textBytes, 1) || h.categoryStart[0] != 0 || h.categoryStart[kCategoryCount] != h.count)
        return fail("damaged");
    // With the first start 0 and the last equal to count, rising starts keep each category's range
    // inside the records.
    for (std::size_t c = 0; c < kCategoryCount; ++c)
        if (h.categoryStart[c] > h.categoryStart[c + 1]) return fail("damaged");
    std::unique_ptr<IndexFile> f(new IndexFile);
    f->sums_.resize(static_cast<std::size_t>(h.blockCount));
    if (!ReadAt(fd, f->sums_.data(), f->sums_.size() * sizeof(uint64_t), h.sumsAt)) return fail("cannot be read");
    if (Checksum(f->sums_.data(), f->sums_.size() * sizeof(uint64_t), h.salt) != h.sumsSum)
        return fail("damaged (its checksum table fails its checksum)");

    InstallBusHandler();
    void *map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return fail("cannot be mapped");
    f->map_ = map;
    f->mapBytes_ = bytes;
    // The flag lives in the heap object, so its address stays valid when f is returned.
    f->slot_ = RegisterRange(map, bytes, &f->damaged_);
    // Without a slot a shrinking file would fault: read a private copy.
    if (f->slot_ < 0) {
        void *copy = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy == MAP_FAILED || !ReadAt(fd, copy, bytes, 0)) {
            // Only the copy is unmapped here; the file's mapping already belongs to f.
            if (copy != MAP_FAILED) ::munmap(copy, bytes);
            return fail("cannot be read");
        }
        ::munmap(map, bytes);
        // The local pointer moves too, as the table pointers are computed from it.
        f->map_ = map = copy;
    }
    // If this fails fd_ is -1, and FileChanged then reports a change.
    f->fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    f->dev_ = static_cast<uint64_t>(st.st_dev);
    f->ino_ = static_cast<uint64_t>(st.st_ino);
    f->size_ = bytes;
    f->mtimeNs_ = Ns(st.st_mtim);
    f->bodyAt_ = static_cast<std::size_t>(h.recordsAt);
    f->blockCount_ = static_cast<std::size_t>(h.blockCount);
    f->salt_ = h.salt;
    f->blockState_ = std::make_unique<std::atomic<uint8_t>[]>(f->blockCount_);
    const auto *base = static_cast<const char *>(map);
    f->count_ = static_cast<std::size_t>(h.count);
    f->records_ = reinterpret_cast<const RecordRaw *>(base + h.recordsAt);
    f->stamps_ = reinterpret_cast<const StampRaw *>(base + h.stampsAt);
    f->shapes_ = reinterpret_cast<const Shape *>(base + h.shapesAt);
    f->ids_ = reinterpret_cast<const IdRaw *>(base + h.idsAt);
    f->buckets_ = reinterpret_cast<const uint32_t *>(base + h.bucketsAt);
    f->offsets_ = reinterpret_cast<const int32_t *>(base + h.offsetsAt);
    f->offsetCount_ = static_cast<std::size_t>(h.offsetCount);
    f->text_ = base + h.textAt;
    f->textBytes_ = static_cast<std::size_t>(h.textBytes);
    for (std::size_t c = 0; c <= kCategoryCount; ++c) f->categoryStart_[c] = static_cast<std::size_t>(h.categoryStart[c]);
    for (std::size_t c = 0; c < kCategoryCount; ++c)
        f->dirs_[c] = DirStamp{h.dirs[c].dev, h.dirs[c].ino, h.dirs[c].mtimeNs, h.dirs[c].present != 0};
    // Read mostly at random; the kernel need not read ahead.
    ::madvise(map, bytes, MADV_RANDOM);
    return f;
}

// An unknown category gives an empty range, so Find needs no test of its own.
std::pair<std::size_t, std::size_t> IndexFile::CategoryRange(int category) const {
    if (category < 0 || category >= static_cast<int>(kCategoryCount)) return {0, 0};
    const auto c = static_cast<std::size_t>(category);
    return {categoryStart_[c], categoryStart_[c + 1]};
}

// Returns nothing for a position past the end, a damaged block or fields out of range. The offsets
// and title are views into the mapping and must not outlive the index. Stamps are read only on
// request, which keeps their pages untouched.
std::optional<IndexedRecord> IndexFile::At(std::size_t position, bool withStamp) const {
    if (position >= count_ || !Sound(records_ + position, sizeof(RecordRaw))) return std::nullopt;
    const RecordRaw &r = records_[position];
    // Subtracts after testing the start, so nothing wraps: with 10 offsets, a record at 8 with 3
    // tracks has room for 2 and is refused.
    if (r.category >= kCategoryCount || r.tracks == 0 || r.offsetsAt > offsetCount_ ||
        r.tracks > offsetCount_ - r.offsetsAt || r.titleAt > textBytes_ || r.titleBytes > textBytes_ - r.titleAt)
        return std::nullopt;
    if (!Sound(offsets_ + r.offsetsAt, r.tracks * sizeof(int32_t)) ||
        (r.titleBytes > 0 && !Sound(text_ + r.titleAt, r.titleBytes)) ||
        (withStamp && !Sound(stamps_ + position, sizeof(StampRaw))))
        return std::nullopt;
    IndexedRecord out;
    out.category = r.category;
    out.discid = r.discid;
    out.offsets = std::span<const int32_t>(offsets_ + r.offsetsAt, r.tracks);
    out.lengthSeconds = r.lengthSeconds;
    out.dtitle = std::string_view(text_ + r.titleAt, r.titleBytes);
    if (withStamp) {
        const StampRaw &st = stamps_[position];
        out.stamp = FileStamp{uint64_t{st.inoHigh} << 32 | st.inoLow, int64_t{st.tag}, kTaggedSize};
    }
    return out;
}

// Binary search by disc ID, so it depends on the ascending order within a category that WriteIndex
// is given.
std::optional<std::size_t> IndexFile::Find(int category, uint32_t discid) const {
    const auto [first, last] = CategoryRange(category);
    const RecordRaw *end = records_ + last;
    const RecordRaw *it = std::lower_bound(records_ + first, end, discid, [this](const RecordRaw &r, uint32_t id) {
        return Sound(&r, sizeof r) && r.discid < id;
    });
    // A failed block makes the comparison false and the search end anywhere, so damage is tested
    // before the result is read.
    if (Damaged() || it == end || it->discid != discid) return std::nullopt;
    return static_cast<std::size_t>(it - records_);
}

namespace {

// Tracks, then the two steps, then length: the one order for both sorting and searching. The
// braces widen the fields to the types of LowerShape's key.
auto ShapeKey(const IndexFile::Shape &s) { return std::make_tuple(int{s.tracks}, int{s.step1}, int{s.step2}, int32_t{s.lengthSeconds}); }

} // namespace

// The first shape not below the key, or count_ when there is none. A damaged block also ends up
// here as some position, so callers must look at the damage flag before relying on it.
std::size_t IndexFile::LowerShape(int tracks, int step1, int step2, int32_t length) const {
    const auto key = std::make_tuple(tracks, step1, step2, length);
    const Shape *it = std::lower_bound(shapes_, shapes_ + count_, key, [this](const Shape &s, const auto &k) {
        return Sound(&s, sizeof s) && ShapeKey(s) < k;
    });
    return static_cast<std::size_t>(it - shapes_);
}

namespace {

// Gathers small writes into 1 MiB chunks. The first error sticks and turns later writes into
// nothing, so callers ask for Error once after a Flush; the destructor does not flush.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) { buffer_.reserve(kChunk); }
    void Put(const void *data, std::size_t n) {
        const auto *p = static_cast<const char *>(data);
        while (n > 0 && !error_) {
            const std::size_t take = std::min(n, kChunk - buffer_.size());
            buffer_.append(p, take);
            p += take;
            n -= take;
            if (buffer_.size() == kChunk) Flush();
        }
    }
    // Positions count from this writer's first byte, so they match the file only when the
    // descriptor starts at 0.
    void Pad(uint64_t to) {
        static const char zeros[8] = {};
        while (at_ + buffer_.size() < to) Put(zeros, std::min<uint64_t>(8, to - (at_ + buffer_.size())));
    }
    void Flush() {
        std::string_view rest = buffer_;
        while (!rest.empty() && !error_) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = errno;
            else rest.remove_prefix(static_cast<std::size_t>(n));
        }
        at_ += buffer_.size();
        buffer_.clear();
    }
    int Error() const { return error_; }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    int fd_;
    int error_ = 0;
    uint64_t at_ = 0;
    std::string buffer_;
};

// 13 becomes 16, and 16 stays.
uint64_t Align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

} // namespace

// Needs a descriptor at position 0 open for reading and writing, and records sorted by category
// and disc ID: it stores them in the order given. Track counts must fit 8 bits and lengths 16, as
// the casts below cut off the rest. Returns nothing on success, else the error text.
std::optional<std::string> WriteIndex(int fd, const std::vector<IndexedRecord> &records, const DirStamps &dirs) {
    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kVersion;
    h.byteOrder = kByteOrder;
    h.count = records.size();
    uint64_t offsetCount = 0, textBytes = 0;
    for (const IndexedRecord &r : records) {
        offsetCount += r.offsets.size();
        textBytes += TitleBytes(r.dtitle);
        ++h.categoryStart[static_cast<std::size_t>(r.category) + 1];
    }
    // Counts were gathered one place up, so the running sum turns them into starts: 2, 0 and 3
    // records give 0, 2, 2, 5.
    for (std::size_t c = 1; c <= kCategoryCount; ++c) h.categoryStart[c] += h.categoryStart[c - 1];
    // Records point into both pools with 32-bit values.
    if (offsetCount > UINT32_MAX || textBytes > UINT32_MAX)
        return std::string("too many track frame offsets or titles for one index");
    // The tables must be written below in this same order, since Pad can only move forward.
    h.recordsAt = Align8(sizeof h);
    h.shapesAt = Align8(h.recordsAt + h.count * sizeof(RecordRaw));
    h.idsAt = Align8(h.shapesAt + h.count * sizeof(IndexFile::Shape));
    h.bucketsAt = Align8(h.idsAt + h.count * sizeof(IdRaw));
    h.offsetsAt = Align8(h.bucketsAt + (kIdBuckets + 1) * sizeof(uint32_t));
    h.offsetCount = offsetCount;
    h.textAt = Align8(h.offsetsAt + offsetCount * sizeof(int32_t));
    h.textBytes = textBytes;
    h.stampsAt = Align8(h.textAt + textBytes);
    h.blockBytes = kIndexBlockBytes;
    h.sumsAt = Align8(h.stampsAt + h.count * sizeof(StampRaw));
    h.blockCount = (h.sumsAt - h.recordsAt + h.blockBytes - 1) / h.blockBytes;
    h.fileBytes = h.sumsAt + h.blockCount * sizeof(uint64_t);
    // A fresh salt per file makes blocks left over from another index fail their sums.
    h.salt = std::random_device{}() | uint64_t{std::random_device{}()} << 32;
    for (std::size_t c = 0; c < kCategoryCount; ++c)
        h.dirs[c] = DirStampRaw{dirs[c].dev, dirs[c].ino, dirs[c].mtimeNs, dirs[c].present ? 1u : 0u};

    std::vector<IndexFile::Shape> shapes;
    shapes.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const IndexedRecord &r = records[i];
        const auto lengths = LeadingLengths(r.offsets, r.lengthSeconds);
        shapes.push_back(IndexFile::Shape{static_cast<uint8_t>(r.offsets.size()),
                                          0,
                                          static_cast<uint16_t>(r.lengthSeconds),
                                          static_cast<uint16_t>(ShapeStep(lengths[1])),
                                          static_cast<uint16_t>(ShapeStep(lengths[2])),
                                          {lengths[1], lengths[2]},
                                          static_cast<uint32_t>(i)});
    }
    // Equal shapes are ordered by record number, so the result does not depend on how the sort
    // treats ties.
    std::sort(shapes.begin(), shapes.end(), [](const IndexFile::Shape &a, const IndexFile::Shape &b) {
        return std::make_pair(ShapeKey(a), a.record) < std::make_pair(ShapeKey(b), b.record);
    });

    std::vector<IdRaw> ids;
    ids.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) ids.push_back(IdRaw{IdHash(records[i].discid), static_cast<uint32_t>(i)});
    std::sort(ids.begin(), ids.end(),
              [](const IdRaw &a, const IdRaw &b) { return a.hash != b.hash ? a.hash < b.hash : a.record < b.record; });
    std::vector<uint32_t> buckets(kIdBuckets + 1);
    // buckets[b] is the first entry whose hash has an upper part of b or more, so bucket b ends
    // where b + 1 starts. Upper parts 0, 0, 2 give 0, 2, 2, 3; an empty bucket has equal ends.
    for (std::size_t b = 0, i = 0; b <= kIdBuckets; ++b) {
        while (i < ids.size() && (ids[i].hash >> 16) < b) ++i;
        buckets[b] = static_cast<uint32_t>(i);
    }

    Writer w(fd);
    // Holds the place only: its sums are still zero, so a file left half written does not pass
    // Open.
    w.Put(&h, sizeof h);
    w.Pad(h.recordsAt);
    // offsetAt counts offsets and textAt bytes. Both advance in record order, the order in which
    // the pools are written below.
    uint64_t offsetAt = 0, textAt = 0;
    for (const IndexedRecord &r : records) {
        const std::size_t title = TitleBytes(r.dtitle);
        RecordRaw raw{r.discid,
                      static_cast<uint8_t>(r.category),
                      static_cast<uint8_t>(r.offsets.size()),
                      static_cast<uint16_t>(r.lengthSeconds),
                      static_cast<uint32_t>(offsetAt),
                      static_cast<uint32_t>(textAt),
                      static_cast<uint16_t>(title),
                      0};
        w.Put(&raw, sizeof raw);
        offsetAt += r.offsets.size();
        textAt += title;
    }
    w.Pad(h.shapesAt);
    w.Put(shapes.data(), shapes.size() * sizeof(IndexFile::Shape));
    w.Pad(h.idsAt);
    w.Put(ids.data(), ids.size() * sizeof(IdRaw));
    w.Pad(h.bucketsAt);
    w.Put(buckets.data(), buckets.size() * sizeof(uint32_t));
    w.Pad(h.offsetsAt);
    for (const IndexedRecord &r : records) w.Put(r.offsets.data(), r.offsets.size_bytes());
    w.Pad(h.textAt);
    for (const IndexedRecord &r : records) w.Put(r.dtitle.data(), TitleBytes(r.dtitle));
    w.Pad(h.stampsAt);
    for (const IndexedRecord &r : records) {
        // Two 32-bit halves keep the struct at 12 bytes; a 64-bit field would pad it to 16.
        const StampRaw st{static_cast<uint32_t>(r.stamp.ino), static_cast<uint32_t>(r.stamp.ino >> 32),
                          static_cast<uint32_t>(Tagged(r.stamp).mtimeNs)};
        w.Put(&st, sizeof st);
    }
    w.Pad(h.sumsAt);
    // The read-back below sees only what has reached the file, so the buffer must be emptied
    // first.
    w.Flush();
    if (w.Error()) return ErrnoText("cannot write the index", w.Error());

    // The sums are taken of what the file holds, read back.
    std::vector<uint64_t> sums(static_cast<std::size_t>(h.blockCount));
    std::string block(kIndexBlockBytes, '\0');
    for (std::size_t b = 0; b < sums.size(); ++b) {
        const uint64_t at = h.recordsAt + b * h.blockBytes;
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(h.blockBytes, h.sumsAt - at));
        if (!ReadAt(fd, block.data(), n, at)) return ErrnoText("cannot read back the index", errno ? errno : EIO);
        sums[b] = Checksum(block.data(), n, h.salt ^ Mix(b + 1));
    }
    // The table's sum is part of the header, so it has to be set before the header's own.
    h.sumsSum = Checksum(sums.data(), sums.size() * sizeof(uint64_t), h.salt);
    h.headerSum = HeaderSum(h);
    // Lands at sumsAt, because reading back did not move the write position.
    w.Put(sums.data(), sums.size() * sizeof(uint64_t));
    w.Flush();
    if (w.Error()) return ErrnoText("cannot write the index", w.Error());
    // Replaces the placeholder once everything it vouches for is written; pwrite may take fewer
    // bytes than asked, hence the loop.
    for (std::size_t done = 0; done < sizeof h;) {
        const ssize_t n = ::pwrite(fd, reinterpret_cast<const char *>(&h) + done, sizeof h - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ErrnoText("cannot write the index", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

} // namespace cddb::server
