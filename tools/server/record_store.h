// The record files themselves: reads through the bounded cache, stores that
// are atomic and serialized per record, the temporary names they go through
// and the sweeping of those an earlier process left behind.
#pragma once

#include "cache.h"
#include "folder.h"
#include "index_view.h"
#include "record.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::server {

// A text file of the database folder (motd, sites), in UTF-8.
struct SideFile {
    std::string text;
    std::time_t modified = 0;
};

// Adds a warning to the caller's list, or, without one, tells the operator.
void Warn(std::vector<std::string> *warnings, std::string text);

struct StoreOutcome {
    enum Kind { Stored, Stale, Failed } kind = Failed;
    int32_t storedRevision = 0; // for Stale
    std::string error;          // for Failed
};

class RecordStore {
public:
    RecordStore(std::filesystem::path root, std::size_t cacheBytes, IndexView &view);

    const std::filesystem::path &Root() const { return root_; }
    // The root folder, or an invalid descriptor when it could not be opened.
    const Fd &RootFd() const { return rootFd_; }

    // The record in UTF-8 with LF line ends; nullopt when there is none, or
    // when it could not be read for another reason (out of descriptors,
    // say), which failed tells, or when its file fails the record rule
    // (corrupt then set).
    std::optional<std::string> Read(int category, uint32_t discid, bool *failed = nullptr,
                                    bool *corrupt = nullptr) const;
    // Only what the cache holds: never waits for the disk.
    std::shared_ptr<const std::string> Cached(int category, uint32_t discid) const;
    // motd and sites from memory, as last loaded; any other from the disk.
    std::optional<SideFile> ReadSideFile(std::string_view name) const;
    // Loads motd and sites again when their files changed.
    void RefreshSideFiles();
    // Drops a record from the cache: its file changed.
    void Forget(RecordKey key) { cache_.Erase(key); }

    // With sync false (an import: the caller flushes the file system once)
    // the category folders stay open, and a record the view does not hold
    // is renamed into place without looking for a stored one first; the
    // rename never replaces a file, and one found after all is compared as
    // usual.
    StoreOutcome Store(int category, uint32_t discid, std::string_view text, const RecordFacts &facts, bool dryRun,
                       bool sync);
    bool SyncFileSystem() const;

    // "pid.token.counter.": the start of a temporary file name.
    std::string TempTag();
    // Removes the temporary files of writers that were killed, beside the
    // index file too when there is one.
    void RemoveLeftoverTemporaries(const std::filesystem::path &indexPath);

private:
    std::optional<SideFile> ReadSideFileNow(std::string_view name) const;

    const std::filesystem::path root_;
    Fd rootFd_;
    IndexView &view_;
    std::string token_; // in the names of this run's temporary files
    mutable RecordCache cache_;
    std::array<std::mutex, 64> recordLocks_;
    // The category folders an import stores into, each opened once.
    int ImportFolder(int category);
    // A record now in its folder: filed in the view, dropped from the cache.
    StoreOutcome &Filed(int category, uint32_t discid, const RecordFacts &facts, const FileStamp &stamp,
                        StoreOutcome &out);
    std::array<std::once_flag, kCategoryCount> importOnce_;
    std::array<Fd, kCategoryCount> importDirs_;
    std::array<int, kCategoryCount> importErrno_{};
    const pid_t pid_;
    std::atomic<uint64_t> tempCounter_{0};

    struct Side {
        std::shared_ptr<const SideFile> file; // null: none
        FileStamp stamp;
    };
    mutable std::mutex sideLock_;
    std::array<Side, 2> sides_; // motd, sites
};

} // namespace cddb::server
