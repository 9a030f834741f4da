// Library lifetime on POSIX: a loaded library's code stays mapped until
// dlclose, whose destructors stop every thread first, so nothing is held.
#include "cddb.h"
#include "platform/module.h"

namespace cddb::platform {

void ReleaseModule() {}
bool ProcessIsExiting() { return false; }

} // namespace cddb::platform

// No library window lives on a host thread, so nothing of the host's is
// consumed.
extern "C" CDDB_EXPORT int32_t CDDB_CALL FilterDllMsg(CddbMessage *) { return 0; }
