// Library lifetime: nothing runs at load; at unload (dlclose or process exit)
// every thread the library started is stopped and joined and everything it
// holds is released, before its code goes away.
#include "api/settings.h"
#include "client/client.h"
#include "client/revisions.h"
#include "client/status_thread.h"
#include "platform/message_queue.h"
#include "platform/window.h"

namespace cddb {

namespace {

class CCddbApp {
public:
    CCddbApp() { ResetGlobalSettings(); }
    ~CCddbApp() {
        StopClientThread();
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
