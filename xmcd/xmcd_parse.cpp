// Placeholder parser.
#include "xmcd/xmcd.h"

#include "api/heap.h"

#include <cstdlib>

namespace cddb {

std::vector<std::string> SplitXmcdLines(std::string_view) { return {}; }
std::optional<std::string> LookupXmcdValue(const std::vector<std::string> &, std::string_view) { return {}; }
CddbReadResult *ParseXmcd(std::string_view) {
    auto *r = static_cast<CddbReadResult *>(std::calloc(1, sizeof(CddbReadResult)));
    r->discid = HeapString("");
    r->artist = HeapString("");
    r->title = HeapString("");
    r->extd = HeapString("");
    r->year = HeapString("");
    r->genre = HeapString("");
    r->ttitles = HeapStringArray(100);
    r->extts = HeapStringArray(100);
    for (int i = 0; i < 100; ++i) {
        r->ttitles[i] = HeapString("");
        r->extts[i] = HeapString("");
    }
    return r;
}
void RememberRevision(std::string_view, std::string_view) {}
int32_t NextRevision(uint32_t) { return 0; }
void ClearRevisions() {}

} // namespace cddb
