// The persistent index of the database folder: one file, mapped and never
// parsed. Records sit sorted by category and disc id (reads, exact queries,
// comparing with a folder listing); a second array holds the query key,
// track count then disc length, sorted, with the first two track lengths
// inline so that an inexact query reads only a narrow window of it. Every
// access is bounds-checked, so a damaged file gives wrong answers at worst,
// never a fault; the folder stamps in its header say whether it is current.
#pragma once

#include "folder.h"

#include <array>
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

    std::size_t Count() const { return count_; }
    const DirStamps &Dirs() const { return dirs_; }
    // Positions [first, last) of one category's records.
    std::pair<std::size_t, std::size_t> CategoryRange(int category) const;
    std::optional<IndexedRecord> At(std::size_t position) const;
    std::optional<std::size_t> Find(int category, uint32_t discid) const;

    // The shape keys of tracks with a disc length in [lo, hi], whose lead-in
    // offset and first track length are within slack of the given ones.
    template <class F>
    void ForEachNear(int tracks, int32_t lo, int32_t hi, int32_t lead, int32_t first, int32_t slack, F &&visit) const;

    struct Shape {
        uint8_t tracks;
        uint8_t unused;
        uint16_t lengthSeconds;
        int32_t lead;  // frame offset of track 1
        int32_t first; // frames of track 1
        uint32_t record;
    };

private:
    IndexFile() = default;
    std::size_t LowerShape(int tracks, int32_t length) const;

    void *map_ = nullptr;
    std::size_t mapBytes_ = 0;
    std::size_t count_ = 0;
    const struct RecordRaw *records_ = nullptr;
    const Shape *shapes_ = nullptr;
    const int32_t *offsets_ = nullptr;
    std::size_t offsetCount_ = 0;
    const char *text_ = nullptr;
    std::size_t textBytes_ = 0;
    std::array<std::size_t, kCategoryCount + 1> categoryStart_{};
    DirStamps dirs_{};
};

// Lead-in offset and first track length, the inline part of a shape key.
int32_t FirstTrackFrames(std::span<const int32_t> offsets, int32_t lengthSeconds);

// Writes an index of records (sorted by category, then disc id, no key
// twice) to fd; an error text on failure.
std::optional<std::string> WriteIndex(int fd, const std::vector<IndexedRecord> &records, const DirStamps &dirs);

template <class F>
void IndexFile::ForEachNear(int tracks, int32_t lo, int32_t hi, int32_t lead, int32_t first, int32_t slack,
                            F &&visit) const {
    if (tracks < 1 || tracks > 255 || hi < 0) return;
    for (std::size_t i = LowerShape(tracks, lo < 0 ? 0 : lo); i < count_; ++i) {
        const Shape &s = shapes_[i];
        if (s.tracks != tracks || s.lengthSeconds > hi) break;
        if (s.lead - lead > slack || lead - s.lead > slack || s.first - first > slack || first - s.first > slack)
            continue;
        visit(static_cast<std::size_t>(s.record));
    }
}

} // namespace cddb::server
