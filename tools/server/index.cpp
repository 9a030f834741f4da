// Writing and mapping the index file.
#include "index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <tuple>
#include <unistd.h>

namespace cddb::server {

namespace {

constexpr char kMagic[8] = {'c', 'd', 'd', 'b', 'i', 'd', 'x', '\n'};
constexpr uint32_t kVersion = 5;
constexpr uint32_t kByteOrder = 0x01020304;

struct DirStampRaw {
    uint64_t dev, ino;
    int64_t mtimeNs;
    uint64_t present;
};

struct Header {
    char magic[8];
    uint32_t version, byteOrder;
    uint64_t fileBytes, count;
    uint64_t recordsAt, shapesAt, idsAt, bucketsAt, offsetsAt, offsetCount, textAt, textBytes, stampsAt;
    uint64_t categoryStart[kCategoryCount + 1];
    DirStampRaw dirs[kCategoryCount];
};

} // namespace

struct RecordRaw {
    uint32_t discid;
    uint8_t category, tracks;
    uint16_t lengthSeconds;
    uint32_t offsetsAt; // index into the offset pool
    uint32_t titleAt;
    uint16_t titleBytes;
    uint16_t unused;
};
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
    std::size_t n = kMaxTitleBytes;
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0u) == 0x80u) --n;
    return n;
}

} // namespace

FileStamp Tagged(const FileStamp &s) {
    if (s.size == kTaggedSize) return s;
    uint64_t h = static_cast<uint64_t>(s.mtimeNs) * 0x9E3779B97F4A7C15ull ^ (s.size + 0x632BE59BD9B4E019ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return FileStamp{s.ino, static_cast<int64_t>(static_cast<uint32_t>(h)), kTaggedSize};
}

std::array<int32_t, 3> LeadingLengths(std::span<const int32_t> offsets, int32_t lengthSeconds) {
    std::array<int32_t, 3> out{};
    const std::size_t n = offsets.size();
    if (n == 0) return out;
    const auto end = [&](std::size_t i) { return i < n ? int64_t{offsets[i]} : int64_t{lengthSeconds} * 75; };
    out[0] = offsets[0];
    for (std::size_t i = 1; i <= 2 && i <= n; ++i)
        out[i] = static_cast<int32_t>(std::clamp<int64_t>(end(i) - offsets[i - 1], INT32_MIN / 2, INT32_MAX / 2));
    return out;
}

// Clamping keeps lengths one bound apart at most one step apart.
int ShapeStep(int32_t frames) { return std::clamp(frames, 0, 0xFFFF * kShapeStep) / kShapeStep; }

IndexFile::~IndexFile() {
    if (map_) ::munmap(map_, mapBytes_);
}

std::unique_ptr<IndexFile> IndexFile::Open(int fd, std::string *why) {
    const auto fail = [&](const char *text) -> std::unique_ptr<IndexFile> {
        if (why) *why = text;
        return nullptr;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
    const auto bytes = static_cast<uint64_t>(st.st_size);
    if (bytes < sizeof(Header)) return fail("too short");
    std::unique_ptr<IndexFile> f(new IndexFile);
    void *map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return fail("cannot be mapped");
    f->map_ = map;
    f->mapBytes_ = bytes;
    Header h;
    std::memcpy(&h, map, sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || h.byteOrder != kByteOrder)
        return fail("not an index of this version");
    const auto within = [&](uint64_t at, uint64_t n, uint64_t size) {
        return at % 8 == 0 && at <= bytes && n <= (bytes - at) / size;
    };
    if (h.fileBytes != bytes || !within(h.recordsAt, h.count, sizeof(RecordRaw)) ||
        !within(h.stampsAt, h.count, sizeof(StampRaw)) ||
        !within(h.shapesAt, h.count, sizeof(Shape)) || !within(h.idsAt, h.count, sizeof(IdRaw)) ||
        !within(h.bucketsAt, kIdBuckets + 1, sizeof(uint32_t)) || !within(h.offsetsAt, h.offsetCount, sizeof(int32_t)) ||
        !within(h.textAt, h.textBytes, 1) || h.categoryStart[0] != 0 || h.categoryStart[kCategoryCount] != h.count)
        return fail("damaged");
    for (std::size_t c = 0; c < kCategoryCount; ++c)
        if (h.categoryStart[c] > h.categoryStart[c + 1]) return fail("damaged");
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

std::pair<std::size_t, std::size_t> IndexFile::CategoryRange(int category) const {
    if (category < 0 || category >= static_cast<int>(kCategoryCount)) return {0, 0};
    const auto c = static_cast<std::size_t>(category);
    return {categoryStart_[c], categoryStart_[c + 1]};
}

std::optional<IndexedRecord> IndexFile::At(std::size_t position, bool withStamp) const {
    if (position >= count_) return std::nullopt;
    const RecordRaw &r = records_[position];
    if (r.category >= kCategoryCount || r.tracks == 0 || r.offsetsAt > offsetCount_ ||
        r.tracks > offsetCount_ - r.offsetsAt || r.titleAt > textBytes_ || r.titleBytes > textBytes_ - r.titleAt)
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

std::optional<std::size_t> IndexFile::Find(int category, uint32_t discid) const {
    const auto [first, last] = CategoryRange(category);
    const RecordRaw *end = records_ + last;
    const RecordRaw *it = std::lower_bound(records_ + first, end, discid,
                                           [](const RecordRaw &r, uint32_t id) { return r.discid < id; });
    if (it == end || it->discid != discid) return std::nullopt;
    return static_cast<std::size_t>(it - records_);
}

namespace {

auto ShapeKey(const IndexFile::Shape &s) { return std::make_tuple(int{s.tracks}, int{s.step1}, int{s.step2}, int32_t{s.lengthSeconds}); }

} // namespace

std::size_t IndexFile::LowerShape(int tracks, int step1, int step2, int32_t length) const {
    const auto key = std::make_tuple(tracks, step1, step2, length);
    const Shape *it = std::lower_bound(shapes_, shapes_ + count_, key,
                                       [](const Shape &s, const auto &k) { return ShapeKey(s) < k; });
    return static_cast<std::size_t>(it - shapes_);
}

namespace {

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

uint64_t Align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

} // namespace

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
    for (std::size_t c = 1; c <= kCategoryCount; ++c) h.categoryStart[c] += h.categoryStart[c - 1];
    if (offsetCount > UINT32_MAX || textBytes > UINT32_MAX)
        return std::string("too many track frame offsets or titles for one index");
    h.recordsAt = Align8(sizeof h);
    h.shapesAt = Align8(h.recordsAt + h.count * sizeof(RecordRaw));
    h.idsAt = Align8(h.shapesAt + h.count * sizeof(IndexFile::Shape));
    h.bucketsAt = Align8(h.idsAt + h.count * sizeof(IdRaw));
    h.offsetsAt = Align8(h.bucketsAt + (kIdBuckets + 1) * sizeof(uint32_t));
    h.offsetCount = offsetCount;
    h.textAt = Align8(h.offsetsAt + offsetCount * sizeof(int32_t));
    h.textBytes = textBytes;
    h.stampsAt = Align8(h.textAt + textBytes);
    h.fileBytes = h.stampsAt + h.count * sizeof(StampRaw);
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
    std::sort(shapes.begin(), shapes.end(), [](const IndexFile::Shape &a, const IndexFile::Shape &b) {
        return std::make_pair(ShapeKey(a), a.record) < std::make_pair(ShapeKey(b), b.record);
    });

    std::vector<IdRaw> ids;
    ids.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) ids.push_back(IdRaw{IdHash(records[i].discid), static_cast<uint32_t>(i)});
    std::sort(ids.begin(), ids.end(),
              [](const IdRaw &a, const IdRaw &b) { return a.hash != b.hash ? a.hash < b.hash : a.record < b.record; });
    std::vector<uint32_t> buckets(kIdBuckets + 1);
    for (std::size_t b = 0, i = 0; b <= kIdBuckets; ++b) {
        while (i < ids.size() && (ids[i].hash >> 16) < b) ++i;
        buckets[b] = static_cast<uint32_t>(i);
    }

    Writer w(fd);
    w.Put(&h, sizeof h);
    w.Pad(h.recordsAt);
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
        const StampRaw st{static_cast<uint32_t>(r.stamp.ino), static_cast<uint32_t>(r.stamp.ino >> 32),
                          static_cast<uint32_t>(Tagged(r.stamp).mtimeNs)};
        w.Put(&st, sizeof st);
    }
    w.Flush();
    if (w.Error()) return ErrnoText("cannot write the index", w.Error());
    return std::nullopt;
}

} // namespace cddb::server
