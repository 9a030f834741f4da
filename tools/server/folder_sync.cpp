/*
 * Compares the category folders on disk with an IndexView and brings the view up to them.
 * OpenIndex may adopt a saved index first; each pass then checks that file, lists folders whose
 * stamp is not known to be current, merges each listing with the indexed records and reads what
 * differs, on several threads when there is much of it. The sorted changes are either merged into
 * a new index by Rewrite or filed beside the current one, and only then are the folder stamps
 * marked as known. lock_ is held for a whole pass, while stores may still reach the view, which is
 * why changes carry a sequence number.
 */
#include "folder_sync.h"

#include "charset.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace cddb::server {

namespace fs = std::filesystem;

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

// Never equal to a folder's stamp: the folder must be listed.
constexpr DirStamp kUnknownStamp{0, 0, -1, true};

// Uppercase digits are refused, so "ab12cd34" passes and "AB12CD34" does not. The listing relies
// on this filter when it dereferences the result of ParseDiscId8 unchecked.
bool IsRecordName(std::string_view name) {
    return name.size() == 8 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A folder dated well in the future (copied from a clock ahead) is not: a
// change gives it the present time, which differs.
bool Racy(const DirStamp &s) {
    // A stamp 20 ms old is racy and one 80 ms old is not. One dated 0.5 s ahead is still racy, but
    // one 2 s ahead is not.
    const int64_t age = NowNs() - s.mtimeNs;
    return s.present && age < kRacyNs && age > -1'000'000'000;
}

} // namespace

FolderDifference CompareFolder(std::span<const FolderRecord> indexed, std::span<const FolderRecord> listed,
                               bool full) {
    // Both lists must ascend by disc id without duplicates. With 1, 3, 5 indexed and 1 (new
    // inode), 3, 4 listed, 1 is read as known, 4 is read as new and 5 is gone.
    FolderDifference d;
    std::size_t v = 0;
    for (const FolderRecord &l : listed) {
        while (v < indexed.size() && indexed[v].discid < l.discid) d.gone.push_back(indexed[v++].discid);
        const bool have = v < indexed.size() && indexed[v].discid == l.discid;
        const bool same =
            have && (full ? Tagged(indexed[v].stamp) == Tagged(l.stamp) : indexed[v].stamp.ino == l.stamp.ino);
        if (!same) d.toRead.push_back({l.discid, have});
        if (have) ++v;
    }
    for (; v < indexed.size(); ++v) d.gone.push_back(indexed[v].discid);
    return d;
}

FolderSync::FolderSync(SyncSettings settings, IndexView &view, RecordStore &store)
    : settings_(std::move(settings)), view_(view), store_(store) {}

// Returns a copy made under the lock, because Rewrite may clear the path during a pass.
fs::path FolderSync::IndexPath() const {
    std::lock_guard hold(lock_);
    return settings_.indexPath;
}

bool FolderSync::OpenIndex(std::vector<std::string> *warnings) {
    std::lock_guard hold(lock_);
    const fs::path &path = settings_.indexPath;
    if (path.empty()) return false;
    // A symbolic link at the path is not followed; the open fails and the index is built anew.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string why;
    std::unique_ptr<IndexFile> index;
    if (!fd) why = errno == ENOENT ? "missing" : std::strerror(errno);
    else index = IndexFile::Open(fd.Get(), &why);
    if (!index) {
        Warn(warnings, "index " + path.string() + " " + why + ": building it");
        return false;
    }
    view_.Adopt(std::move(index));
    baseOnDisk_ = true;
    return true;
}

SyncReport FolderSync::Sync(bool full, std::vector<std::string> *warnings) {
    std::lock_guard hold(lock_);
    return SyncLocked(full, warnings);
}

std::vector<PendingPtr> FolderSync::ReadRecords(const std::vector<RecordKey> &keys, std::size_t *leftOut,
                                                std::vector<std::string> *warnings) const {
    // Slot i belongs to keys[i] and stays null when the file is unreadable or refused. Threads
    // write different slots, so this needs no lock.
    std::vector<PendingPtr> out(keys.size());
    const int root = store_.RootFd().Get();
    std::array<Fd, kCategoryCount> dirs;
    // Each folder is opened once and shared by the threads. One that cannot be opened leaves an
    // empty Fd, and its records are reported as unreadable.
    for (std::size_t c = 0; c < kCategoryCount; ++c) dirs[c] = OpenSubdir(root, kCategories[c]);
    std::vector<std::vector<std::string>> notes;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> refused{0};
    std::mutex notesLock;
    const auto work = [&] {
        std::vector<std::string> mine;
        constexpr std::size_t kChunk = 64;
        // Each thread claims 64 keys at a time. With 150 keys the claims start at 0, 64 and 128;
        // the next one gets 192 and ends its loop.
        for (std::size_t from; (from = next.fetch_add(kChunk)) < keys.size();) {
            for (std::size_t i = from; i < std::min(from + kChunk, keys.size()); ++i) {
                const int category = CategoryOf(keys[i]);
                const uint32_t discid = DiscIdOf(keys[i]);
                const std::string name = DiscIdText(discid);
                const Fd &dir = dirs[static_cast<std::size_t>(category)];
                FileStamp stamp;
                // The stamp comes from the same descriptor as the text, so the entry matches the
                // bytes that were checked even if the file was replaced after the listing.
                const auto text = dir ? ReadBeneath(dir.Get(), name, kMaxRecordFileBytes, &stamp) : std::nullopt;
                const fs::path path = store_.Root() / kCategories[static_cast<std::size_t>(category)] / name;
                if (!text) {
                    mine.push_back("cannot read " + path.string());
                    continue;
                }
                // The rule a submission and an import pass: what they refuse is
                // not served either.
                RecordFacts facts;
                if (auto why = CheckRecordText(discid, NormalizeLineEnds(StoredToUtf8(*text)), false, &facts)) {
                    // Counted at every refusal, while the note is written just for the first one
                    // with this stamp.
                    ++refused;
                    if (FirstRefusal(keys[i], stamp)) mine.push_back("left out " + path.string() + ": " + *why);
                    continue;
                }
                out[i] = MakeEntry(category, discid, facts, stamp);
            }
        }
        std::lock_guard hold(notesLock);
        notes.push_back(std::move(mine));
    };
    // hardware_concurrency may return 0 when the number is unknown; the work then runs on the
    // calling thread.
    const unsigned threads = settings_.buildThreads ? settings_.buildThreads : std::thread::hardware_concurrency();
    if (keys.size() < kParallelFrom || threads < 2) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
        for (std::thread &t : pool) t.join();
    }
    for (auto &list : notes)
        for (std::string &n : list) {
            // Unreadable files are counted by their notes, refused ones by the atomic counter,
            // since a repeated refusal has no note. One unreadable file and three refusals, one of
            // them new, give two notes and a count of 1 + 3 = 4. The prefix must match the text
            // built in the worker, or refusals count twice.
            if (!n.starts_with("left out ")) ++*leftOut;
            Warn(warnings, std::move(n));
        }
    *leftOut += refused;
    return out;
}

// Runs on the reading threads, hence its own mutex. try_emplace leaves an existing stamp in place,
// so the old one can be compared before it is overwritten.
bool FolderSync::FirstRefusal(RecordKey key, const FileStamp &stamp) const {
    std::lock_guard hold(refusedLock_);
    auto [it, fresh] = refused_.try_emplace(key, stamp);
    if (fresh) return true;
    if (it->second == stamp) return false;
    it->second = stamp;
    return true;
}

void FolderSync::CheckIndexFileLocked(bool full, std::vector<std::string> *warnings) {
    const std::shared_ptr<const IndexFile> base = view_.Base();
    if (!base || !view_.HasIndex() || (full && !view_.VerifyIndex())) return;
    const fs::path &path = settings_.indexPath;
    // lstat looks at the name itself, so a link put there counts as a replacement. Inode and
    // device together identify the file.
    struct stat st {};
    // An index kept in memory has no file to be replaced or removed.
    if (!baseOnDisk_ || path.empty() ||
        (::lstat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_ino) == base->Inode() &&
         static_cast<uint64_t>(st.st_dev) == base->Device()))
        return;
    // Replaced or removed by the operator, most likely to force a rebuild.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string why = fd ? "" : std::string(std::strerror(errno));
    std::shared_ptr<IndexFile> other = fd ? IndexFile::Open(fd.Get(), &why) : nullptr;
    if (other && other->VerifyAll()) {
        Warn(warnings, "index " + path.string() + " was replaced by another index: taking it");
        view_.Adopt(std::move(other));
        baseOnDisk_ = true;
        return;
    }
    // An empty reason is worded as damaged: the file opened as an index but did not pass
    // VerifyAll.
    Warn(warnings, "index " + path.string() + " was replaced or removed (" + (why.empty() ? "damaged" : why) +
                       "): building it from the folder");
    view_.Distrust();
}

SyncReport FolderSync::SyncLocked(bool full, std::vector<std::string> *warnings) {
    SyncReport report;
    const int root = store_.RootFd().Get();
    if (root < 0) return report;
    CheckIndexFileLocked(full, warnings);
    // Folders skipped as known are known through the index: should it fail
    // a check during the pass, what the pass found is not the whole folder.
    const bool sound = view_.HasIndex();
    std::vector<Change> changes;
    std::vector<RecordKey> toRead;
    // toRead, toReadSeq and wasKnown run in parallel: the same position in each describes one
    // record.
    std::vector<uint64_t> toReadSeq;
    std::vector<bool> wasKnown;
    DirStamps stamps{};
    std::array<bool, kCategoryCount> valid{};
    for (int c = 0; c < static_cast<int>(kCategoryCount); ++c) {
        const std::string name(kCategories[static_cast<std::size_t>(c)]);
        const auto ci = static_cast<std::size_t>(c);
        if (const DirStamp now = StampSubdir(root, name); !full && view_.KnownCurrent(c, now)) {
            stamps[ci] = now;
            valid[ci] = true;
            continue;
        }
        // The sequence is taken with the records, before the folder is listed, so a store that
        // arrives later can be recognised as newer than what this listing shows.
        uint64_t viewSeq = 0;
        const std::vector<FolderRecord> indexed = view_.CategoryRecords(c, &viewSeq);
        // Stamped again before listing, not after: a change made during the listing then leaves
        // the folder with a different time, and the next pass lists it again. A stamp taken
        // afterwards would hide that change.
        const DirStamp now = StampSubdir(root, name);
        std::vector<FolderRecord> listed;
        bool listedOk = true;
        // A missing folder leaves the listing empty but valid, so its indexed records all turn up
        // as gone.
        if (now.present) {
            const Fd dir = OpenSubdir(root, name);
            const auto entries = dir ? ListDir(dir.Get()) : std::nullopt;
            listedOk = entries.has_value();
            if (!listedOk) Warn(warnings, ErrnoText("cannot list " + (store_.Root() / name).string(), errno));
            for (const DirEntry &e : entries.value_or(std::vector<DirEntry>{})) {
                // Some file systems do not report a type and give DT_UNKNOWN; those entries go on
                // to the fstatat below, which settles it.
                if (!IsRecordName(e.name) || (e.type != DT_REG && e.type != DT_UNKNOWN)) continue;
                FileStamp s;
                s.ino = e.ino;
                // A plain pass takes the inode from the directory entry and saves a stat per file.
                // Size and time are filled in only here, which is why CompareFolder looks at them
                // only with full.
                if (full || e.type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::fstatat(dir.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                        continue;
                    s = StampOf(st);
                }
                listed.push_back(FolderRecord{*ParseDiscId8(e.name), s});
            }
        }
        // Treating a failed listing as an empty one would drop every record of the category.
        if (!listedOk) continue; // keep what is known; the stamp stays unknown
        // readdir promises no order, and CompareFolder needs ascending ids.
        std::sort(listed.begin(), listed.end(), [](const auto &a, const auto &b) { return a.discid < b.discid; });

        const FolderDifference d = CompareFolder(indexed, listed, full);
        for (uint32_t id : d.gone) changes.push_back(Change{KeyOf(c, id), nullptr, viewSeq});
        for (const FolderDifference::Read &r : d.toRead) {
            toRead.push_back(KeyOf(c, r.discid));
            toReadSeq.push_back(viewSeq);
            wasKnown.push_back(r.known);
        }
        stamps[ci] = now;
        // A racy stamp is not marked valid, so the folder is listed again next time even if its
        // stamp stays the same.
        valid[ci] = !Racy(now);
    }
    // Read in one batch after the loop, so the threads share the work of all categories.
    const std::vector<PendingPtr> read = ReadRecords(toRead, &report.leftOut, warnings);
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i]) {
            changes.push_back(Change{toRead[i], read[i], toReadSeq[i]});
            ++(wasKnown[i] ? report.changed : report.added);
        } else if (wasKnown[i]) {
            changes.push_back(Change{toRead[i], nullptr, toReadSeq[i]});
        }
    }
    // Rewrite merges this list by key and depends on the order.
    std::sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) { return a.key < b.key; });
    for (const Change &ch : changes) {
        if (!ch.entry) ++report.removed;
        store_.Forget(ch.key);
    }

    // The changes and the report of this run are dropped. The repeated run starts without an
    // index, so sound is false there and it does not repeat again.
    if (sound && !view_.HasIndex()) return SyncLocked(full, warnings); // lists every folder this time
    const IndexView::WriteState state = view_.State(stamps, valid, kQuietBeforeWrite);
    // An index held in memory has no file to carry stamps over to the next start, so stale stamps
    // alone are no reason to rewrite it.
    const bool headerBehind = state.headerBehind && !settings_.indexPath.empty();
    // With 1000 pending, 30 new changes make 1030, which reaches 1024 and forces a rewrite; with
    // 10 pending they wait until the database is quiet.
    const bool rewrite = !view_.HasIndex() || changes.size() + state.pending >= kPendingLimit ||
                         (state.quiet && (state.pending > 0 || headerBehind || !changes.empty()));
    // The stamps saved in the file are believed later, so a folder without a valid one is saved as
    // unknown and will be listed.
    DirStamps written = stamps;
    for (std::size_t c = 0; c < kCategoryCount; ++c)
        if (!valid[c]) written[c] = kUnknownStamp;
    // When the rewrite fails the changes are still filed beside the current index, so the pass is
    // not lost.
    if (rewrite && Rewrite(changes, written, sound, warnings)) report.rewritten = true;
    else view_.FileFound(changes);
    for (const Change &ch : changes) view_.Notify(ch.key);
    // Comes last: marking a folder as known before its changes are filed would let a later pass
    // skip it without them.
    view_.MarkKnown(stamps, valid);
    return report;
}

bool FolderSync::Rewrite(const std::vector<Change> &more, const DirStamps &stamps, bool withBase,
                         std::vector<std::string> *warnings) {
    IndexView::Snapshot snap = view_.Take();
    if (withBase && !snap.base) return false; // filed beside it; the next pass lists every folder
    const std::shared_ptr<const IndexFile> &base = snap.base;
    // The newest word on each key: a change found now, unless a store came
    // after it was looked at; then what is pending; then the index.
    std::vector<IndexedRecord> records;
    records.reserve((base ? base->Count() : 0) + more.size() + snap.pending.size());
    // A removal needs no mark in the new index; the record is simply not written.
    const auto emit = [&](const PendingEntry &e) {
        if (e.removed) return;
        records.push_back(IndexedRecord{e.category, e.discid, e.shape.offsets, e.shape.lengthSeconds, e.dtitle, e.stamp});
    };
    std::size_t b = 0;
    const std::size_t bEnd = base ? base->Count() : 0;
    auto p = snap.pending.begin();
    auto m = more.begin();
    for (;;) {
        // Entries that At cannot deliver are skipped. b stays on the one found until its key has
        // been handled, and UINT64_MAX stands for an exhausted list, so no record may have that
        // key.
        std::optional<IndexedRecord> r;
        while (b < bEnd && !(r = base->At(b, true))) ++b;
        const RecordKey bk = r ? KeyOf(r->category, r->discid) : UINT64_MAX;
        const RecordKey pk = p != snap.pending.end() ? p->first : UINT64_MAX;
        const RecordKey mk = m != more.end() ? m->key : UINT64_MAX;
        const RecordKey k = std::min({bk, pk, mk});
        if (k == UINT64_MAX) break;
        const Change *change = mk == k ? &*m : nullptr;
        const PendingEntry *pend = pk == k ? p->second.get() : nullptr;
        // A change seen at sequence 10 loses to a pending entry of sequence 12 but wins over one
        // of 9. A change without an entry writes nothing, which removes the record.
        if (change && !(pend && pend->seq > change->viewSeq)) {
            if (change->entry) emit(*change->entry);
        } else if (pend) {
            emit(*pend);
        } else if (bk == k) {
            records.push_back(*r);
        }
        // Each list positioned on k moves on, including those whose version lost, so a key is
        // written at most once.
        if (bk == k) ++b;
        if (pk == k) ++p;
        if (mk == k) ++m;
    }

    std::unique_ptr<IndexFile> fresh;
    std::string why;
    struct stat existing {};
    fs::path &indexPath = settings_.indexPath;
    // A small database stays in memory, unless something already lies at the path; that is then
    // replaced so that it does not go stale.
    if (!indexPath.empty() && (records.size() >= settings_.persistFrom || ::lstat(indexPath.c_str(), &existing) == 0)) {
        // Placed next to the index so that rename stays within one file system and swaps the file
        // in whole.
        const fs::path temp = indexPath.string() + ".tmp." + store_.TempTag() + "index";
        Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        std::optional<std::string> error;
        if (!fd) error = ErrnoText("cannot create " + temp.string(), errno);
        if (!error) error = WriteIndex(fd.Get(), records, stamps);
        // Flushed before the rename, so that after a crash the index name does not point at
        // contents that never reached the disk.
        if (!error && ::fsync(fd.Get()) != 0) error = ErrnoText("cannot write " + temp.string(), errno);
        if (!error && ::rename(temp.c_str(), indexPath.c_str()) != 0)
            error = ErrnoText("cannot rename into " + indexPath.string(), errno);
        // The descriptor still refers to the same file after the rename, so no second lookup of
        // the path is needed.
        if (!error) fresh = IndexFile::Open(fd.Get(), &why);
        if (!fresh) {
            // Without a descriptor the temporary name was not created here and is left alone.
            if (fd) ::unlink(temp.c_str());
            Warn(warnings, (error ? *error : "index written but unreadable: " + why) + "; the index is kept in memory");
            // Clearing the path in the settings moves this and later passes to memory for good;
            // the file is not tried again.
            indexPath.clear();
        }
    }
    const bool onDisk = fresh != nullptr;
    if (!fresh) {
        // A memfd behaves like a file, so WriteIndex and IndexFile work on it unchanged.
        Fd fd(::memfd_create("cddb-index", MFD_CLOEXEC));
        std::optional<std::string> error =
            fd ? WriteIndex(fd.Get(), records, stamps) : std::optional<std::string>(ErrnoText("memfd_create", errno));
        if (!error) fresh = IndexFile::Open(fd.Get(), &why);
        if (!fresh) {
            Warn(warnings, "cannot build the index: " + (error ? *error : why));
            return false;
        }
    }
    records.clear();
    records.shrink_to_fit();
    baseOnDisk_ = onDisk;
    // Stores made since the snapshot are not in the new file; snap.seq tells the view how far the
    // file reaches.
    view_.Replace(std::move(fresh), snap.seq);
    // Drops the snapshot's hold on the old index and the merged entries before the heap is
    // trimmed. base refers into snap and must not be used after this.
    snap = {};
    ::malloc_trim(0);
    return true;
}

} // namespace cddb::server
