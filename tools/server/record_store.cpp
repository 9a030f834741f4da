#include "record_store.h"

#include "event_log.h"

#include "charset.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace cddb::server {

namespace {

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

} // namespace

void Warn(std::vector<std::string> *warnings, std::string text) {
    if (warnings) warnings->push_back(std::move(text));
    else LogEvent(LogLevel::Warning, text);
}

RecordStore::RecordStore(std::filesystem::path root, std::size_t cacheBytes, IndexView &view)
    : root_(std::move(root)), rootFd_(OpenRoot(root_.string())), view_(view), token_(RunToken()),
      cache_(cacheBytes), pid_(::getpid()) {}

std::optional<std::string> RecordStore::Read(int c, uint32_t discid, bool *failed, bool *corrupt) const {
    if (failed) *failed = false;
    if (corrupt) *corrupt = false;
    const auto fail = [&] {
        if (failed) *failed = !MeansAbsent(errno);
        return std::nullopt;
    };
    if (c < 0) return std::nullopt;
    if (!rootFd_) {
        if (failed) *failed = true;
        return std::nullopt;
    }
    const RecordKey key = KeyOf(c, discid);
    if (auto hit = cache_.Get(key)) return *hit;
    const Fd dir = OpenSubdir(rootFd_.Get(), kCategories[static_cast<std::size_t>(c)]);
    if (!dir) return fail();
    const auto text = ReadBeneath(dir.Get(), DiscIdText(discid));
    if (!text) return fail();
    auto normal = std::make_shared<const std::string>(NormalizeLineEnds(StoredToUtf8(*text)));
    // Checked once, on the way into the cache: only records that pass the
    // record rule are held or served.
    if (CheckRecordText(discid, *normal, false)) {
        if (corrupt) *corrupt = true;
        return std::nullopt;
    }
    cache_.Put(key, normal);
    return *normal;
}

std::shared_ptr<const std::string> RecordStore::Cached(int c, uint32_t discid) const {
    return c < 0 ? nullptr : cache_.Get(KeyOf(c, discid));
}

namespace {

constexpr std::array<std::string_view, 2> kSideFiles = {"motd", "sites"};

} // namespace

std::optional<SideFile> RecordStore::ReadSideFile(std::string_view name) const {
    for (std::size_t i = 0; i < kSideFiles.size(); ++i)
        if (name == kSideFiles[i]) {
            std::lock_guard hold(sideLock_);
            if (!sides_[i].file) return std::nullopt;
            return *sides_[i].file;
        }
    return ReadSideFileNow(name);
}

void RecordStore::RefreshSideFiles() {
    if (!rootFd_) return;
    for (std::size_t i = 0; i < kSideFiles.size(); ++i) {
        struct stat st {};
        const bool present =
            ::fstatat(rootFd_.Get(), std::string(kSideFiles[i]).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        const FileStamp stamp = present ? StampOf(st) : FileStamp{};
        {
            std::lock_guard hold(sideLock_);
            if (sides_[i].stamp == stamp && (sides_[i].file || !present)) continue;
        }
        std::shared_ptr<const SideFile> file;
        if (auto text = ReadSideFileNow(kSideFiles[i])) file = std::make_shared<const SideFile>(std::move(*text));
        std::lock_guard hold(sideLock_);
        sides_[i] = Side{std::move(file), stamp};
    }
}

std::optional<SideFile> RecordStore::ReadSideFileNow(std::string_view name) const {
    if (!rootFd_) return std::nullopt;
    FileStamp stamp;
    const auto text = ReadBeneath(rootFd_.Get(), name, kMaxRecordFileBytes, &stamp);
    if (!text) return std::nullopt;
    SideFile f;
    f.text = NormalizeLineEnds(StoredToUtf8(*text));
    f.modified = static_cast<std::time_t>(stamp.mtimeNs / 1'000'000'000);
    return f;
}

StoreOutcome RecordStore::Store(int c, uint32_t discid, std::string_view text, const RecordFacts &facts, bool dryRun,
                                bool sync) {
    StoreOutcome out;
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
    const bool importing = !sync && !dryRun;
    Fd own;
    int dir = -1;
    if (importing) {
        dir = ImportFolder(c);
        errno = importErrno_[static_cast<std::size_t>(c)];
    } else {
        own = OpenSubdir(rootFd_.Get(), name, !dryRun);
        dir = own ? own.Get() : -1;
    }
    if (dir < 0 && !(dryRun && errno == ENOENT)) {
        out.error = ErrnoText("cannot open the folder " + (root_ / name).string(), errno);
        return out;
    }
    const auto stale = [&] {
        const auto stored = dir >= 0 ? ReadBeneath(dir, idText) : std::nullopt;
        if (!stored) return false;
        out.storedRevision = ParseXmcdComments(*stored).revision.value_or(0);
        return facts.comments.revision.value_or(0) <= out.storedRevision;
    };
    const bool probe = !importing || view_.Holds(KeyOf(c, discid));
    if (probe && stale()) {
        out.kind = StoreOutcome::Stale;
        return out;
    }
    if (dryRun) {
        out.kind = StoreOutcome::Stored;
        return out;
    }

    FileStamp stamp;
    // A record the view does not hold is linked in whole, never over a file
    // that is there all the same: stored by a server on the same folder
    // meanwhile, or left out as invalid; such a file is compared as usual.
    if (!probe) {
        const int linked = LinkNewFile(dir, idText, text, &stamp);
        if (linked == 0) return Filed(c, discid, facts, stamp, out);
        if (linked == EEXIST && stale()) {
            out.kind = StoreOutcome::Stale;
            return out;
        }
        if (linked != EEXIST && linked != EOPNOTSUPP) {
            out.error = ErrnoText("cannot write " + (root_ / name / idText).string(), linked);
            return out;
        }
    }
    // Dot names are never taken for records; the process id lets a later
    // start tell an abandoned file from one still being written.
    const std::string temp = ".tmp." + TempTag() + idText;
    if (auto error = WriteNewFile(dir, temp, text, sync, &stamp)) {
        out.error = (root_ / name).string() + ": " + *error;
        return out;
    }
    // Where no link could be made, the rename must not replace a file the
    // view did not hold either.
    bool placed = false;
    if (!probe) {
        placed = ::renameat2(dir, temp.c_str(), dir, idText.c_str(), RENAME_NOREPLACE) == 0;
        if (!placed && errno != EEXIST && errno != EINVAL && errno != ENOSYS) {
            out.error = ErrnoText("cannot rename into " + (root_ / name / idText).string(), errno);
            ::unlinkat(dir, temp.c_str(), 0);
            return out;
        }
        if (!placed && stale()) {
            ::unlinkat(dir, temp.c_str(), 0);
            out.kind = StoreOutcome::Stale;
            return out;
        }
    }
    if (!placed && ::renameat(dir, temp.c_str(), dir, idText.c_str()) != 0) {
        out.error = ErrnoText("cannot rename into " + (root_ / name / idText).string(), errno);
        ::unlinkat(dir, temp.c_str(), 0);
        return out;
    }
    if (sync) ::fsync(dir);
    return Filed(c, discid, facts, stamp, out);
}

StoreOutcome &RecordStore::Filed(int c, uint32_t discid, const RecordFacts &facts, const FileStamp &stamp,
                                 StoreOutcome &out) {
    view_.FileStored(MakeEntry(c, discid, facts, stamp));
    cache_.Erase(KeyOf(c, discid));
    out.kind = StoreOutcome::Stored;
    return out;
}

bool RecordStore::SyncFileSystem() const { return rootFd_ && ::syncfs(rootFd_.Get()) == 0; }

int RecordStore::ImportFolder(int c) {
    const auto i = static_cast<std::size_t>(c);
    std::call_once(importOnce_[i], [&] {
        importDirs_[i] = OpenSubdir(rootFd_.Get(), kCategories[i], true);
        importErrno_[i] = importDirs_[i] ? 0 : errno;
    });
    return importDirs_[i].Get();
}

std::string RecordStore::TempTag() {
    return std::to_string(pid_) + "." + token_ + "." + std::to_string(tempCounter_.fetch_add(1)) + ".";
}

void RecordStore::RemoveLeftoverTemporaries(const std::filesystem::path &indexPath) {
    if (!indexPath.empty()) {
        Fd dir = OpenRoot(indexPath.parent_path().empty() ? "." : indexPath.parent_path().string());
        if (dir) RemoveAbandoned(dir.Get(), indexPath.filename().string() + ".tmp.", token_);
    }
    if (!rootFd_) return;
    for (std::string_view name : kCategories)
        if (Fd dir = OpenSubdir(rootFd_.Get(), name)) RemoveAbandoned(dir.Get(), ".tmp.", token_);
}

} // namespace cddb::server
