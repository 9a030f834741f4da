// For the backends only: the fault table's checks, called at the top of
// every counted call.
#pragma once

#include "platform/net.h"

namespace cddb::net::detail {

// Counts the call; true when this one is to fail, with its error.
bool Injected(Call call, SysError &error);
Hooks CurrentHooks();

} // namespace cddb::net::detail
