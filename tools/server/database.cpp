// Indexing, matching, reading and storing records.
#include "database.h"

#include "charset.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cddb::server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// Changes kept beside the index file before a new one is written.
constexpr std::size_t kPendingLimit = 1024;
// Pending changes, or folder stamps the index file lacks, are written out
// once the database has been quiet this long.
constexpr auto kQuietBeforeWrite = std::chrono::seconds(30);
// A folder changed this recently may change again within the same tick of
// its clock, unseen: its stamp is not trusted yet.
constexpr int64_t kRacyNs = 50'000'000;
// Fewer files than this are read on the calling thread.
constexpr std::size_t kParallelFrom = 512;

// The index steps its keys by the bound the matcher allows.
static_assert(kShapeStep == kFuzzyFactor);

// Never equal to a folder's stamp: the folder must be listed.
constexpr DirStamp kUnknownStamp{0, 0, -1, true};

bool IsRecordName(std::string_view name) {
    return name.size() == 8 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int64_t NowNs();

// A folder dated well in the future (copied from a clock ahead) is not: a
// change gives it the present time, which differs.
bool Racy(const DirStamp &s) {
    const int64_t age = NowNs() - s.mtimeNs;
    return s.present && age < kRacyNs && age > -1'000'000'000;
}

// The process id a temporary file name carries: its first field of digits
// short enough to be one (a disc id has eight).
std::optional<pid_t> TemporaryOwner(std::string_view rest) {
    while (!rest.empty()) {
        const std::size_t dot = rest.find('.');
        const std::string_view field = rest.substr(0, dot);
        if (!field.empty() && field.size() <= 7 &&
            std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return static_cast<pid_t>(std::stol(std::string(field)));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return std::nullopt;
}

// Left by a writer that was killed: its process is gone, or the id is ours
// again (a restarted container) but the name lacks this run's token.
bool Abandoned(std::string_view rest, const std::string &token) {
    const auto pid = TemporaryOwner(rest);
    if (pid && *pid == ::getpid()) return rest.find("." + token + ".") == std::string_view::npos;
    return !pid || (::kill(*pid, 0) != 0 && errno == ESRCH);
}

void RemoveAbandoned(int dir, std::string_view prefix, const std::string &token) {
    const auto names = ListDir(dir);
    if (!names) return;
    for (const DirEntry &e : *names)
        if (std::string_view(e.name).starts_with(prefix) &&
            Abandoned(std::string_view(e.name).substr(prefix.size()), token))
            ::unlinkat(dir, e.name.c_str(), 0);
}

// Tells this run's temporary files from those of an earlier process that
// had the same id.
std::string RunToken() {
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

int64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

} // namespace

Database::Database(fs::path root, std::vector<std::string> *warnings, DatabaseOptions options)
    : root_(std::move(root)), options_(std::move(options)), cache_(options_.cacheBytes) {
    lastChange_ = Clock::now();
    token_ = RunToken();
    rootFd_ = OpenRoot(root_.string());
    if (!rootFd_) {
        Warn(warnings, ErrnoText("cannot open " + root_.string(), errno));
        return;
    }
    if (options_.persistIndex)
        indexPath_ = options_.indexFile.empty() ? root_ / ".cddb-index" : options_.indexFile;
    // Listing every folder costs as much as the folder is large: with a
    // background thread it runs there, and the server listens meanwhile.
    if (options_.checkInterval.count() <= 0) RemoveLeftoverTemporaries();
    for (std::string_view name : kCategories) {
        struct stat st {};
        if (::fstatat(rootFd_.Get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            Warn(warnings, "left out " + (root_ / name).string() + ": a symbolic link, not a folder");
    }
    OpenIndex(warnings);
    {
        std::lock_guard hold(syncLock_);
        SyncLocked(false, warnings);
    }
    if (options_.checkInterval.count() > 0) maintainer_ = std::thread([this] { Maintain(); });
}

Database::~Database() {
    {
        std::lock_guard hold(wakeLock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (maintainer_.joinable()) maintainer_.join();
}

void Database::Warn(std::vector<std::string> *warnings, std::string text) const {
    if (warnings) warnings->push_back(std::move(text));
    else std::fprintf(stderr, "cddb-server: %s\n", text.c_str());
}

void Database::RemoveLeftoverTemporaries() {
    if (!indexPath_.empty()) {
        Fd dir = OpenRoot(indexPath_.parent_path().empty() ? "." : indexPath_.parent_path().string());
        if (dir) RemoveAbandoned(dir.Get(), indexPath_.filename().string() + ".tmp.", token_);
    }
    for (std::string_view name : kCategories)
        if (Fd dir = OpenSubdir(rootFd_.Get(), name)) RemoveAbandoned(dir.Get(), ".tmp.", token_);
}

bool Database::OpenIndex(std::vector<std::string> *warnings) {
    if (indexPath_.empty()) return false;
    Fd fd(::open(indexPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string why;
    std::unique_ptr<IndexFile> index;
    if (!fd) why = errno == ENOENT ? "missing" : std::strerror(errno);
    else index = IndexFile::Open(fd.Get(), &why);
    if (!index) {
        Warn(warnings, "index " + indexPath_.string() + " " + why + ": building it");
        return false;
    }
    std::unique_lock hold(lock_);
    known_ = index->Dirs();
    knownValid_.fill(true);
    base_ = std::move(index);
    return true;
}

Database::EntryPtr Database::MakeEntry(int category, uint32_t discid, const RecordFacts &facts, FileStamp stamp) {
    auto e = std::make_shared<Entry>();
    e->category = category;
    e->discid = discid;
    e->shape.offsets = facts.comments.offsets;
    e->shape.lengthSeconds = facts.comments.discLength.value_or(0);
    e->dtitle = facts.dtitle;
    e->stamp = stamp;
    return e;
}

bool Database::InBaseLocked(Key key) const {
    return base_ && base_->Find(static_cast<int>(key >> 32), static_cast<uint32_t>(key)).has_value();
}

void Database::FileLocked(Key key, EntryPtr entry) {
    if (auto it = pending_.find(key); it != pending_.end()) {
        const EntryPtr &old = it->second;
        if (!old->removed) {
            auto &byLength = pendingByShape_[old->shape.offsets.size()];
            auto [lo, hi] = byLength.equal_range(old->shape.lengthSeconds);
            for (auto k = lo; k != hi; ++k)
                if (k->second == old) {
                    byLength.erase(k);
                    break;
                }
        }
    }
    if (entry->removed && !InBaseLocked(key)) pending_.erase(key);
    else pending_[key] = entry;
    if (!entry->removed) pendingByShape_[entry->shape.offsets.size()].emplace(entry->shape.lengthSeconds, entry);
    lastChange_ = Clock::now();
}

QueryMatches Database::Query(uint32_t discid, const DiscShape &shape) const {
    QueryMatches result;
    const std::size_t n = shape.offsets.size();
    if (n == 0 || n > static_cast<std::size_t>(kMaxRecordTracks)) return result;
    std::vector<Match> found;
    const auto add = [&](int category, uint32_t id, std::string_view dtitle) {
        found.push_back(Match{std::string(kCategories[static_cast<std::size_t>(category)]), id, std::string(dtitle)});
    };
    std::shared_lock hold(lock_);
    if (!pending_.empty())
        for (int c = 0; c < static_cast<int>(kCategoryCount); ++c)
            if (auto it = pending_.find(KeyOf(c, discid)); it != pending_.end()) {
                const Entry &e = *it->second;
                if (!e.removed && FuzzyMatch(shape, e.shape)) add(c, discid, e.dtitle);
            }
    if (base_)
        base_->ForEachWithId(discid, [&](std::size_t at) {
            const auto r = base_->At(at);
            if (!r || r->discid != discid || pending_.count(KeyOf(r->category, discid))) return;
            if (FuzzyMatch(shape.offsets, shape.lengthSeconds, r->offsets, r->lengthSeconds))
                add(r->category, discid, r->dtitle);
        });
    result.exact = !found.empty();
    if (found.empty()) {
        const int32_t tolerance = DiscLengthTolerance(static_cast<int32_t>(n));
        const int32_t lo = shape.lengthSeconds - tolerance, hi = shape.lengthSeconds + tolerance;
        if (base_)
            base_->ForEachNear(static_cast<int>(n), lo, hi, LeadingLengths(shape.offsets, shape.lengthSeconds),
                               [&](std::size_t at) {
                                   const auto r = base_->At(at);
                                   if (!r || pending_.count(KeyOf(r->category, r->discid))) return;
                                   if (FuzzyMatch(shape.offsets, shape.lengthSeconds, r->offsets, r->lengthSeconds))
                                       add(r->category, r->discid, r->dtitle);
                               });
        if (auto it = pendingByShape_.find(n); it != pendingByShape_.end()) {
            const auto end = it->second.upper_bound(hi);
            for (auto k = it->second.lower_bound(lo); k != end; ++k)
                if (FuzzyMatch(shape, k->second->shape)) add(k->second->category, k->second->discid, k->second->dtitle);
        }
    }
    hold.unlock();
    std::sort(found.begin(), found.end(), [](const Match &a, const Match &b) {
        const int ca = CategoryIndex(a.category), cb = CategoryIndex(b.category);
        return ca != cb ? ca < cb : a.discid < b.discid;
    });
    result.matches = std::move(found);
    return result;
}

std::optional<std::string> Database::Read(std::string_view category, uint32_t discid) const {
    const int c = CategoryIndex(category);
    if (c < 0 || !rootFd_) return std::nullopt;
    const Key key = KeyOf(c, discid);
    if (auto hit = cache_.Get(key)) return *hit;
    const Fd dir = OpenSubdir(rootFd_.Get(), kCategories[static_cast<std::size_t>(c)]);
    if (!dir) return std::nullopt;
    const auto text = ReadBeneath(dir.Get(), DiscIdText(discid));
    if (!text) return std::nullopt;
    auto normal = std::make_shared<const std::string>(NormalizeLineEnds(StoredToUtf8(*text)));
    cache_.Put(key, normal);
    return *normal;
}

std::array<std::size_t, 11> Database::Counts() const {
    std::array<std::size_t, 11> counts{};
    std::shared_lock hold(lock_);
    if (base_)
        for (int c = 0; c < static_cast<int>(kCategoryCount); ++c) {
            const auto [first, last] = base_->CategoryRange(c);
            counts[static_cast<std::size_t>(c)] = last - first;
        }
    for (const auto &[key, e] : pending_) {
        const bool inBase = InBaseLocked(key);
        if (e->removed && inBase) --counts[static_cast<std::size_t>(e->category)];
        if (!e->removed && !inBase) ++counts[static_cast<std::size_t>(e->category)];
    }
    return counts;
}

std::size_t Database::IndexedCount() const {
    std::shared_lock hold(lock_);
    return base_ ? base_->Count() : 0;
}

std::size_t Database::PendingCount() const {
    std::shared_lock hold(lock_);
    return pending_.size();
}

std::optional<SideFile> Database::ReadSideFile(std::string_view name) const {
    if (!rootFd_) return std::nullopt;
    FileStamp stamp;
    const auto text = ReadBeneath(rootFd_.Get(), name, kMaxRecordFileBytes, &stamp);
    if (!text) return std::nullopt;
    SideFile f;
    f.text = NormalizeLineEnds(StoredToUtf8(*text));
    f.modified = static_cast<std::time_t>(stamp.mtimeNs / 1'000'000'000);
    return f;
}

Database::StoreOutcome Database::Store(std::string_view category, uint32_t discid, std::string_view text,
                                       const RecordFacts &facts, bool dryRun, bool sync) {
    StoreOutcome out;
    const int c = CategoryIndex(category);
    if (c < 0) {
        out.error = "no such category";
        return out;
    }
    if (!rootFd_) {
        out.error = "cannot open " + root_.string();
        return out;
    }
    const std::string name(kCategories[static_cast<std::size_t>(c)]);
    const std::string idText = DiscIdText(discid);
    std::lock_guard serialize(recordLocks_[std::hash<std::string>{}(name + idText) % recordLocks_.size()]);

    // Never through a link: a category folder that is one takes no records.
    Fd dir = OpenSubdir(rootFd_.Get(), name, !dryRun);
    if (!dir && !(dryRun && errno == ENOENT)) {
        out.error = ErrnoText("cannot open the folder " + (root_ / name).string(), errno);
        return out;
    }
    if (const auto stored = dir ? ReadBeneath(dir.Get(), idText) : std::nullopt) {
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

    // Dot names are never taken for records; the process id lets a later
    // start tell an abandoned file from one still being written.
    const std::string temp = ".tmp." + TempTag() + idText;
    FileStamp stamp;
    if (auto error = WriteNewFile(dir.Get(), temp, text, sync, &stamp)) {
        out.error = (root_ / name).string() + ": " + *error;
        return out;
    }
    if (::renameat(dir.Get(), temp.c_str(), dir.Get(), idText.c_str()) != 0) {
        out.error = ErrnoText("cannot rename into " + (root_ / name / idText).string(), errno);
        ::unlinkat(dir.Get(), temp.c_str(), 0);
        return out;
    }
    if (sync) ::fsync(dir.Get());
    {
        std::unique_lock hold(lock_);
        auto e = std::const_pointer_cast<Entry>(MakeEntry(c, discid, facts, stamp));
        e->seq = ++seq_;
        FileLocked(KeyOf(c, discid), std::move(e));
    }
    cache_.Erase(KeyOf(c, discid));
    Notify(KeyOf(c, discid));
    out.kind = StoreOutcome::Stored;
    return out;
}

bool Database::SyncFileSystem() const { return rootFd_ && ::syncfs(rootFd_.Get()) == 0; }

std::vector<Database::EntryPtr> Database::ReadRecords(const std::vector<Key> &keys, std::size_t *leftOut,
                                                      std::vector<std::string> *warnings) const {
    std::vector<EntryPtr> out(keys.size());
    std::array<Fd, kCategoryCount> dirs;
    for (std::size_t c = 0; c < kCategoryCount; ++c) dirs[c] = OpenSubdir(rootFd_.Get(), kCategories[c]);
    std::vector<std::vector<std::string>> notes;
    std::atomic<std::size_t> next{0};
    std::mutex notesLock;
    const auto work = [&] {
        std::vector<std::string> mine;
        constexpr std::size_t kChunk = 64;
        for (std::size_t from; (from = next.fetch_add(kChunk)) < keys.size();) {
            for (std::size_t i = from; i < std::min(from + kChunk, keys.size()); ++i) {
                const int category = static_cast<int>(keys[i] >> 32);
                const auto discid = static_cast<uint32_t>(keys[i]);
                const std::string name = DiscIdText(discid);
                const Fd &dir = dirs[static_cast<std::size_t>(category)];
                FileStamp stamp;
                const auto text = dir ? ReadBeneath(dir.Get(), name, kMaxRecordFileBytes, &stamp) : std::nullopt;
                const fs::path path = root_ / kCategories[static_cast<std::size_t>(category)] / name;
                if (!text) {
                    mine.push_back("cannot read " + path.string());
                    continue;
                }
                const auto facts = ReadRecordFacts(NormalizeLineEnds(StoredToUtf8(*text)));
                if (!facts) {
                    mine.push_back("left out " + path.string() +
                                   ": no track frame offsets or disc length within 99:59:74");
                    continue;
                }
                out[i] = MakeEntry(category, discid, *facts, stamp);
            }
        }
        std::lock_guard hold(notesLock);
        notes.push_back(std::move(mine));
    };
    const unsigned threads = options_.buildThreads ? options_.buildThreads : std::thread::hardware_concurrency();
    if (keys.size() < kParallelFrom || threads < 2) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
        for (std::thread &t : pool) t.join();
    }
    for (auto &list : notes)
        for (std::string &n : list) {
            ++*leftOut;
            Warn(warnings, std::move(n));
        }
    return out;
}

SyncReport Database::SyncLocked(bool full, std::vector<std::string> *warnings) {
    SyncReport report;
    if (!rootFd_) return report;
    std::vector<Change> changes;
    std::vector<Key> toRead;
    std::vector<uint64_t> toReadSeq;
    std::vector<bool> wasKnown;
    DirStamps stamps{};
    std::array<bool, kCategoryCount> valid{};
    for (int c = 0; c < static_cast<int>(kCategoryCount); ++c) {
        const std::string name(kCategories[static_cast<std::size_t>(c)]);
        const auto ci = static_cast<std::size_t>(c);
        {
            const DirStamp now = StampSubdir(rootFd_.Get(), name);
            std::shared_lock hold(lock_);
            if (!full && knownValid_[ci] && known_[ci] == now) {
                stamps[ci] = now;
                valid[ci] = true;
                continue;
            }
        }
        // What the index holds of this folder, taken before the folder is
        // listed: a record stored meanwhile is in the listing, or newer.
        std::vector<std::pair<uint32_t, FileStamp>> view;
        uint64_t viewSeq;
        {
            std::shared_lock hold(lock_);
            viewSeq = seq_;
            auto p = pending_.lower_bound(KeyOf(c, 0));
            const auto pEnd = pending_.lower_bound(KeyOf(c + 1, 0));
            const auto [first, last] = base_ ? base_->CategoryRange(c) : std::pair<std::size_t, std::size_t>{0, 0};
            std::size_t b = first;
            while (b < last || p != pEnd) {
                std::optional<IndexedRecord> r = b < last ? base_->At(b, true) : std::nullopt;
                if (b < last && !r) {
                    ++b;
                    continue;
                }
                const bool takePending = p != pEnd && (!r || KeyOf(c, r->discid) >= p->first);
                if (takePending) {
                    if (r && KeyOf(c, r->discid) == p->first) ++b;
                    if (!p->second->removed) view.emplace_back(p->second->discid, p->second->stamp);
                    ++p;
                } else {
                    view.emplace_back(r->discid, r->stamp);
                    ++b;
                }
            }
        }
        const DirStamp now = StampSubdir(rootFd_.Get(), name);
        std::vector<std::pair<uint32_t, FileStamp>> listed;
        bool listedOk = true;
        if (now.present) {
            const Fd dir = OpenSubdir(rootFd_.Get(), name);
            const auto entries = dir ? ListDir(dir.Get()) : std::nullopt;
            listedOk = entries.has_value();
            if (!listedOk) Warn(warnings, ErrnoText("cannot list " + (root_ / name).string(), errno));
            for (const DirEntry &e : entries.value_or(std::vector<DirEntry>{})) {
                if (!IsRecordName(e.name) || (e.type != DT_REG && e.type != DT_UNKNOWN)) continue;
                FileStamp s;
                s.ino = e.ino;
                if (full || e.type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::fstatat(dir.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                        continue;
                    s = StampOf(st);
                }
                listed.emplace_back(*ParseDiscId8(e.name), s);
            }
        }
        if (!listedOk) continue; // keep what is known; the stamp stays unknown
        std::sort(listed.begin(), listed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

        std::size_t v = 0;
        for (const auto &[id, s] : listed) {
            while (v < view.size() && view[v].first < id) changes.push_back(Change{KeyOf(c, view[v++].first), nullptr, viewSeq});
            const bool have = v < view.size() && view[v].first == id;
            const bool same = have && (full ? Tagged(view[v].second) == Tagged(s) : view[v].second.ino == s.ino);
            if (!same) {
                toRead.push_back(KeyOf(c, id));
                toReadSeq.push_back(viewSeq);
                wasKnown.push_back(have);
            }
            if (have) ++v;
        }
        for (; v < view.size(); ++v) changes.push_back(Change{KeyOf(c, view[v].first), nullptr, viewSeq});
        stamps[ci] = now;
        valid[ci] = !Racy(now);
    }
    const std::vector<EntryPtr> read = ReadRecords(toRead, &report.leftOut, warnings);
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i]) {
            changes.push_back(Change{toRead[i], read[i], toReadSeq[i]});
            ++(wasKnown[i] ? report.changed : report.added);
        } else if (wasKnown[i]) {
            changes.push_back(Change{toRead[i], nullptr, toReadSeq[i]});
        }
    }
    std::sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) { return a.key < b.key; });
    for (const Change &ch : changes) {
        if (!ch.entry) ++report.removed;
        cache_.Erase(ch.key);
    }

    bool quiet, headerBehind = false;
    std::size_t pending;
    {
        std::shared_lock hold(lock_);
        quiet = Clock::now() - lastChange_ >= kQuietBeforeWrite;
        pending = pending_.size();
        if (base_ && !indexPath_.empty())
            for (std::size_t c = 0; c < kCategoryCount; ++c)
                headerBehind |= valid[c] && base_->Dirs()[c] != stamps[c];
    }
    const bool rewrite = !base_ || changes.size() + pending >= kPendingLimit ||
                         (quiet && (pending > 0 || headerBehind || !changes.empty()));
    DirStamps written = stamps;
    for (std::size_t c = 0; c < kCategoryCount; ++c)
        if (!valid[c]) written[c] = kUnknownStamp;
    if (rewrite && Rewrite(changes, written, warnings)) {
        report.rewritten = true;
    } else {
        std::unique_lock hold(lock_);
        for (Change &ch : changes) {
            if (auto it = pending_.find(ch.key); it != pending_.end() && it->second->seq > ch.viewSeq) continue;
            auto e = ch.entry ? std::const_pointer_cast<Entry>(ch.entry) : std::make_shared<Entry>();
            if (!ch.entry) {
                e->removed = true;
                e->category = static_cast<int>(ch.key >> 32);
                e->discid = static_cast<uint32_t>(ch.key);
            }
            e->seq = ++seq_;
            FileLocked(ch.key, std::move(e));
        }
    }
    for (const Change &ch : changes) Notify(ch.key);
    std::unique_lock hold(lock_);
    for (std::size_t c = 0; c < kCategoryCount; ++c) {
        if (stamps[c] == DirStamp{} && !valid[c]) continue; // not looked at
        known_[c] = stamps[c];
        knownValid_[c] = valid[c];
    }
    return report;
}

bool Database::Rewrite(std::vector<Change> more, const DirStamps &stamps, std::vector<std::string> *warnings) {
    std::shared_ptr<const IndexFile> base;
    std::map<Key, EntryPtr> pending;
    uint64_t copySeq;
    {
        std::shared_lock hold(lock_);
        base = base_;
        pending = pending_;
        copySeq = seq_;
    }
    // The newest word on each key: a change found now, unless a store came
    // after it was looked at; then what is pending; then the index.
    std::vector<IndexedRecord> records;
    records.reserve((base ? base->Count() : 0) + more.size() + pending.size());
    const auto emit = [&](const Entry &e) {
        if (e.removed) return;
        records.push_back(IndexedRecord{e.category, e.discid, e.shape.offsets, e.shape.lengthSeconds, e.dtitle, e.stamp});
    };
    std::size_t b = 0;
    const std::size_t bEnd = base ? base->Count() : 0;
    auto p = pending.begin();
    auto m = more.begin();
    for (;;) {
        std::optional<IndexedRecord> r;
        while (b < bEnd && !(r = base->At(b, true))) ++b;
        const Key bk = r ? KeyOf(r->category, r->discid) : UINT64_MAX;
        const Key pk = p != pending.end() ? p->first : UINT64_MAX;
        const Key mk = m != more.end() ? m->key : UINT64_MAX;
        const Key k = std::min({bk, pk, mk});
        if (k == UINT64_MAX) break;
        const Change *change = mk == k ? &*m : nullptr;
        const Entry *pend = pk == k ? p->second.get() : nullptr;
        if (change && !(pend && pend->seq > change->viewSeq)) {
            if (change->entry) emit(*change->entry);
        } else if (pend) {
            emit(*pend);
        } else if (bk == k) {
            records.push_back(*r);
        }
        if (bk == k) ++b;
        if (pk == k) ++p;
        if (mk == k) ++m;
    }

    std::unique_ptr<IndexFile> fresh;
    std::string why;
    struct stat existing {};
    if (!indexPath_.empty() &&
        (records.size() >= options_.persistFrom || ::lstat(indexPath_.c_str(), &existing) == 0)) {
        const fs::path temp = indexPath_.string() + ".tmp." + TempTag() + "index";
        Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        std::optional<std::string> error;
        if (!fd) error = ErrnoText("cannot create " + temp.string(), errno);
        if (!error) error = WriteIndex(fd.Get(), records, stamps);
        if (!error && ::fsync(fd.Get()) != 0) error = ErrnoText("cannot write " + temp.string(), errno);
        if (!error && ::rename(temp.c_str(), indexPath_.c_str()) != 0)
            error = ErrnoText("cannot rename into " + indexPath_.string(), errno);
        if (!error) fresh = IndexFile::Open(fd.Get(), &why);
        if (!fresh) {
            if (fd) ::unlink(temp.c_str());
            Warn(warnings, (error ? *error : "index written but unreadable: " + why) + "; the index is kept in memory");
            indexPath_.clear();
        }
    }
    if (!fresh) {
        Fd fd(::memfd_create("cddb-index", MFD_CLOEXEC));
        std::optional<std::string> error = fd ? WriteIndex(fd.Get(), records, stamps)
                                              : std::optional<std::string>(ErrnoText("memfd_create", errno));
        if (!error) fresh = IndexFile::Open(fd.Get(), &why);
        if (!fresh) {
            Warn(warnings, "cannot build the index: " + (error ? *error : why));
            return false;
        }
    }
    records.clear();
    records.shrink_to_fit();
    {
        std::unique_lock hold(lock_);
        base_ = std::move(fresh);
        for (auto it = pending_.begin(); it != pending_.end();)
            it = it->second->seq <= copySeq ? pending_.erase(it) : std::next(it);
        pendingByShape_.clear();
        for (const auto &[key, e] : pending_)
            if (!e->removed) pendingByShape_[e->shape.offsets.size()].emplace(e->shape.lengthSeconds, e);
    }
    more.clear();
    pending.clear();
    ::malloc_trim(0);
    return true;
}

std::string Database::TempTag() {
    return std::to_string(::getpid()) + "." + token_ + "." + std::to_string(tempCounter_.fetch_add(1)) + ".";
}

SyncReport Database::Sync(bool full) {
    std::lock_guard hold(syncLock_);
    return SyncLocked(full, nullptr);
}

void Database::Rescan() {
    if (!maintainer_.joinable()) {
        Sync(true);
        return;
    }
    {
        std::lock_guard hold(wakeLock_);
        fullRequested_ = true;
    }
    wake_.notify_all();
}

void Database::Maintain() {
    RemoveLeftoverTemporaries();
    std::unique_lock hold(wakeLock_);
    while (!stop_) {
        wake_.wait_for(hold, options_.checkInterval, [&] { return stop_ || fullRequested_; });
        if (stop_) break;
        const bool full = fullRequested_;
        fullRequested_ = false;
        hold.unlock();
        Sync(full);
        hold.lock();
    }
}

} // namespace cddb::server
