#include "client/revisions.h"

#include <map>
#include <mutex>

namespace cddb {

namespace {
// Nothing here has a destructor: the table must outlive every static object
// whose destructor clears it at unload.
std::mutex gRevisionLock; // not constinit: std::mutex is no constant initializer on Windows
constinit std::map<uint32_t, int32_t> *gRevisions = nullptr;
} // namespace

void RememberRevision(const RevisionSeen &seen) {
    std::lock_guard<std::mutex> hold(gRevisionLock);
    if (!gRevisions) gRevisions = new std::map<uint32_t, int32_t>;
    (*gRevisions)[seen.discid] = seen.revision;
}

int32_t NextRevision(uint32_t discid) {
    std::lock_guard<std::mutex> hold(gRevisionLock);
    if (!gRevisions) return 0;
    auto it = gRevisions->find(discid);
    if (it == gRevisions->end()) return 0;
    if (it->second < INT32_MAX) ++it->second; // held at the top rather than wrapping
    return it->second;
}

void ClearRevisions() {
    std::lock_guard<std::mutex> hold(gRevisionLock);
    delete gRevisions;
    gRevisions = nullptr;
}

} // namespace cddb
