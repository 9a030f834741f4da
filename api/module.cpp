// Library lifetime: nothing runs at load; CDDBShutdown, and unloading, stop
// and join every thread the library started and release what they held,
// before its code goes away. At process exit other threads may already be
// gone: nothing is joined then.
#include "cddb.h"

#include "api/layouts.h" // checked where the library is built, for every system
#include "api/settings.h"
#include "client/client.h"
#include "client/revisions.h"
#include "client/status_thread.h"
#include "platform/message_queue.h"
#include "platform/module.h"
#include "platform/window.h"

namespace cddb {

namespace {

void StopLibraryThreads() {
    StopClientThread();
    ClearStatusView();
    platform::ReleaseModule();
}

class CCddbApp {
public:
    CCddbApp() { ResetGlobalSettings(); }
    ~CCddbApp() {
        if (platform::ProcessIsExiting()) return;
        platform::BeginUnload();
        StopLibraryThreads();
        ResetStatusBoard();
        platform::DestroyAllWindows();
        platform::ReleaseAllThreadQueues();
        ClearRevisions();
        ResetGlobalSettings();
    }
};

CCddbApp theApp;

} // namespace

// Referenced by the client thread's start, so every program that can start
// threads also carries their shutdown.
void LinkModule() {}

} // namespace cddb

extern "C" CDDB_EXPORT void CDDB_CALL CDDBShutdown(void) { cddb::StopLibraryThreads(); }
