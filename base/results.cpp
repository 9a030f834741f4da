/*
 * Allocates and frees the plain C records that carry results to a host. Blocks come from malloc or
 * calloc and go back through HeapFree, and running out of memory is thrown as std::bad_alloc. Only
 * HeapOutcome turns that into a shared static record, which FreeOutcome recognises by address.
 * FreeResult picks the release by kind, and since it casts an untyped pointer, the kind must be
 * the one the record was built as.
 */
#include "base/results.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace cddb {

char *HeapString(std::string_view text) {
    char *block = static_cast<char *>(std::malloc(text.size() + 1));
    if (!block) throw std::bad_alloc();
    // An empty view may have a null data pointer, which memcpy must not be given.
    if (!text.empty()) std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    return block;
}

char **HeapStringArray(std::size_t count) {
    // calloc may return null for a size of zero, which would be mistaken for exhausted memory.
    char **block = static_cast<char **>(std::calloc(count ? count : 1, sizeof(char *)));
    if (!block) throw std::bad_alloc();
    return block;
}

void *HeapZeroed(std::size_t size) {
    void *block = std::calloc(1, size);
    if (!block) throw std::bad_alloc();
    return block;
}

void HeapFree(void *block) { std::free(block); }

void FreeWhomResult(CddbWhomResult *r) {
    if (!r) return;
    HeapFree(r->header1);
    HeapFree(r->header2);
    HeapFree(r->header3);
    if (r->entries)
        for (int32_t i = 0; i < r->count; ++i) HeapFree(r->entries[i]);
    HeapFree(r->entries);
    HeapFree(r);
}

void FreeTextResult(char *text) { HeapFree(text); }

void FreeQueryResult(CddbQueryResult *r) {
    if (!r) return;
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
    // Slots left null by a zeroed array need no test, as freeing null does nothing.
    for (int i = 0; i < 100; ++i) {
        if (r->ttitles) HeapFree(r->ttitles[i]);
        if (r->extts) HeapFree(r->extts[i]);
    }
    HeapFree(r->ttitles);
    HeapFree(r->extts);
    HeapFree(r);
}

namespace {
char g_outOfMemoryText[] = "out of memory";
CddbOutcome g_outOfMemory{CDDB_OUTCOME_OUT_OF_MEMORY, 0, g_outOfMemoryText};
} // namespace

CddbOutcome *HeapOutcome(int32_t cause, int32_t code, std::string_view text) noexcept {
    try {
        auto *outcome = HeapRecord<CddbOutcome>();
        try {
            outcome->text = HeapString(text);
        } catch (const std::bad_alloc &) {
            // The record has no owner yet, so it is freed here before the rethrow leads to the
            // shared record below.
            HeapFree(outcome);
            throw;
        }
        outcome->cause = cause;
        outcome->code = code;
        return outcome;
    } catch (const std::bad_alloc &) {
        return &g_outOfMemory;
    }
}

void FreeOutcome(CddbOutcome *outcome) {
    // The shared record and its text are static storage and must never reach free; several failed
    // outcomes may point to it at once.
    if (!outcome || outcome == &g_outOfMemory) return;
    HeapFree(outcome->text);
    HeapFree(outcome);
}

void FreeResult(ResultKind kind, void *result) {
    switch (kind) {
    case ResultKind::None: break;
    case ResultKind::Text: FreeTextResult(static_cast<char *>(result)); break;
    case ResultKind::Whom: FreeWhomResult(static_cast<CddbWhomResult *>(result)); break;
    case ResultKind::Query: FreeQueryResult(static_cast<CddbQueryResult *>(result)); break;
    case ResultKind::Read: FreeReadResult(static_cast<CddbReadResult *>(result)); break;
    case ResultKind::Outcome: FreeOutcome(static_cast<CddbOutcome *>(result)); break;
    }
}

} // namespace cddb
