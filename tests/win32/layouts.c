/* The public header in a plain C host, with the records' layouts as a host
 * compiled on its own sees them. */
#include <cddb.h>

#include <stddef.h>

#define PTR_SIZE sizeof(void *)
#define BY_WIDTH(a32, a64) (PTR_SIZE == 4 ? (a32) : (a64))

_Static_assert(sizeof(CddbToc) == 408, "CddbToc");
_Static_assert(sizeof(CddbReadArgs) == BY_WIDTH(8, 16), "CddbReadArgs");
_Static_assert(sizeof(CddbQueryResult) == BY_WIDTH(20, 40), "CddbQueryResult");
_Static_assert(sizeof(CddbWhomResult) == BY_WIDTH(20, 40), "CddbWhomResult");
_Static_assert(offsetof(CddbWhomResult, count) == BY_WIDTH(12, 24), "CddbWhomResult.count");
_Static_assert(sizeof(CddbReadResult) == BY_WIDTH(40, 80), "CddbReadResult");
_Static_assert(sizeof(CddbSubmitRecord) == BY_WIDTH(828, 1656), "CddbSubmitRecord");
_Static_assert(offsetof(CddbSubmitRecord, ttitle) == BY_WIDTH(28, 56), "CddbSubmitRecord.ttitle");
_Static_assert(offsetof(CddbSubmitRecord, extt) == BY_WIDTH(428, 856), "CddbSubmitRecord.extt");

/* Every export links from C by its plain name. */
void (*const cddb_exports[])(void) = {
    (void (*)(void))CDDBSettings, (void (*)(void))CDDBAuthenticate, (void (*)(void))CDDBWhom,
    (void (*)(void))CDDBVer,      (void (*)(void))CDDBQuery,        (void (*)(void))CDDBRead,
    (void (*)(void))CDDBMotd,     (void (*)(void))CDDBHelp,         (void (*)(void))CDDBLscat,
    (void (*)(void))CDDBSites,    (void (*)(void))CDDBStat,         (void (*)(void))CDDBSubmit,
    (void (*)(void))CDDBFreeWhom, (void (*)(void))CDDBFreeVer,      (void (*)(void))CDDBFreeQuery,
    (void (*)(void))CDDBFreeRead, (void (*)(void))CDDBFreeMotd,     (void (*)(void))CDDBFreeHelp,
    (void (*)(void))CDDBFreeLscat, (void (*)(void))CDDBFreeSites,   (void (*)(void))CDDBFreeStat,
    (void (*)(void))FilterDllMsg, (void (*)(void))CDDBShutdown,
};

int main(void) { return sizeof cddb_exports / sizeof cddb_exports[0] == 23 ? 0 : 1; }
