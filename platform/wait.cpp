// The one wait's portable front: counted by the fault table, and failed
// when a test asks, before the backend waits.
#include "platform/fault_table.h"
#include "platform/system_calls.h"

namespace cddb::platform {

int Wait(std::span<Waker *const> wakers, std::span<SocketWait> sockets, Deadline deadline, uint32_t *woken,
         net::SysError *error) {
    if (woken) *woken = 0;
    for (SocketWait &s : sockets) s.ready = 0;
    net::SysError injected = 0;
    if (net::detail::Injected(net::Call::Wait, injected)) {
        if (error) *error = injected;
        return -1;
    }
    return sys::Wait(wakers, sockets, deadline, woken, error);
}

} // namespace cddb::platform
