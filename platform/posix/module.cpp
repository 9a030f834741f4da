// Library lifetime on POSIX: a loaded library's code stays mapped until
// dlclose, whose destructors stop every thread first, so nothing is held;
// they mark the unload, during which no thread may be left running.
#include "cddb.h"
#include "platform/module.h"

#include <atomic>

namespace cddb::platform {

namespace {
std::atomic<bool> g_unloading{false};
} // namespace

void ReleaseModule() {}
bool ProcessIsExiting() { return false; }
void BeginUnload() { g_unloading.store(true, std::memory_order_release); }
bool UnloadInProgress() { return g_unloading.load(std::memory_order_acquire); }

} // namespace cddb::platform

// No library window lives on a host thread, so nothing of the host's is
// consumed.
extern "C" CDDB_EXPORT int32_t CDDB_CALL FilterDllMsg(CddbMessage *) { return 0; }
