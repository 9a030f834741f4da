// What the database tells those who follow it (the search index): every
// record it holds, and each change as it is filed.
#include "database.h"

namespace cddb::server {

void Database::ForEachRecord(const std::function<void(int, uint32_t, const FileStamp &)> &visit) const {
    std::shared_ptr<const IndexFile> base;
    std::map<Key, EntryPtr> pending;
    {
        std::shared_lock hold(lock_);
        base = base_;
        pending = pending_;
    }
    if (base)
        for (std::size_t i = 0; i < base->Count(); ++i) {
            const auto r = base->At(i, true);
            if (!r || pending.contains(KeyOf(r->category, r->discid))) continue;
            visit(r->category, r->discid, r->stamp);
        }
    for (const auto &[key, e] : pending)
        if (!e->removed) visit(e->category, e->discid, e->stamp);
}

void Database::SetChangeListener(std::function<void(int, uint32_t)> listener) {
    std::lock_guard hold(listenerLock_);
    listener_ = std::move(listener);
}

void Database::Notify(Key key) const {
    std::lock_guard hold(listenerLock_);
    if (listener_) listener_(static_cast<int>(key >> 32), static_cast<uint32_t>(key));
}

} // namespace cddb::server
