/* The records' layouts as a host compiled on its own sees them: the 32-bit
 * integers and pointers of the interface in natural alignment. Checked once
 * here, by the library (C++) and by a plain C host (tests/win32/layouts.c). */
#pragma once

#include "cddb.h"

#include <stddef.h>

#ifdef __cplusplus
#define CDDB_LAYOUT_CHECK static_assert
#else
#define CDDB_LAYOUT_CHECK _Static_assert
#endif
#define CDDB_BY_WIDTH(a32, a64) (sizeof(void *) == 4 ? (a32) : (a64))

CDDB_LAYOUT_CHECK(sizeof(CddbToc) == 408, "CddbToc");
CDDB_LAYOUT_CHECK(sizeof(CddbReadArgs) == CDDB_BY_WIDTH(8, 16), "CddbReadArgs");
CDDB_LAYOUT_CHECK(sizeof(CddbQueryResult) == CDDB_BY_WIDTH(20, 40), "CddbQueryResult");
CDDB_LAYOUT_CHECK(sizeof(CddbWhomResult) == CDDB_BY_WIDTH(20, 40), "CddbWhomResult");
CDDB_LAYOUT_CHECK(offsetof(CddbWhomResult, count) == CDDB_BY_WIDTH(12, 24), "CddbWhomResult.count");
CDDB_LAYOUT_CHECK(sizeof(CddbReadResult) == CDDB_BY_WIDTH(40, 80), "CddbReadResult");
CDDB_LAYOUT_CHECK(sizeof(CddbSubmitRecord) == CDDB_BY_WIDTH(828, 1656), "CddbSubmitRecord");
CDDB_LAYOUT_CHECK(offsetof(CddbSubmitRecord, ttitle) == CDDB_BY_WIDTH(28, 56), "CddbSubmitRecord.ttitle");
CDDB_LAYOUT_CHECK(offsetof(CddbSubmitRecord, extt) == CDDB_BY_WIDTH(428, 856), "CddbSubmitRecord.extt");

#undef CDDB_BY_WIDTH
#undef CDDB_LAYOUT_CHECK
