// Settings with built-in defaults, and the copy rules of a request.
#include "api/settings.h"

#include "cddb_config.h"

#include <atomic>

namespace cddb {

const char *const kDefaultServerHost = CDDB_DEFAULT_SERVER;
const char *const kDefaultHostName = CDDB_DEFAULT_HOST_NAME;
const char *const kDefaultUserName = "quillfenuser";
const char *const kDefaultCgiPath = "/~cddb/cddb.cgi";
const char *const kMakerAddress = CDDB_MAKER_ADDRESS;

namespace {
std::atomic<uint64_t> g_nextRequestId{1};

std::string Text(const char *s) { return s ? std::string(s) : std::string(); }
bool LowByte(int32_t value) { return (static_cast<uint32_t>(value) & 0xFFu) != 0; }
} // namespace

CddbSettings DefaultSettings() {
    CddbSettings s;
    s.serverHost = kDefaultServerHost;
    s.cgiPath = kDefaultCgiPath;
    s.userName = kDefaultUserName;
    s.hostName = kDefaultHostName;
    return s;
}

CddbSettings &GlobalSettings() {
    static CddbSettings settings = DefaultSettings();
    return settings;
}

void SetSettings(CddbSettings &settings, const char *serverHost, int32_t serverPort,
                 int32_t useProxy, const char *proxyHost, int32_t proxyPort,
                 const char *userName, const char *hostName) {
    settings.serverHost = Text(serverHost);
    settings.serverPort = serverPort;
    settings.useProxy = LowByte(useProxy);
    settings.proxyHost = Text(proxyHost);
    settings.proxyPort = proxyPort;
    settings.userName = Text(userName);
    settings.hostName = Text(hostName);
}

void SetAuthentication(CddbSettings &settings, int32_t enable, const char *user,
                       const char *password) {
    settings.authUser.reset();
    settings.authPassword.reset();
    settings.authenticate = false;
    if (LowByte(enable)) {
        settings.authenticate = true;
        settings.authUser = Text(user);
        settings.authPassword = Text(password);
    }
}

bool SetProtocolLevel(CddbSettings &settings, int32_t level) {
    if (level < kMinProtocolLevel || level > kMaxProtocolLevel) return false;
    settings.protocolLevel = level;
    return true;
}

CddbRequest CopyRequest(const CddbSettings &s) {
    CddbRequest r;
    r.serverHost = s.serverHost ? *s.serverHost : kDefaultServerHost;
    r.serverPort = s.serverPort;
    r.cgiPath = s.cgiPath ? *s.cgiPath : kDefaultCgiPath;
    r.useProxy = s.useProxy;
    r.proxyHost = s.proxyHost;
    if (!s.proxyHost) r.useProxy = false;
    r.proxyPort = s.proxyPort;
    r.authenticate = s.authenticate;
    r.authUser = s.authUser;
    if (!s.authUser) r.authenticate = false;
    r.authPassword = s.authPassword;
    if (!s.authPassword) r.authenticate = false;
    r.userName = s.userName ? *s.userName : kDefaultUserName;
    r.hostName = s.hostName ? *s.hostName : kDefaultHostName;
    r.protocolLevel = s.protocolLevel;
    r.id = g_nextRequestId.fetch_add(1);
    return r;
}

} // namespace cddb
