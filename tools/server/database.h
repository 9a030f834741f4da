// The database folder in freedb's layout: a persistent index that follows
// the folder, reads through a bounded cache, and stores that are atomic and
// serialized per record. The folder is the truth; the index is rebuilt or
// brought up to date whenever it differs.
#pragma once

#include "cache.h"
#include "folder.h"
#include "fuzzy.h"
#include "index.h"
#include "record.h"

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

// In the order lscat lists them.
extern const std::array<std::string_view, 11> kCategories;
// Position in kCategories of a name given in any case; -1 when it is none.
int CategoryIndex(std::string_view name);

struct Match {
    std::string category;
    uint32_t discid = 0;
    std::string dtitle;
};

struct QueryMatches {
    bool exact = false;
    std::vector<Match> matches; // in category order, then by disc id
};

// A text file of the database folder (motd, sites), in UTF-8.
struct SideFile {
    std::string text;
    std::time_t modified = 0;
};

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

// What one pass over the folder found and did.
struct SyncReport {
    std::size_t added = 0, changed = 0, removed = 0, leftOut = 0;
    bool rewritten = false; // a new index file was written
};

class Database {
public:
    // Opens the index, or builds it from every record under root; warnings
    // name the files left out and say how the index was found.
    explicit Database(std::filesystem::path root, std::vector<std::string> *warnings = nullptr,
                      DatabaseOptions options = {});
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    const std::filesystem::path &Root() const { return root_; }

    QueryMatches Query(uint32_t discid, const DiscShape &shape) const;
    // The record in UTF-8 with LF line ends; nullopt when there is none.
    std::optional<std::string> Read(std::string_view category, uint32_t discid) const;
    // Indexed records per category, in kCategories order.
    std::array<std::size_t, 11> Counts() const;
    std::optional<SideFile> ReadSideFile(std::string_view name) const;

    struct StoreOutcome {
        enum Kind { Stored, Stale, Failed } kind = Failed;
        int32_t storedRevision = 0; // for Stale
        std::string error;          // for Failed
    };
    // Holding the lock of that record: compares the revision with the stored
    // record's, then, unless dryRun, writes a temporary file, flushes it,
    // renames it into place and files it in the index. text is UTF-8 with LF
    // line ends; facts are its own.
    // With sync false the record is renamed into place unflushed, and the
    // caller flushes the file system once for many (import).
    StoreOutcome Store(std::string_view category, uint32_t discid, std::string_view text,
                       const RecordFacts &facts, bool dryRun, bool sync = true);

    // Asks for a full pass (every file's stamp compared, as on SIGHUP) on
    // the background thread, and returns at once.
    void Rescan();
    // Brings the index up to the folder now. Without full only folders whose
    // stamp changed are listed, and a file counts as changed when its inode
    // did (a rename put it there); with full every file's size and time are
    // compared too.
    SyncReport Sync(bool full);
    // Flushes the database's file system (after unsynced stores).
    bool SyncFileSystem() const;
    // Records held by the index file itself and changes kept beside it.
    std::size_t IndexedCount() const;
    std::size_t PendingCount() const;

    // Every record the view holds, with the stamp of its file, in no order.
    void ForEachRecord(const std::function<void(int category, uint32_t discid, const FileStamp &stamp)> &visit) const;
    // Called after each record stored, removed or found changed, from the
    // thread that filed it, with no lock of the database held.
    void SetChangeListener(std::function<void(int category, uint32_t discid)> listener);
    // The search index that follows this database, for the pages that
    // search it; null when search is off.
    void AttachSearch(const SearchIndex *search) { search_.store(search); }
    const SearchIndex *AttachedSearch() const { return search_.load(); }

private:
    struct Entry {
        int category = 0;
        uint32_t discid = 0;
        DiscShape shape;
        std::string dtitle;
        FileStamp stamp;
        uint64_t seq = 0;     // when it was filed
        bool removed = false; // the file is gone
    };
    using EntryPtr = std::shared_ptr<const Entry>;
    using Key = uint64_t; // category << 32 | discid
    static Key KeyOf(int category, uint32_t discid) { return uint64_t(category) << 32 | discid; }
    struct Change {
        Key key;
        EntryPtr entry;       // null: the file is gone
        uint64_t viewSeq = 0; // the filing the folder was compared with
    };

    static EntryPtr MakeEntry(int category, uint32_t discid, const RecordFacts &facts, FileStamp stamp);
    void RemoveLeftoverTemporaries();
    // "pid.token.counter.": the start of a temporary file name.
    std::string TempTag();
    bool OpenIndex(std::vector<std::string> *warnings);
    // Files a change beside the index; lock_ held exclusively.
    void FileLocked(Key key, EntryPtr entry);
    bool InBaseLocked(Key key) const;
    SyncReport SyncLocked(bool full, std::vector<std::string> *warnings); // syncLock_ held
    // Reads and parses the files of keys, on every core when they are many.
    std::vector<EntryPtr> ReadRecords(const std::vector<Key> &keys, std::size_t *leftOut,
                                      std::vector<std::string> *warnings) const;
    // A new index file from the current one, the pending changes and more.
    bool Rewrite(std::vector<Change> more, const DirStamps &stamps, std::vector<std::string> *warnings);
    void Maintain();
    void Warn(std::vector<std::string> *warnings, std::string text) const;
    void Notify(Key key) const;

    std::filesystem::path root_;
    DatabaseOptions options_;
    Fd rootFd_;
    std::filesystem::path indexPath_; // empty: in memory only
    std::string token_; // in the names of this run's temporary files

    mutable std::shared_mutex lock_;
    std::shared_ptr<const IndexFile> base_;
    std::map<Key, EntryPtr> pending_; // newer than base_
    std::map<std::size_t, std::multimap<int32_t, EntryPtr>> pendingByShape_;
    DirStamps known_{};                    // folder stamps the view is complete for
    std::array<bool, kCategoryCount> knownValid_{};
    uint64_t seq_ = 0;
    std::chrono::steady_clock::time_point lastChange_{};

    std::mutex syncLock_;
    mutable RecordCache cache_;
    std::array<std::mutex, 64> recordLocks_;
    std::atomic<uint64_t> tempCounter_{0};

    std::mutex wakeLock_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool fullRequested_ = false;
    std::thread maintainer_;

    mutable std::mutex listenerLock_;
    std::function<void(int, uint32_t)> listener_;
    std::atomic<const SearchIndex *> search_{nullptr};
};

} // namespace cddb::server
