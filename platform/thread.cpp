// Thread starts' portable front: counted by the fault table, and refused
// when a test asks, before the backend starts a thread.
#include "platform/fault_table.h"
#include "platform/system_calls.h"

namespace cddb::platform {

bool Thread::Start(std::function<void()> body) {
    if (Joinable()) return false;
    net::SysError ignored = 0;
    if (net::detail::Injected(net::Call::StartThread, ignored)) return false;
    return sys::StartThread(*impl_, std::move(body));
}

} // namespace cddb::platform
