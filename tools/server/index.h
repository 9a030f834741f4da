// The persistent index of the database folder: one file, mapped and never
// parsed. Records sit sorted by category and disc id (reads, exact queries,
// comparing with a folder listing); a second array holds the query key,
// track count then disc length, sorted, with the first two track lengths
// inline so that an inexact query reads only a narrow window of it. Every
// access is bounds-checked; the header and a table of block checksums are
// read into memory and checked on open, each block of the body when it is
// first used, so damage is detected rather than served. A mapping whose
// file shrinks under it reads zeros instead of faulting (a SIGBUS handler
// for the mapped ranges), and that too counts as damage. The folder stamps
// in the header say whether the index is current.
#pragma once

#include "folder.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::server {

constexpr std::size_t kCategoryCount = 11;
using DirStamps = std::array<DirStamp, kCategoryCount>;

// The body is checked in blocks of this size.
constexpr std::size_t kIndexBlockBytes = 64 * 1024;

// What the index holds of one record.
struct IndexedRecord {
    int category = 0;
    uint32_t discid = 0;
    std::span<const int32_t> offsets;
    int32_t lengthSeconds = 0;
    std::string_view dtitle;
    FileStamp stamp;
};

class IndexFile {
public:
    // nullptr with why set when the file is missing or not a valid index.
    static std::unique_ptr<IndexFile> Open(int fd, std::string *why);
    ~IndexFile();
    IndexFile(const IndexFile &) = delete;
    IndexFile &operator=(const IndexFile &) = delete;

    // A block failed its check, or the file shrank under the mapping: what
    // was read since may be wrong, and nothing more is.
    bool Damaged() const { return damaged_.load(std::memory_order_relaxed); }
    // Checks every block not checked yet; false when the index is damaged.
    bool VerifyAll() const;
    // The file was written, truncated or given another modification time
    // since it was opened: its pages may have changed after their check.
    bool FileChanged() const;
    // Whether every page of the file is in memory now, so that reading it
    // waits for no disk; when some are not, asks the kernel to read them in.
    bool Resident() const;
    // The file the index was opened from.
    uint64_t Device() const { return dev_; }
    uint64_t Inode() const { return ino_; }

    std::size_t Count() const { return count_; }
    const DirStamps &Dirs() const { return dirs_; }
    // Positions [first, last) of one category's records.
    std::pair<std::size_t, std::size_t> CategoryRange(int category) const;
    // The file stamp only withStamp: it lies apart, read by folder passes.
    std::optional<IndexedRecord> At(std::size_t position, bool withStamp = false) const;
    std::optional<std::size_t> Find(int category, uint32_t discid) const;
    // Positions of the records of discid in any category, from a table
    // hashed on the id: a page or two whatever the size.
    template <class F>
    void ForEachWithId(uint32_t discid, F &&visit) const;

    // Records of a track count, a disc length in [lo, hi], and first three
    // lengths (lead-in offset, tracks 1 and 2) each within kShapeStep of
    // the given ones: the candidates of an inexact match.
    template <class F>
    void ForEachNear(int tracks, int32_t lo, int32_t hi, const std::array<int32_t, 3> &lengths, F &&visit) const;

    struct Shape {
        uint8_t tracks;
        uint8_t unused;
        uint16_t lengthSeconds;
        uint16_t step1, step2; // track lengths in kShapeStep units
        int32_t lengths[2];    // frames of tracks 1 and 2
        uint32_t record;
    };

private:
    IndexFile() = default;
    std::size_t LowerShape(int tracks, int step1, int step2, int32_t length) const;
    // Whether the n bytes at p lie in blocks that passed their check,
    // checking those not checked yet; a failure marks the index damaged.
    bool Sound(const void *p, std::size_t n) const {
        const auto at = static_cast<std::size_t>(static_cast<const char *>(p) - static_cast<const char *>(map_));
        const std::size_t first = (at - bodyAt_) / kIndexBlockBytes, last = (at + n - 1 - bodyAt_) / kIndexBlockBytes;
        if (at < bodyAt_ || n == 0 || last >= blockCount_) return false;
        for (std::size_t b = first; b <= last; ++b)
            if (blockState_[b].load(std::memory_order_acquire) != kGood && !CheckBlock(b)) return false;
        return !Damaged();
    }
    bool CheckBlock(std::size_t block) const;
    static constexpr uint8_t kUnchecked = 0, kGood = 1, kBad = 2;

    void *map_ = nullptr;
    std::size_t mapBytes_ = 0;
    std::size_t count_ = 0;
    const struct RecordRaw *records_ = nullptr;
    const struct StampRaw *stamps_ = nullptr;
    const Shape *shapes_ = nullptr;
    const int32_t *offsets_ = nullptr;
    std::size_t offsetCount_ = 0;
    const char *text_ = nullptr;
    std::size_t textBytes_ = 0;
    const struct IdRaw *ids_ = nullptr;
    const uint32_t *buckets_ = nullptr; // kIdBuckets + 1 starts into ids_
    std::array<std::size_t, kCategoryCount + 1> categoryStart_{};
    DirStamps dirs_{};
    std::size_t bodyAt_ = 0, blockCount_ = 0;
    uint64_t salt_ = 0;
    std::vector<uint64_t> sums_;
    std::unique_ptr<std::atomic<uint8_t>[]> blockState_;
    // Set by the SIGBUS handler as well: lock-free, so safe there.
    mutable std::atomic<bool> damaged_{false};
    int fd_ = -1; // kept to see later changes of the file
    uint64_t dev_ = 0, ino_ = 0, size_ = 0;
    int64_t mtimeNs_ = 0;
    int slot_ = -1; // in the table of mapped ranges
};

// What the index keeps of a file stamp: the inode, and a 32-bit tag of
// time and size in place of both (a change goes unseen once in 2^32).
FileStamp Tagged(const FileStamp &stamp);

// Ids are ordered by a bijective hash, bucketed on its top bits.
constexpr uint32_t IdHash(uint32_t discid) { return discid * 0x9E3779B1u; }
constexpr std::size_t kIdBuckets = 1u << 16;
struct IdRaw {
    uint32_t hash;
    uint32_t record;
};

// The fuzzy bound on one length, in frames: also the step of the key.
constexpr int32_t kShapeStep = 900;
// Lead-in offset, then the frames of tracks 1 and 2 (0 when the disc has
// fewer), as the fuzzy matcher measures them.
std::array<int32_t, 3> LeadingLengths(std::span<const int32_t> offsets, int32_t lengthSeconds);
int ShapeStep(int32_t frames);

// Writes an index of records (sorted by category, then disc id, no key
// twice) to fd; an error text on failure.
std::optional<std::string> WriteIndex(int fd, const std::vector<IndexedRecord> &records, const DirStamps &dirs);

template <class F>
void IndexFile::ForEachWithId(uint32_t discid, F &&visit) const {
    if (!buckets_) return;
    const uint32_t h = IdHash(discid);
    const std::size_t b = h >> 16;
    if (!Sound(buckets_ + b, 2 * sizeof(uint32_t))) return;
    const std::size_t last = std::min<std::size_t>(buckets_[b + 1], count_);
    for (std::size_t i = buckets_[b]; i < last && Sound(ids_ + i, sizeof(IdRaw)); ++i)
        if (ids_[i].hash == h) visit(static_cast<std::size_t>(ids_[i].record));
}

template <class F>
void IndexFile::ForEachNear(int tracks, int32_t lo, int32_t hi, const std::array<int32_t, 3> &lengths,
                            F &&visit) const {
    if (tracks < 1 || tracks > 255 || hi < 0) return;
    const int s1 = ShapeStep(lengths[1]), s2 = ShapeStep(lengths[2]);
    for (int a = s1 - 1; a <= s1 + 1; ++a)
        for (int b = s2 - 1; b <= s2 + 1; ++b) {
            if (a < 0 || b < 0 || a > 0xFFFF || b > 0xFFFF) continue;
            for (std::size_t i = LowerShape(tracks, a, b, lo < 0 ? 0 : lo); i < count_; ++i) {
                const Shape &s = shapes_[i];
                if (!Sound(&s, sizeof s)) return;
                if (s.tracks != tracks || s.step1 != a || s.step2 != b || s.lengthSeconds > hi) break;
                bool near = true;
                for (std::size_t k = 1; k < 3 && near; ++k)
                    near = s.lengths[k - 1] - lengths[k] <= kShapeStep && lengths[k] - s.lengths[k - 1] <= kShapeStep;
                if (near) visit(static_cast<std::size_t>(s.record));
            }
        }
}

} // namespace cddb::server
