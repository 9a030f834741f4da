// The result records a host receives: every block of them comes from the C
// heap here and goes back through the release of its kind, so a record stays
// plain C data whoever frees it.
#pragma once

#include "cddb.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace cddb {

// A NUL-terminated copy in a block of its own; never null (throws
// std::bad_alloc when memory is exhausted, like operator new).
char *HeapString(std::string_view text);
// An array of count string pointers, all null; count 0 still gives a block.
char **HeapStringArray(std::size_t count);
// A zeroed record block.
void *HeapZeroed(std::size_t size);
template <typename Record> Record *HeapRecord() { return static_cast<Record *>(HeapZeroed(sizeof(Record))); }
void HeapFree(void *block);

// Each frees a partly built record too: null strings and arrays are skipped.
void FreeWhomResult(CddbWhomResult *result);
void FreeTextResult(char *text);
void FreeQueryResult(CddbQueryResult *result);
void FreeReadResult(CddbReadResult *result);

// How a request ended, for a host that asked for notices. Never null: when
// memory runs out the shared out-of-memory record comes instead, which the
// release leaves alone.
CddbOutcome *HeapOutcome(int32_t cause, int32_t code, std::string_view text) noexcept;
void FreeOutcome(CddbOutcome *outcome);

enum class ResultKind { None, Text, Whom, Query, Read, Outcome };
// The release of a result of that kind (None: nothing to free).
void FreeResult(ResultKind kind, void *result);

struct ResultFree {
    void operator()(CddbWhomResult *r) const { FreeWhomResult(r); }
    void operator()(CddbQueryResult *r) const { FreeQueryResult(r); }
    void operator()(CddbReadResult *r) const { FreeReadResult(r); }
    void operator()(char *r) const { FreeTextResult(r); }
};
using WhomResultPtr = std::unique_ptr<CddbWhomResult, ResultFree>;
using QueryResultPtr = std::unique_ptr<CddbQueryResult, ResultFree>;
using ReadResultPtr = std::unique_ptr<CddbReadResult, ResultFree>;
using TextResultPtr = std::unique_ptr<char, ResultFree>;

} // namespace cddb
