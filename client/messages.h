// Thread messages of the client and status threads. The transports' events
// and report record belong to the HTTP layer.
#pragma once

#include "http/transfer.h"

#include <cstdint>

namespace cddb {

enum ClientMsg : uint32_t {
    ClientMsgWhom = 0x8000,
    ClientMsgVer = 0x8001,
    ClientMsgQuery = 0x8002,
    ClientMsgRead = 0x8003,
    ClientMsgMotd = 0x8004,
    ClientMsgHelp = 0x8005,
    ClientMsgLscat = 0x8006,
    ClientMsgSites = 0x8007,
    ClientMsgStat = 0x8008,
    ClientMsgSubmit = 0x8009,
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

constexpr const char *kClientName = "Quillfen";
constexpr const char *kClientVersion = "5.0.2.1";
constexpr const char *kSubmitPath = "/~cddb/submit.cgi";
constexpr const char *kSubmitMethod = "POST";


} // namespace cddb
