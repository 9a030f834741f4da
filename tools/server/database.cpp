#include "database.h"

#include "event_log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace cddb::server {

namespace {

SyncSettings SettingsOf(const std::filesystem::path &root, const DatabaseOptions &o) {
    SyncSettings s;
    if (o.persistIndex) s.indexPath = o.indexFile.empty() ? root / ".cddb-index" : o.indexFile;
    s.persistFrom = o.persistFrom;
    s.buildThreads = o.buildThreads;
    return s;
}

} // namespace

Database::Database(std::filesystem::path root, std::vector<std::string> *warnings, DatabaseOptions options)
    : options_(std::move(options)), store_(root, options_.cacheBytes, view_),
      sync_(SettingsOf(root, options_), view_, store_) {
    if (!store_.RootFd()) {
        Warn(warnings, ErrnoText("cannot open " + root.string(), errno));
        return;
    }
    // Listing every folder costs as much as the folder is large: with a
    // background thread it runs there, and the server listens meanwhile.
    if (options_.checkInterval.count() <= 0) store_.RemoveLeftoverTemporaries(sync_.IndexPath());
    for (std::string_view name : kCategories) {
        struct stat st {};
        if (::fstatat(store_.RootFd().Get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            Warn(warnings, "left out " + (root / name).string() + ": a symbolic link, not a folder");
    }
    // Without a background thread the whole index is checked now; with one,
    // there, while each block is checked as it is first used.
    if (sync_.OpenIndex(warnings) && options_.checkInterval.count() <= 0 && !view_.VerifyIndex())
        Warn(warnings, "index " + sync_.IndexPath().string() + " damaged: building it");
    // Whether the index is in memory is first looked at off the start path
    // when there is a background thread: reading it in takes a while.
    Pass(false, warnings, options_.checkInterval.count() <= 0);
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

SyncReport Database::Pass(bool full, std::vector<std::string> *warnings, bool residency) {
    SyncReport report = sync_.Sync(full, warnings);
    store_.RefreshSideFiles();
    if (residency) view_.CheckResidency();
    return report;
}

QueryMatches Database::Query(uint32_t discid, const DiscShape &shape, bool *wouldWait) const {
    QueryMatches found = view_.Query(discid, shape, wouldWait != nullptr);
    if (wouldWait && !found.unsound && !found.exact) {
        // The wider search for inexact matches is not for an event loop.
        *wouldWait = true;
        return found;
    }
    if (!found.unsound) return found;
    if (maintainer_.joinable() && !rebuildAsked_.exchange(true)) {
        std::lock_guard hold(wakeLock_);
        wake_.notify_all();
    }
    if (wouldWait) {
        *wouldWait = true;
        return found;
    }
    return QueryFolder(discid, shape);
}

QueryMatches Database::QueryFolder(uint32_t discid, const DiscShape &shape) const {
    QueryMatches result;
    for (int c = 0; c < static_cast<int>(kCategoryCount); ++c) {
        const auto text = store_.Read(c, discid);
        const auto facts = text ? ReadRecordFacts(*text) : std::nullopt;
        if (facts && FuzzyMatch(shape, DiscShape{facts->comments.offsets, facts->comments.discLength.value_or(0)}))
            result.matches.push_back(Match{std::string(kCategories[static_cast<std::size_t>(c)]), discid, facts->dtitle});
    }
    result.exact = !result.matches.empty();
    // Inexact matches are found only through the index.
    result.unsound = result.matches.empty();
    return result;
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
    view_.CheckResidency();
    store_.RemoveLeftoverTemporaries(sync_.IndexPath());
    // Damage at rest is found here, soon after start, rather than by the
    // query that first reads the block.
    if (view_.Base() && !view_.VerifyIndex()) Sync(false);
    std::unique_lock hold(wakeLock_);
    while (!stop_) {
        wake_.wait_for(hold, options_.checkInterval, [&] { return stop_ || fullRequested_ || rebuildAsked_; });
        if (stop_) break;
        const bool full = fullRequested_;
        fullRequested_ = false;
        rebuildAsked_ = false;
        hold.unlock();
        const SyncReport report = Sync(full);
        lastMatched_ = std::chrono::steady_clock::now().time_since_epoch().count();
        if (full || report.added || report.changed || report.removed)
            LogEvent(LogLevel::Info, std::string(full ? "rescan" : "folder check") + ": " +
                                         std::to_string(report.added) + " added, " + std::to_string(report.changed) +
                                         " changed, " + std::to_string(report.removed) + " removed, " +
                                         std::to_string(report.leftOut) + " left out; " +
                                         std::to_string(RecordCount()) + " records");
        hold.lock();
    }
}

} // namespace cddb::server
