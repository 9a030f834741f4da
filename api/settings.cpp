// Settings with built-in defaults, the copy rules of a request, and the
// process's settings under their lock.
#include "api/settings.h"

#include "base/text.h"

#include <atomic>
#include <mutex>

namespace cddb {

namespace {
// Starts at 1, leaving 0 for a record that has not been through CopyRequest.
std::atomic<uint64_t> g_nextRequestId{1};

// Only the lowest eight bits count as the flag: 1 and -1 are true, but 256 (0x100) is false.
bool LowByte(int32_t value) { return (static_cast<uint32_t>(value) & 0xFFu) != 0; }

std::mutex g_settingsLock; // not constinit: std::mutex is no constant initializer on Windows
// Built on first use, which the module object makes at load, so it outlives
// the module object's unload.
CddbSettings &Global() {
    // Callers must hold g_settingsLock for as long as they use the reference.
    static CddbSettings settings = DefaultSettings();
    return settings;
}
} // namespace

CddbSettings DefaultSettings() {
    // The proxy host and credentials stay absent, which makes CopyRequest switch both features
    // off.
    CddbSettings s;
    s.serverHost = kDefaultServerHost;
    s.cgiPath = kDefaultCgiPath;
    s.userName = kDefaultUserName;
    s.hostName = kDefaultHostName;
    return s;
}

void SetSettings(CddbSettings &settings, const char *serverHost, int32_t serverPort,
                 int32_t useProxy, const char *proxyHost, int32_t proxyPort,
                 const char *userName, const char *hostName) {
    // A null argument is stored as an empty string, not as absent, so CopyRequest keeps it and
    // does not fall back to the default.
    settings.serverHost = std::string(OrEmpty(serverHost));
    settings.serverPort = serverPort;
    settings.useProxy = LowByte(useProxy);
    settings.proxyHost = std::string(OrEmpty(proxyHost));
    settings.proxyPort = proxyPort;
    settings.userName = std::string(OrEmpty(userName));
    settings.hostName = std::string(OrEmpty(hostName));
}

void SetAuthentication(CddbSettings &settings, int32_t enable, const char *user,
                       const char *password) {
    // Cleared first, so turning authentication off also drops the stored user and password.
    settings.authUser.reset();
    settings.authPassword.reset();
    settings.authenticate = false;
    if (LowByte(enable)) {
        settings.authenticate = true;
        settings.authUser = std::string(OrEmpty(user));
        settings.authPassword = std::string(OrEmpty(password));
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
    // A proxy flag with no host at all is dropped; an empty host counts as present.
    if (!s.proxyHost) r.useProxy = false;
    r.proxyPort = s.proxyPort;
    r.authenticate = s.authenticate;
    r.authUser = s.authUser;
    // Either credential missing turns authentication off, which keeps the rule that the flag
    // implies both strings.
    if (!s.authUser) r.authenticate = false;
    r.authPassword = s.authPassword;
    if (!s.authPassword) r.authenticate = false;
    r.userName = s.userName ? *s.userName : kDefaultUserName;
    r.hostName = s.hostName ? *s.hostName : kDefaultHostName;
    r.protocolLevel = s.protocolLevel;
    r.notices = s.outcomeNotices;
    // fetch_add returns the old value in one atomic step, so two threads get different ids even
    // when CopyRequest is called on settings outside the lock.
    r.id = g_nextRequestId.fetch_add(1);
    return r;
}

void UpdateGlobalSettings(const char *serverHost, int32_t serverPort, int32_t useProxy,
                          const char *proxyHost, int32_t proxyPort, const char *userName,
                          const char *hostName) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    SetSettings(Global(), serverHost, serverPort, useProxy, proxyHost, proxyPort, userName, hostName);
}

void UpdateGlobalAuthentication(int32_t enable, const char *user, const char *password) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    SetAuthentication(Global(), enable, user, password);
}

bool UpdateGlobalProtocolLevel(int32_t level) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return SetProtocolLevel(Global(), level);
}

bool UpdateGlobalOutcomeNotices(bool enable) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    // Read and replaced under one lock, so the value returned is the one this call overwrote.
    const bool previous = Global().outcomeNotices;
    Global().outcomeNotices = enable;
    return previous;
}

CddbRequest CopyGlobalRequest() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return CopyRequest(Global());
}

void ResetGlobalSettings() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    // Assigns a whole fresh record, so protocol level and notices go back too; the request ids
    // keep counting.
    Global() = DefaultSettings();
}

} // namespace cddb
