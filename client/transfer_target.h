// The part of a request that a transport works from.
#pragma once

#include "base/request.h"
#include "http/transfer.h"

namespace cddb {

inline TransferTarget TargetOf(const CddbRequest &r) {
    TransferTarget t;
    t.serverHost = r.serverHost;
    t.serverPort = static_cast<uint32_t>(r.serverPort);
    t.useProxy = r.useProxy;
    t.proxyHost = r.proxyHost.value_or("");
    t.proxyPort = static_cast<uint32_t>(r.proxyPort);
    t.authenticate = r.authenticate;
    t.authUser = r.authUser.value_or("");
    t.authPassword = r.authPassword.value_or("");
    t.command = r.command;
    t.requestId = r.id;
    return t;
}

} // namespace cddb
