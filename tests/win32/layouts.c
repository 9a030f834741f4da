/* The public header in a plain C host, with the records' layouts as a host
 * compiled on its own sees them (checked in api/layouts.h). */
#include "api/layouts.h"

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
