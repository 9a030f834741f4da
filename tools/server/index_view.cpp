/*
 * Answers queries, counts and folder comparisons by laying the filed changes in pending_ over the
 * mapped index in base_; where both have a key, the pending entry wins, and one marked removed
 * hides the base record. Readers share lock_ and writers hold it exclusively; methods ending in
 * Locked expect the caller to have it. Each filing takes the next seq_, which tells a folder pass
 * or an index write which changes came after it looked. A new index is written from Take and put
 * in place by Replace, which drops the entries that the copy covered.
 */
#include "index_view.h"

#include "base/text.h"
#include "event_log.h"

#include <algorithm>

namespace cddb::server {

using Clock = std::chrono::steady_clock;

// A name's position is its category number, the high half of every RecordKey and the index into
// the count and stamp arrays, so the order can't change without changing what existing keys mean.
const std::array<std::string_view, kCategoryCount> kCategories = {
    "blues", "classical", "country", "data", "folk", "jazz", "misc", "newage", "reggae", "rock", "soundtrack"};

int CategoryIndex(std::string_view name) {
    for (std::size_t i = 0; i < kCategories.size(); ++i)
        if (EqualsIgnoreCase(name, kCategories[i])) return static_cast<int>(i);
    return -1;
}

// The index steps its keys by the bound the matcher allows.
static_assert(kShapeStep == kFuzzyFactor);

// Leaves seq at 0, since the number is given when the entry is filed. A record without a disc
// length gets 0 and is filed under that length in the shape order.
std::shared_ptr<PendingEntry> MakeEntry(int category, uint32_t discid, const RecordFacts &facts, FileStamp stamp) {
    auto e = std::make_shared<PendingEntry>();
    e->category = category;
    e->discid = discid;
    e->shape.offsets = facts.comments.offsets;
    e->shape.lengthSeconds = facts.comments.discLength.value_or(0);
    e->dtitle = facts.dtitle;
    e->stamp = stamp;
    return e;
}

bool IndexView::InBaseLocked(RecordKey key) const {
    return base_ && base_->Find(CategoryOf(key), DiscIdOf(key)).has_value();
}

bool IndexView::Holds(RecordKey key) const {
    std::shared_lock hold(lock_);
    if (auto it = pending_.find(key); it != pending_.end()) return !it->second->removed;
    return InBaseLocked(key);
}

// Runs under a shared lock too, which is why distrusted_ is atomic. Having no base_ counts as
// unsound. Distrust lasts until Adopt or Replace installs another file; lookAtFile false skips the
// check of the file itself.
bool IndexView::SoundLocked(bool lookAtFile) const {
    if (!base_ || distrusted_.load(std::memory_order_relaxed)) return false;
    // A file written in place may change pages already checked: a change
    // of its size or times is enough to stop believing it.
    if (base_->Damaged() || (lookAtFile && base_->FileChanged())) {
        // The exchange lets only the first reader that notices log the warning.
        if (!distrusted_.exchange(true))
            LogEvent(LogLevel::Warning, "the index file is damaged or was changed under the server: answering "
                                        "from the folder until it is rebuilt");
        return false;
    }
    return true;
}

// pendingByShape_ mirrors the entries of pending_ that are not removed, so the older entry has to
// leave it before the new one goes in; otherwise an inexact query could still match the replaced
// record.
void IndexView::ReplacePendingLocked(RecordKey key, PendingPtr entry) {
    if (auto it = pending_.find(key); it != pending_.end()) {
        const PendingPtr &old = it->second;
        if (!old->removed) {
            auto &byLength = pendingByShape_[old->shape.offsets.size()];
            auto [lo, hi] = byLength.equal_range(old->shape.lengthSeconds);
            // Several entries may share one track count and length, so the one to erase is found
            // by pointer.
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

// Tries the disc id in every category first, and searches by shape only when that finds nothing.
// Both stages consult pending_ and base_, and skip a base record whose key is pending.
QueryMatches IndexView::Query(uint32_t discid, const DiscShape &shape, bool exactOnly) const {
    QueryMatches result;
    const std::size_t n = shape.offsets.size();
    // A disc without tracks or with too many yields an empty answer that is not marked unsound.
    if (n == 0 || n > static_cast<std::size_t>(kMaxRecordTracks)) return result;
    std::vector<Match> found;
    const auto add = [&](int category, uint32_t id, std::string_view dtitle) {
        // The title of a base record is a view, so it is copied here and the matches can outlive
        // the lock.
        found.push_back(Match{std::string(kCategories[static_cast<std::size_t>(category)]), id, std::string(dtitle)});
    };
    std::shared_lock hold(lock_);
    // The file is looked at once, after the reading: what it says then
    // covers what was read before.
    if (!SoundLocked(false)) {
        result.unsound = true;
        return result;
    }
    if (!pending_.empty())
        for (int c = 0; c < static_cast<int>(kCategoryCount); ++c)
            if (auto it = pending_.find(KeyOf(c, discid)); it != pending_.end()) {
                const PendingEntry &e = *it->second;
                if (!e.removed && FuzzyMatch(shape, e.shape)) add(c, discid, e.dtitle);
            }
    if (base_)
        base_->ForEachWithId(discid, [&](std::size_t at) {
            const auto r = base_->At(at);
            // A pending entry for the key supersedes the base record even when it is a removal or
            // no longer fits the shape.
            if (!r || r->discid != discid || pending_.count(KeyOf(r->category, discid))) return;
            if (FuzzyMatch(shape.offsets, shape.lengthSeconds, r->offsets, r->lengthSeconds))
                add(r->category, discid, r->dtitle);
        });
    // Exact means the same disc id and a shape that passes FuzzyMatch; an id shared by a different
    // disc doesn't count.
    result.exact = !found.empty();
    if (found.empty() && !exactOnly) {
        const int32_t tolerance = DiscLengthTolerance(static_cast<int32_t>(n));
        // Both ends are included: with a length of 3000 and a tolerance of 10, lengths 2990 to
        // 3010 are candidates, here and in the pending search below.
        const int32_t lo = shape.lengthSeconds - tolerance, hi = shape.lengthSeconds + tolerance;
        if (base_)
            base_->ForEachNear(static_cast<int>(n), lo, hi, LeadingLengths(shape.offsets, shape.lengthSeconds),
                               [&](std::size_t at) {
                                   const auto r = base_->At(at);
                                   if (!r || pending_.count(KeyOf(r->category, r->discid))) return;
                                   // ForEachNear only narrows the candidates; the full offsets
                                   // decide.
                                   if (FuzzyMatch(shape.offsets, shape.lengthSeconds, r->offsets, r->lengthSeconds))
                                       add(r->category, r->discid, r->dtitle);
                               });
        if (auto it = pendingByShape_.find(n); it != pendingByShape_.end()) {
            const auto end = it->second.upper_bound(hi);
            for (auto k = it->second.lower_bound(lo); k != end; ++k)
                if (FuzzyMatch(shape, k->second->shape)) add(k->second->category, k->second->discid, k->second->dtitle);
        }
    }
    // Checked again: a check that failed on the way, or a file cut short
    // under the mapping, leaves what was read in doubt.
    if (!SoundLocked()) {
        result.unsound = true;
        return result;
    }
    // The matches are copies by now, so sorting need not hold up writers.
    hold.unlock();
    std::sort(found.begin(), found.end(), [](const Match &a, const Match &b) {
        const int ca = CategoryIndex(a.category), cb = CategoryIndex(b.category);
        return ca != cb ? ca < cb : a.discid < b.discid;
    });
    result.matches = std::move(found);
    return result;
}

std::array<std::size_t, kCategoryCount> IndexView::Counts() const {
    std::array<std::size_t, kCategoryCount> counts{};
    std::shared_lock hold(lock_);
    if (base_)
        for (int c = 0; c < static_cast<int>(kCategoryCount); ++c) {
            const auto [first, last] = base_->CategoryRange(c);
            counts[static_cast<std::size_t>(c)] = last - first;
        }
    for (const auto &[key, e] : pending_) {
        // Only a difference from the base changes a count: a removal of a base record takes one
        // off, a new key adds one, and a replaced record leaves it alone.
        const bool inBase = InBaseLocked(key);
        if (e->removed && inBase) --counts[static_cast<std::size_t>(e->category)];
        if (!e->removed && !inBase) ++counts[static_cast<std::size_t>(e->category)];
    }
    return counts;
}

std::size_t IndexView::IndexedCount() const {
    std::shared_lock hold(lock_);
    return base_ ? base_->Count() : 0;
}

std::size_t IndexView::PendingCount() const {
    std::shared_lock hold(lock_);
    return pending_.size();
}

void IndexView::CheckResidency() {
    std::shared_ptr<const IndexFile> base;
    {
        std::shared_lock hold(lock_);
        // The copied pointer keeps the mapping alive, so Resident can run without lock_.
        base = base_;
    }
    inMemory_.store(!base || base->Resident(), std::memory_order_relaxed);
}

bool IndexView::HasIndex() const {
    std::shared_lock hold(lock_);
    return SoundLocked();
}

bool IndexView::VerifyIndex() const {
    std::shared_lock hold(lock_);
    // SoundLocked comes last so that a change to the file during the long check is noticed as
    // well.
    return base_ && base_->VerifyAll() && SoundLocked();
}

std::shared_ptr<const IndexFile> IndexView::Base() const {
    std::shared_lock hold(lock_);
    return base_;
}

void IndexView::Distrust() {
    std::unique_lock hold(lock_);
    distrusted_ = true;
    // With no stamp valid, KnownCurrent is false for every category. base_ itself stays, and Base
    // still returns it.
    knownValid_.fill(false);
}

void IndexView::Adopt(std::shared_ptr<const IndexFile> index) {
    std::unique_lock hold(lock_);
    // The stamps are read before index is moved from; index must not be null.
    known_ = index->Dirs();
    knownValid_.fill(true);
    base_ = std::move(index);
    distrusted_ = false;
    inMemory_ = false; // until looked at
}

void IndexView::FileStored(std::shared_ptr<PendingEntry> entry) {
    std::unique_lock hold(lock_);
    entry->seq = ++seq_;
    // The key is taken before entry is moved away, and serves Notify after the lock is released.
    const RecordKey key = KeyOf(entry->category, entry->discid);
    ReplacePendingLocked(key, std::move(entry));
    hold.unlock();
    Notify(key);
}

bool IndexView::KnownCurrent(int category, const DirStamp &now) const {
    const auto c = static_cast<std::size_t>(category);
    std::shared_lock hold(lock_);
    return SoundLocked() && knownValid_[c] && known_[c] == now;
}

// Merges two runs sorted by disc id, the category's base records and its pending entries, into one
// sorted list. An unsound base gives an empty range, leaving the pending entries alone. The seq
// handed out belongs to the same locked moment, so it can serve as a Change's viewSeq.
std::vector<FolderRecord> IndexView::CategoryRecords(int c, uint64_t *seq) const {
    std::vector<FolderRecord> view;
    std::shared_lock hold(lock_);
    *seq = seq_;
    auto p = pending_.lower_bound(KeyOf(c, 0));
    // The category fills the high 32 bits, so the next category's lowest key ends this one: for
    // category 9 the range is 0x900000000 up to, but not including, 0xA00000000.
    const auto pEnd = pending_.lower_bound(KeyOf(c + 1, 0));
    const auto [first, last] = SoundLocked() ? base_->CategoryRange(c) : std::pair<std::size_t, std::size_t>{0, 0};
    std::size_t b = first;
    while (b < last || p != pEnd) {
        std::optional<IndexedRecord> r = b < last ? base_->At(b, true) : std::nullopt;
        // A record that can't be read is passed over rather than ending the merge.
        if (b < last && !r) {
            ++b;
            continue;
        }
        const bool takePending = p != pEnd && (!r || KeyOf(c, r->discid) >= p->first);
        if (takePending) {
            // On equal keys both sides advance, so the record is listed once, with the pending
            // stamp, or not at all if removed.
            if (r && KeyOf(c, r->discid) == p->first) ++b;
            if (!p->second->removed) view.push_back(FolderRecord{p->second->discid, p->second->stamp});
            ++p;
        } else {
            view.push_back(FolderRecord{r->discid, r->stamp});
            ++b;
        }
    }
    return view;
}

void IndexView::FileFound(const std::vector<Change> &changes) {
    std::unique_lock hold(lock_);
    for (const Change &ch : changes) {
        // With viewSeq 5, an entry filed as 6 is newer than what the pass compared with and stays;
        // one filed as 5 or earlier is replaced.
        if (auto it = pending_.find(ch.key); it != pending_.end() && it->second->seq > ch.viewSeq) continue;
        auto e = ch.entry ? std::const_pointer_cast<PendingEntry>(ch.entry) : std::make_shared<PendingEntry>();
        if (!ch.entry) {
            e->removed = true;
            e->category = CategoryOf(ch.key);
            e->discid = DiscIdOf(ch.key);
        }
        e->seq = ++seq_;
        ReplacePendingLocked(ch.key, std::move(e));
    }
}

void IndexView::MarkKnown(const DirStamps &stamps, const std::array<bool, kCategoryCount> &valid) {
    std::unique_lock hold(lock_);
    for (std::size_t c = 0; c < kCategoryCount; ++c) {
        // A default stamp that is not valid means the pass skipped this folder. A real stamp that
        // is not valid is stored, and makes KnownCurrent false.
        if (stamps[c] == DirStamp{} && !valid[c]) continue; // not looked at
        known_[c] = stamps[c];
        knownValid_[c] = valid[c];
    }
}

IndexView::WriteState IndexView::State(const DirStamps &stamps, const std::array<bool, kCategoryCount> &valid,
                                       Clock::duration quietAfter) const {
    WriteState s;
    std::shared_lock hold(lock_);
    s.quiet = Clock::now() - lastChange_ >= quietAfter;
    s.pending = pending_.size();
    // Only folders with a valid stamp are compared; one mismatch is enough.
    if (base_)
        for (std::size_t c = 0; c < kCategoryCount; ++c) s.headerBehind |= valid[c] && base_->Dirs()[c] != stamps[c];
    return s;
}

IndexView::Snapshot IndexView::Take() const {
    std::shared_lock hold(lock_);
    // Base, changes and seq are taken under one lock and so agree. The map is copied but its
    // entries are shared; an unsound base is left out as null.
    return Snapshot{SoundLocked() ? base_ : nullptr, pending_, seq_};
}

// copySeq is the seq of the snapshot that fresh was written from. With copySeq 40, entries up to
// 40 are dropped, while one filed as 41 during the writing stays pending over the new file.
void IndexView::Replace(std::shared_ptr<const IndexFile> fresh, uint64_t copySeq) {
    std::unique_lock hold(lock_);
    base_ = std::move(fresh);
    distrusted_ = false;
    inMemory_ = false; // until looked at
    for (auto it = pending_.begin(); it != pending_.end();)
        it = it->second->seq <= copySeq ? pending_.erase(it) : std::next(it);
    // Rebuilt from what remains, so that no dropped entry can still match by shape.
    pendingByShape_.clear();
    for (const auto &[key, e] : pending_)
        if (!e->removed) pendingByShape_[e->shape.offsets.size()].emplace(e->shape.lengthSeconds, e);
}

} // namespace cddb::server
