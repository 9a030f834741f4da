// What the server knows of its folder without touching the disk: the mapped
// index file and the changes filed beside it since it was written. Queries
// and counts are answered here; folder passes and stores file their changes
// here; nothing in it waits for the disk beyond the index's own pages.
#pragma once

#include "fuzzy.h"
#include "index.h"
#include "record.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::server {

// In the order lscat lists them.
extern const std::array<std::string_view, kCategoryCount> kCategories;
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
    // The index failed a check while answering: the matches are not to be
    // believed; the answer comes from the folder, or is a server error.
    bool unsound = false;
};

// A record as filed beside the index, or the note that its file is gone.
struct PendingEntry {
    int category = 0;
    uint32_t discid = 0;
    DiscShape shape;
    std::string dtitle;
    FileStamp stamp;
    uint64_t seq = 0;     // when it was filed
    bool removed = false; // the file is gone
};
using PendingPtr = std::shared_ptr<const PendingEntry>;

using RecordKey = uint64_t; // category << 32 | discid
constexpr RecordKey KeyOf(int category, uint32_t discid) { return uint64_t(category) << 32 | discid; }
constexpr int CategoryOf(RecordKey key) { return static_cast<int>(key >> 32); }
constexpr uint32_t DiscIdOf(RecordKey key) { return static_cast<uint32_t>(key); }

std::shared_ptr<PendingEntry> MakeEntry(int category, uint32_t discid, const RecordFacts &facts, FileStamp stamp);

// What a folder pass found of one key: its entry, or null when the file
// is gone.
struct Change {
    RecordKey key;
    PendingPtr entry;
    uint64_t viewSeq = 0; // the filing the folder was compared with
};

// One record file of a category folder, as the index or a listing has it.
struct FolderRecord {
    uint32_t discid = 0;
    FileStamp stamp;
};

class IndexView {
public:
    // With exactOnly the inexact search is left out.
    QueryMatches Query(uint32_t discid, const DiscShape &shape, bool exactOnly = false) const;
    // Indexed records per category, in kCategories order.
    std::array<std::size_t, kCategoryCount> Counts() const;
    std::size_t IndexedCount() const;
    std::size_t PendingCount() const;
    // An index file to believe: present and not found damaged or changed.
    bool HasIndex() const;
    // Whether the index file was wholly in memory when last looked at
    // (CheckResidency): a query then waits for no disk. Pending changes
    // are in memory always.
    bool InMemory() const { return inMemory_.load(std::memory_order_relaxed); }
    // Looks again, and has the kernel read in what is missing.
    void CheckResidency();
    // Checks every block of the index file (a SIGHUP pass, the first pass
    // after start); false when it is damaged.
    bool VerifyIndex() const;
    // The index file the view was built on, sound or not; null when none.
    std::shared_ptr<const IndexFile> Base() const;
    // Stops believing the index file: every pass lists every folder and
    // the next writes a new index from the folder, not from it.
    void Distrust();

    // An index file found at start: its folder stamps are taken as known.
    void Adopt(std::shared_ptr<const IndexFile> index);
    // A record just stored, newer than anything filed before.
    void FileStored(std::shared_ptr<PendingEntry> entry);
    // Whether the view holds a record under key (a file it has seen).
    bool Holds(RecordKey key) const;

    // For a folder pass: whether the category's folder stamp is the one the
    // view is complete for, and what the view holds of it, taken before
    // the folder is listed (a record stored meanwhile is in the listing,
    // or newer).
    bool KnownCurrent(int category, const DirStamp &now) const;
    std::vector<FolderRecord> CategoryRecords(int category, uint64_t *seq) const;
    // Files what a pass found, except where a store came after it looked.
    void FileFound(const std::vector<Change> &changes);
    // The folder stamps a pass looked at; an unlooked one is left as it is.
    void MarkKnown(const DirStamps &stamps, const std::array<bool, kCategoryCount> &valid);

    struct WriteState {
        bool quiet = false;        // no change for a while
        std::size_t pending = 0;   // changes filed beside the index
        bool headerBehind = false; // the index file's stamps lag the folders'
    };
    WriteState State(const DirStamps &stamps, const std::array<bool, kCategoryCount> &valid,
                     std::chrono::steady_clock::duration quietAfter) const;

    // The view as a new index file is written from it, and the swap to that
    // file, which drops the changes it holds.
    struct Snapshot {
        std::shared_ptr<const IndexFile> base;
        std::map<RecordKey, PendingPtr> pending;
        uint64_t seq = 0;
    };
    Snapshot Take() const;
    void Replace(std::shared_ptr<const IndexFile> fresh, uint64_t copySeq);

    // Every record the view holds, with the stamp of its file, in no order.
    void ForEachRecord(const std::function<void(int category, uint32_t discid, const FileStamp &stamp)> &visit) const;
    // Those who follow the view (the search index) are told each key once a
    // store or a pass has filed it, on the thread that did, no lock held.
    void SetListener(std::function<void(RecordKey)> listener);
    void Notify(RecordKey key) const;

private:
    // Whether base_ may be believed; once it may not, it never may again.
    bool SoundLocked(bool lookAtFile = true) const;

    // Puts entry in the pending changes in place of the key's older one,
    // in both the key order and the shape order; lock_ held exclusively.
    void ReplacePendingLocked(RecordKey key, PendingPtr entry);
    bool InBaseLocked(RecordKey key) const;

    mutable std::shared_mutex lock_;
    std::shared_ptr<const IndexFile> base_;
    std::map<RecordKey, PendingPtr> pending_; // newer than base_
    std::map<std::size_t, std::multimap<int32_t, PendingPtr>> pendingByShape_;
    mutable std::atomic<bool> distrusted_{false};
    DirStamps known_{}; // folder stamps the view is complete for
    std::array<bool, kCategoryCount> knownValid_{};
    uint64_t seq_ = 0;
    std::chrono::steady_clock::time_point lastChange_ = std::chrono::steady_clock::now();
    std::atomic<bool> inMemory_{false};

    mutable std::mutex listenerLock_;
    std::function<void(RecordKey)> listener_;
};

} // namespace cddb::server
