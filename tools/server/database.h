// The database folder in freedb's layout: a persistent index that follows
// the folder, reads through a bounded cache, and stores that are atomic and
// serialized per record. The folder is the truth; the index is rebuilt or
// brought up to date whenever it differs.
#pragma once

#include "folder_sync.h"
#include "index_view.h"
#include "record_store.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace cddb::server {

class SearchIndex;

struct DatabaseOptions {
    // Where the index is kept; empty for ".cddb-index" in the root. When it
    // cannot be written the index lives in memory only.
    std::filesystem::path indexFile;
    bool persistIndex = true;
    // A folder of fewer records is read whole at start in a few
    // milliseconds: its index stays in memory unless a file exists already.
    std::size_t persistFrom = 4096;
    // How often the category folders are checked for changes; zero: never.
    std::chrono::milliseconds checkInterval{2000};
    std::size_t cacheBytes = 8u << 20;
    unsigned buildThreads = 0; // zero: one per core
};

// The database's parts put together: the view (index_view.h), the record
// files (record_store.h), the folder sync (folder_sync.h), and the
// background thread that runs the sync every interval or when asked.
class Database {
public:
    // Opens the index, or builds it from every record under root; warnings
    // name the files left out and say how the index was found.
    explicit Database(std::filesystem::path root, std::vector<std::string> *warnings = nullptr,
                      DatabaseOptions options = {});
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    const std::filesystem::path &Root() const { return store_.Root(); }

    // From the index; while it cannot be believed, the exact matches come
    // from the folder and an inexact query is unsound (a server error).
    // With wouldWait neither the folder is read nor inexact matches are
    // looked for: *wouldWait is set instead.
    QueryMatches Query(uint32_t discid, const DiscShape &shape, bool *wouldWait = nullptr) const;
    // Whether the query has an exact match, from the index alone (a few
    // pages): without one it goes on to the wider inexact search.
    bool HasExactMatch(uint32_t discid, const DiscShape &shape) const {
        const QueryMatches m = view_.Query(discid, shape, true);
        return m.exact || m.unsound;
    }
    // The record in UTF-8 with LF line ends; nullopt when there is none, or
    // when it could not be read for another reason, which failed tells, or
    // when its file fails the record rule (corrupt then set).
    std::optional<std::string> Read(std::string_view category, uint32_t discid, bool *failed = nullptr,
                                    bool *corrupt = nullptr) const {
        return store_.Read(CategoryIndex(category), discid, failed, corrupt);
    }
    // Indexed records per category, in kCategories order.
    std::array<std::size_t, kCategoryCount> Counts() const { return view_.Counts(); }
    std::size_t RecordCount() const {
        std::size_t total = 0;
        for (std::size_t n : Counts()) total += n;
        return total;
    }
    // motd and sites as last loaded: at start and after each pass over the
    // folder.
    std::optional<SideFile> ReadSideFile(std::string_view name) const { return store_.ReadSideFile(name); }

    // What can be answered without waiting for the disk: the record when
    // the cache holds it (null otherwise), and whether queries and counts
    // read only memory now.
    std::shared_ptr<const std::string> ReadCached(std::string_view category, uint32_t discid) const {
        return store_.Cached(CategoryIndex(category), discid);
    }
    bool IndexInMemory() const { return view_.InMemory(); }

    using StoreOutcome = server::StoreOutcome;
    // Holding the lock of that record: compares the revision with the stored
    // record's, then, unless dryRun, writes a temporary file, flushes it,
    // renames it into place and files it in the index. text is UTF-8 with LF
    // line ends; facts are its own.
    // With sync false the record is renamed into place unflushed, and the
    // caller flushes the file system once for many (import).
    StoreOutcome Store(std::string_view category, uint32_t discid, std::string_view text,
                       const RecordFacts &facts, bool dryRun, bool sync = true) {
        return store_.Store(CategoryIndex(category), discid, text, facts, dryRun, sync);
    }

    // Asks for a full pass (every file's stamp compared, as on SIGHUP) on
    // the background thread, and returns at once.
    void Rescan();
    // Brings the index up to the folder now. Without full only folders whose
    // stamp changed are listed, and a file counts as changed when its inode
    // did (a rename put it there); with full every file's size and time are
    // compared too.
    // Warnings go to the list when one is given, else to the operator.
    SyncReport Sync(bool full, std::vector<std::string> *warnings = nullptr) { return Pass(full, warnings); }
    // Flushes the database's file system (after unsynced stores).
    bool SyncFileSystem() const { return store_.SyncFileSystem(); }
    // Records held by the index file itself and changes kept beside it.
    std::size_t IndexedCount() const { return view_.IndexedCount(); }
    std::size_t PendingCount() const { return view_.PendingCount(); }
    // When the background pass last brought the index up to the folder.
    std::chrono::steady_clock::time_point LastMatched() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastMatched_.load()));
    }

    // Every record the view holds, with the stamp of its file, in no order.
    void ForEachRecord(const std::function<void(int category, uint32_t discid, const FileStamp &stamp)> &visit) const {
        view_.ForEachRecord(visit);
    }
    // Called after each record stored, removed or found changed, from the
    // thread that filed it, with no lock of the database held.
    void SetChangeListener(std::function<void(int category, uint32_t discid)> listener) {
        if (!listener) return view_.SetListener(nullptr);
        view_.SetListener([listener = std::move(listener)](RecordKey key) { listener(CategoryOf(key), DiscIdOf(key)); });
    }
    // The search index that follows this database, for the pages that
    // search it; null when search is off.
    void AttachSearch(const SearchIndex *search) { search_.store(search); }
    const SearchIndex *AttachedSearch() const { return search_.load(); }

private:
    // A pass over the folder, then the side files and the index's residency.
    SyncReport Pass(bool full, std::vector<std::string> *warnings, bool residency = true);
    void Maintain();
    QueryMatches QueryFolder(uint32_t discid, const DiscShape &shape) const;

    const DatabaseOptions options_;
    IndexView view_;
    RecordStore store_;
    FolderSync sync_;

    mutable std::mutex wakeLock_;
    mutable std::condition_variable wake_;
    bool stop_ = false;
    bool fullRequested_ = false;
    mutable std::atomic<bool> rebuildAsked_{false}; // a query found the index unsound
    std::atomic<std::chrono::steady_clock::rep> lastMatched_{std::chrono::steady_clock::now().time_since_epoch().count()};
    std::thread maintainer_;
    std::atomic<const SearchIndex *> search_{nullptr};
};

} // namespace cddb::server
