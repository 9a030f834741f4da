#include "database.h"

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
    sync_.OpenIndex(warnings);
    sync_.Sync(false, warnings);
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
    store_.RemoveLeftoverTemporaries(sync_.IndexPath());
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
