// Library-wide settings, and the request record that copies them.
#pragma once

#include "base/request.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cddb {

// Absent strings (nullopt) differ from empty ones.
struct CddbSettings {
    std::optional<std::string> serverHost;
    int32_t serverPort = 80;
    std::optional<std::string> cgiPath;
    bool useProxy = false;
    std::optional<std::string> proxyHost;
    int32_t proxyPort = 0;
    bool authenticate = false;
    std::optional<std::string> authUser;
    std::optional<std::string> authPassword;
    std::optional<std::string> userName;
    std::optional<std::string> hostName;
    int32_t protocolLevel = kDefaultProtocolLevel;
    bool outcomeNotices = false;
};

CddbSettings DefaultSettings();

// The effects of the exported settings functions on a settings record; null
// strings give empty texts.
void SetSettings(CddbSettings &settings, const char *serverHost, int32_t serverPort,
                 int32_t useProxy, const char *proxyHost, int32_t proxyPort,
                 const char *userName, const char *hostName);
void SetAuthentication(CddbSettings &settings, int32_t enable, const char *user,
                       const char *password);
// False, changing nothing, for a level outside 1..6.
bool SetProtocolLevel(CddbSettings &settings, int32_t level);

// The copy rules of a new request; gives it a fresh identity.
CddbRequest CopyRequest(const CddbSettings &settings);

// The process's settings, behind a lock: a host may change them on one
// thread while requests made on others copy them.
void UpdateGlobalSettings(const char *serverHost, int32_t serverPort, int32_t useProxy,
                          const char *proxyHost, int32_t proxyPort, const char *userName,
                          const char *hostName);
void UpdateGlobalAuthentication(int32_t enable, const char *user, const char *password);
bool UpdateGlobalProtocolLevel(int32_t level);
// Returns the previous setting.
bool UpdateGlobalOutcomeNotices(bool enable);
CddbRequest CopyGlobalRequest();
// Back to the defaults (unload, tests).
void ResetGlobalSettings();

} // namespace cddb
