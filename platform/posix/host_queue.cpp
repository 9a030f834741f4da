// The calling thread's queue as a descriptor for a host's own main loop:
// the eventfd of its readiness waker, readable while a message is queued.
#include "cddb.h"
#include "platform/message_queue.h"

#include <new>

extern "C" CDDB_EXPORT int CDDB_CALL CDDBGetQueueFd(void) {
    try {
        auto queue = cddb::platform::CurrentThreadQueue(true);
        cddb::platform::Waker *ready = queue ? queue->Readiness() : nullptr;
        return ready ? static_cast<int>(ready->Handle()) : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}
