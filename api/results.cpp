// Every string and array of a result is a block of its own.
#include "api/results.h"

#include "api/heap.h"

namespace cddb {

void FreeWhomResult(CddbWhomResult *r) {
    if (!r) return;
    HeapFree(r->header1);
    HeapFree(r->header2);
    HeapFree(r->header3);
    // A partly filled record may have a count but no entries array, so the array is tested before
    // the loop indexes it.
    if (r->entries)
        for (int32_t i = 0; i < r->count; ++i) HeapFree(r->entries[i]);
    HeapFree(r->entries);
    HeapFree(r);
}

void FreeTextResult(char *text) { HeapFree(text); }

void FreeQueryResult(CddbQueryResult *r) {
    if (!r) return;
    // Each column is tested on its own, and its strings go before the array that holds their
    // pointers, which is unreadable once freed.
    for (int32_t i = 0; i < r->count; ++i) {
        if (r->categories) HeapFree(r->categories[i]);
        if (r->discids) HeapFree(r->discids[i]);
        if (r->artists) HeapFree(r->artists[i]);
        if (r->titles) HeapFree(r->titles[i]);
    }
    HeapFree(r->categories);
    HeapFree(r->discids);
    HeapFree(r->artists);
    HeapFree(r->titles);
    HeapFree(r);
}

void FreeReadResult(CddbReadResult *r) {
    if (!r) return;
    HeapFree(r->discid);
    HeapFree(r->category);
    HeapFree(r->artist);
    HeapFree(r->title);
    HeapFree(r->extd);
    HeapFree(r->year);
    HeapFree(r->genre);
    // Both track arrays are walked over 100 slots whatever the disc's track count, so they must be
    // allocated with that many and unused slots left null.
    for (int i = 0; i < 100; ++i) {
        if (r->ttitles) HeapFree(r->ttitles[i]);
        if (r->extts) HeapFree(r->extts[i]);
    }
    HeapFree(r->ttitles);
    HeapFree(r->extts);
    HeapFree(r);
}

} // namespace cddb
