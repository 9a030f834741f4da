// Library-wide settings and the request record that copies them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cddb {

// The "proto" field of every command; level 6 also submits UTF-8.
constexpr int32_t kDefaultProtocolLevel = 5;
constexpr int32_t kMinProtocolLevel = 1;
constexpr int32_t kMaxProtocolLevel = 6;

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
};

// A request's private copy: server host, CGI path, user and host name are
// always present.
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
};

extern const char *const kDefaultServerHost;
extern const char *const kDefaultHostName;
extern const char *const kDefaultUserName;
extern const char *const kDefaultCgiPath;
extern const char *const kMakerAddress;

CddbSettings DefaultSettings();
CddbSettings &GlobalSettings();

// SetSettings and SetAuthentication are the effects of the exported
// settings functions; null strings give empty texts.
void SetSettings(CddbSettings &settings, const char *serverHost, int32_t serverPort,
                 int32_t useProxy, const char *proxyHost, int32_t proxyPort,
                 const char *userName, const char *hostName);
void SetAuthentication(CddbSettings &settings, int32_t enable, const char *user,
                       const char *password);

// False, changing nothing, for a level outside 1..6.
bool SetProtocolLevel(CddbSettings &settings, int32_t level);

// The copy rules of a new request; gives it a fresh identity.
CddbRequest CopyRequest(const CddbSettings &settings);

} // namespace cddb
