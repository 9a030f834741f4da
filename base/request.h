// A request's private copy of the settings, taken when the request was made:
// what the client thread and the transports read of it.
#pragma once

#include "base/product.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cddb {

// Server host, CGI path, user and host name are always present; the proxy
// flag is set only with a proxy host, the credentials flag only with both
// credentials.
struct CddbRequest {
    std::string serverHost;
    int32_t serverPort = 80;
    std::string cgiPath;
    bool useProxy = false;
    std::optional<std::string> proxyHost;
    int32_t proxyPort = 0;
    bool authenticate = false;
    std::optional<std::string> authUser;
    std::optional<std::string> authPassword;
    std::string userName;
    std::string hostName;
    int32_t protocolLevel = kDefaultProtocolLevel;

    uintptr_t notifyWindow = 0;
    uint32_t notifyMessage = 0;
    int32_t command = 0;
    // Identity of the request, so that a reply reaches only the request that
    // asked for it.
    uint64_t id = 0;
    // The host asked for one message at the end of every request; set once
    // that message has been posted (or could not be).
    bool notices = false;
    bool ended = false;
};

} // namespace cddb
