// What the view tells those who follow it (the search index): every record
// it holds, and each change as it is filed.
#include "index_view.h"

namespace cddb::server {

void IndexView::ForEachRecord(const std::function<void(int, uint32_t, const FileStamp &)> &visit) const {
    const Snapshot snap = Take();
    if (snap.base)
        for (std::size_t i = 0; i < snap.base->Count(); ++i) {
            const auto r = snap.base->At(i, true);
            if (!r || snap.pending.contains(KeyOf(r->category, r->discid))) continue;
            visit(r->category, r->discid, r->stamp);
        }
    for (const auto &[key, e] : snap.pending)
        if (!e->removed) visit(e->category, e->discid, e->stamp);
}

void IndexView::SetListener(std::function<void(RecordKey)> listener) {
    std::lock_guard hold(listenerLock_);
    listener_ = std::move(listener);
}

void IndexView::Notify(RecordKey key) const {
    std::lock_guard hold(listenerLock_);
    if (listener_) listener_(key);
}

} // namespace cddb::server
