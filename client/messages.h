// Thread messages of the client and status threads. The transports' events
// and report record belong to the HTTP layer.
#pragma once

#include "cddb/commands.h" // the request codes

#include <cstdint>

namespace cddb {

// Besides the request codes of the command table.
enum ClientThreadMsg : uint32_t {
    ClientMsgClose = 0x8014,
    ClientMsgTransport = 0x801E,
};

enum StatusMsg : uint32_t {
    StatusMsgShow = 0x8000,
    StatusMsgHide = 0x8001,
    StatusMsgAppend = 0x8002,
    // Not a window message of the template: the host's Close, run on the
    // status thread.
    StatusMsgCancel = 0x8003,
};

} // namespace cddb
