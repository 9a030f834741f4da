// Indexing, matching, reading and storing records.
#include "database.h"

#include "charset.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace cddb::server {

namespace fs = std::filesystem;

const std::array<std::string_view, 11> kCategories = {"blues", "classical", "country", "data", "folk", "jazz",
                                                      "misc", "newage", "reggae", "rock", "soundtrack"};

int CategoryIndex(std::string_view name) {
    for (std::size_t i = 0; i < kCategories.size(); ++i) {
        const std::string_view c = kCategories[i];
        if (c.size() != name.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < c.size() && same; ++k) {
            char ch = name[k];
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            same = ch == c[k];
        }
        if (same) return static_cast<int>(i);
    }
    return -1;
}

namespace {

// Far above any real record; keeps a stray huge file from being read whole.
constexpr std::uintmax_t kMaxFileBytes = 4u << 20;

std::optional<std::string> ReadFile(const fs::path &path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > kMaxFileBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

bool IsRecordName(const std::string &name) {
    return name.size() == 8 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string ErrnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

// The file's bytes are on disk before it gets its name.
std::optional<std::string> WriteDurably(const fs::path &path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoText("cannot create " + path.string());
    const bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
    std::optional<std::string> error;
    if (!ok) error = ErrnoText("cannot write " + path.string());
    if (::close(fd) != 0 && !error) error = ErrnoText("cannot close " + path.string());
    return error;
}

void SyncDirectory(const fs::path &dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

Database::Database(fs::path root, std::vector<std::string> *warnings) : root_(std::move(root)) {
    const auto warn = [&](std::string text) {
        if (warnings) warnings->push_back(std::move(text));
    };
    for (std::size_t c = 0; c < kCategories.size(); ++c) {
        const fs::path dir = root_ / kCategories[c];
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!IsRecordName(name)) continue;
            const auto text = ReadFile(it->path());
            if (!text) {
                warn("cannot read " + it->path().string());
                continue;
            }
            const auto facts = ReadRecordFacts(NormalizeLineEnds(StoredToUtf8(*text)));
            if (!facts) {
                warn("left out " + it->path().string() + ": no track frame offsets or disc length");
                continue;
            }
            File(MakeEntry(static_cast<int>(c), *ParseDiscId8(name), *facts));
        }
        if (ec) warn("cannot list " + dir.string() + ": " + ec.message());
    }
}

Database::~Database() = default;

Database::EntryPtr Database::MakeEntry(int category, uint32_t discid, const RecordFacts &facts) {
    auto e = std::make_shared<Entry>();
    e->category = category;
    e->discid = discid;
    e->shape.offsets = facts.comments.offsets;
    e->shape.lengthSeconds = facts.comments.discLength.value_or(0);
    e->dtitle = facts.dtitle;
    return e;
}

void Database::File(EntryPtr entry) {
    auto &sameId = byId_[entry->discid];
    for (auto it = sameId.begin(); it != sameId.end(); ++it) {
        if ((*it)->category != entry->category) continue;
        const EntryPtr old = *it;
        sameId.erase(it);
        auto &byLength = byShape_[old->shape.offsets.size()];
        auto [lo, hi] = byLength.equal_range(old->shape.lengthSeconds);
        for (auto k = lo; k != hi; ++k)
            if (k->second == old) {
                byLength.erase(k);
                break;
            }
        break;
    }
    sameId.push_back(entry);
    byShape_[entry->shape.offsets.size()].emplace(entry->shape.lengthSeconds, entry);
}

QueryMatches Database::Query(uint32_t discid, const DiscShape &shape) const {
    std::vector<EntryPtr> found;
    QueryMatches result;
    {
        std::shared_lock hold(indexLock_);
        if (auto it = byId_.find(discid); it != byId_.end())
            for (const EntryPtr &e : it->second)
                if (FuzzyMatch(shape, e->shape)) found.push_back(e);
        result.exact = !found.empty();
        if (found.empty()) {
            const std::size_t n = shape.offsets.size();
            if (auto it = byShape_.find(n); it != byShape_.end()) {
                const int32_t tolerance = DiscLengthTolerance(static_cast<int32_t>(n));
                auto k = it->second.lower_bound(shape.lengthSeconds - tolerance);
                const auto end = it->second.upper_bound(shape.lengthSeconds + tolerance);
                for (; k != end; ++k)
                    if (FuzzyMatch(shape, k->second->shape)) found.push_back(k->second);
            }
        }
    }
    std::sort(found.begin(), found.end(), [](const EntryPtr &a, const EntryPtr &b) {
        return a->category != b->category ? a->category < b->category : a->discid < b->discid;
    });
    for (const EntryPtr &e : found)
        result.matches.push_back(Match{std::string(kCategories[static_cast<std::size_t>(e->category)]), e->discid, e->dtitle});
    return result;
}

std::optional<std::string> Database::Read(std::string_view category, uint32_t discid) const {
    const int c = CategoryIndex(category);
    if (c < 0) return std::nullopt;
    const auto text = ReadFile(root_ / kCategories[static_cast<std::size_t>(c)] / DiscIdText(discid));
    if (!text) return std::nullopt;
    return NormalizeLineEnds(StoredToUtf8(*text));
}

std::array<std::size_t, 11> Database::Counts() const {
    std::array<std::size_t, 11> counts{};
    std::shared_lock hold(indexLock_);
    for (const auto &[id, entries] : byId_)
        for (const EntryPtr &e : entries) ++counts[static_cast<std::size_t>(e->category)];
    return counts;
}

std::optional<SideFile> Database::ReadSideFile(std::string_view name) const {
    const fs::path path = root_ / name;
    const auto text = ReadFile(path);
    if (!text) return std::nullopt;
    SideFile f;
    f.text = NormalizeLineEnds(StoredToUtf8(*text));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) f.modified = st.st_mtime;
    return f;
}

Database::StoreOutcome Database::Store(std::string_view category, uint32_t discid, std::string_view text,
                                       const RecordFacts &facts, bool dryRun) {
    StoreOutcome out;
    const int c = CategoryIndex(category);
    if (c < 0) {
        out.error = "no such category";
        return out;
    }
    const std::string_view name = kCategories[static_cast<std::size_t>(c)];
    const std::string idText = DiscIdText(discid);
    std::lock_guard serialize(recordLocks_[std::hash<std::string>{}(std::string(name) + idText) % recordLocks_.size()]);

    const fs::path dir = root_ / name;
    const fs::path target = dir / idText;
    if (const auto stored = ReadFile(target)) {
        out.storedRevision = ParseXmcdComments(*stored).revision.value_or(0);
        if (facts.comments.revision.value_or(0) <= out.storedRevision) {
            out.kind = StoreOutcome::Stale;
            return out;
        }
    }
    if (dryRun) {
        out.kind = StoreOutcome::Stored;
        return out;
    }

    std::error_code ec;
    fs::create_directories(dir, ec);
    // Dot names are never taken for records, by this index or by a reader.
    const fs::path temp = dir / (".tmp." + idText + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(tempCounter_.fetch_add(1)));
    if (auto error = WriteDurably(temp, text)) {
        ::unlink(temp.c_str());
        out.error = *error;
        return out;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        out.error = ErrnoText("cannot rename into " + target.string());
        ::unlink(temp.c_str());
        return out;
    }
    SyncDirectory(dir);
    {
        std::unique_lock hold(indexLock_);
        File(MakeEntry(c, discid, facts));
    }
    out.kind = StoreOutcome::Stored;
    return out;
}

} // namespace cddb::server
