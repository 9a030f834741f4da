// Keeping the index up to the folder: a pass lists the category folders
// whose stamp changed, compares each listing with what the view holds,
// reads the records that are new or changed, and files the difference
// beside the index or writes a new index file with it.
#pragma once

#include "index_view.h"
#include "record_store.h"

#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace cddb::server {

// What one pass over the folder found and did.
struct SyncReport {
    std::size_t added = 0, changed = 0, removed = 0, leftOut = 0;
    bool rewritten = false; // a new index file was written
};

// The difference between what the index holds of a folder and its listing,
// both sorted by disc id: the merge of two sorted lists, without I/O.
struct FolderDifference {
    std::vector<uint32_t> gone; // indexed, no longer listed
    struct Read {
        uint32_t discid = 0;
        bool known = false; // indexed before: changed rather than added
        bool operator==(const Read &) const = default;
    };
    std::vector<Read> toRead; // listed, and new or changed
};
// A file counts as changed when its inode did (a rename put it there), and
// with full when its size or time did too.
FolderDifference CompareFolder(std::span<const FolderRecord> indexed, std::span<const FolderRecord> listed,
                               bool full);

struct SyncSettings {
    std::filesystem::path indexPath; // empty: in memory only
    std::size_t persistFrom = 4096;
    unsigned buildThreads = 0; // zero: one per core
};

class FolderSync {
public:
    FolderSync(SyncSettings settings, IndexView &view, RecordStore &store);

    // Opens the index file; false when it is missing or not a valid one.
    bool OpenIndex(std::vector<std::string> *warnings);
    // Brings the index up to the folder now: without full only folders
    // whose stamp changed are listed; with full every file's stamp is
    // compared.
    SyncReport Sync(bool full, std::vector<std::string> *warnings);
    // Where the index is kept; empty once it lives in memory only.
    std::filesystem::path IndexPath() const;

private:
    SyncReport SyncLocked(bool full, std::vector<std::string> *warnings); // lock_ held
    // Whether the index file may still be believed: a full pass checks
    // every block, and a file put in its place is taken when it is a sound
    // index; otherwise the view stops believing it. lock_ held.
    void CheckIndexFileLocked(bool full, std::vector<std::string> *warnings);
    // Reads and parses the files of keys, on every core when they are many.
    std::vector<PendingPtr> ReadRecords(const std::vector<RecordKey> &keys, std::size_t *leftOut,
                                        std::vector<std::string> *warnings) const;
    // A new index file from the current one (when withBase; false when it
    // cannot be believed any more), the pending changes and more.
    bool Rewrite(const std::vector<Change> &more, const DirStamps &stamps, bool withBase,
                 std::vector<std::string> *warnings);
    // Whether a file refused by the record rule is new, or changed since it
    // was last refused: the operator is told once of each.
    bool FirstRefusal(RecordKey key, const FileStamp &stamp) const;

    SyncSettings settings_;
    IndexView &view_;
    RecordStore &store_;
    mutable std::mutex lock_; // one pass at a time; guards settings_.indexPath
    bool baseOnDisk_ = false; // the view's index file is the one at indexPath
    mutable std::mutex refusedLock_;
    mutable std::unordered_map<RecordKey, FileStamp> refused_;
};

} // namespace cddb::server
