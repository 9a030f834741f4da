// The exported C interface: settings, requests, release functions and the
// host's window and message loop.
#include "cddb.h"

#include "api/settings.h"
#include "base/results.h"
#include "base/text.h"
#include "cddb/discid.h"
#include "client/client.h"
#include "client/revisions.h"
#include "client/status_thread.h"
#include "platform/window.h"
#include "xmcd/xmcd.h"

#include "cddb_config.h"

#include <memory>
#include <new>

using namespace cddb;

namespace {

// Null is ruled out before toc[0], the track count, is read. A count of zero passes, and only the
// count is checked, not the entries after it.
bool TrackCountOk(const int32_t *toc) { return toc && toc[0] >= 0 && toc[0] <= kMaxTracks; }

// The settings are copied at this moment, so a later change by the host does not reach a request
// already made. Allocation can throw std::bad_alloc, which the callers turn into a return of 0.
std::unique_ptr<CddbRequest> NewRequest(CddbWindow window, uint32_t message) {
    auto request = std::make_unique<CddbRequest>(CopyGlobalRequest());
    request->notifyWindow = reinterpret_cast<uintptr_t>(window);
    request->notifyMessage = message;
    return request;
}

// Starts the client thread if needed and posts; on failure releases the
// request and its command data.
int32_t Queue(uint32_t code, std::unique_ptr<CddbRequest> request, uintptr_t data) {
    bool posted = false;
    try {
        CCddbClient *client = StartClientThread();
        posted = client && client->Post(code, data, reinterpret_cast<intptr_t>(request.get()), DropRequestMessage);
    } catch (const std::bad_alloc &) {
    }
    // The command data is a bare integer with no owner, so it is freed by its code here; the
    // request is still held by the unique_ptr and goes when the function returns.
    if (!posted) {
        FreeCommandData(code, data); // also when the post ran out of memory
        return 0;
    }
    // After a successful post the message owns the request. The client thread may already be
    // working on it, so nothing here may touch it any more; release() only drops the pointer.
    request.release();
    return 1;
}

int32_t Simple(uint32_t code, CddbWindow window, uint32_t message) {
    try {
        return Queue(code, NewRequest(window, message), 0);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// The release of a command's result, as its row names it.
void Release(uint32_t code, void *result) { FreeResult(FindCommand(code)->result, result); }

} // namespace

extern "C" {

CDDB_EXPORT void CDDB_CALL CDDBSettings(const char *serverHost, int32_t serverPort, int32_t useProxy,
                                        const char *proxyHost, int32_t proxyPort, const char *userName,
                                        const char *hostName) {
    UpdateGlobalSettings(serverHost, serverPort, useProxy, proxyHost, proxyPort, userName, hostName);
}

CDDB_EXPORT void CDDB_CALL CDDBAuthenticate(int32_t enable, const char *user, const char *password) {
    UpdateGlobalAuthentication(enable, user, password);
}

CDDB_EXPORT int32_t CDDB_CALL CDDBSetProtocolLevel(int32_t level) {
    return UpdateGlobalProtocolLevel(level) ? 1 : 0;
}

CDDB_EXPORT int32_t CDDB_CALL CDDBWhom(CddbWindow w, uint32_t m) { return Simple(ClientMsgWhom, w, m); }
CDDB_EXPORT int32_t CDDB_CALL CDDBVer(CddbWindow w, uint32_t m) { return Simple(ClientMsgVer, w, m); }
CDDB_EXPORT int32_t CDDB_CALL CDDBMotd(CddbWindow w, uint32_t m) { return Simple(ClientMsgMotd, w, m); }
CDDB_EXPORT int32_t CDDB_CALL CDDBHelp(CddbWindow w, uint32_t m) { return Simple(ClientMsgHelp, w, m); }
CDDB_EXPORT int32_t CDDB_CALL CDDBLscat(CddbWindow w, uint32_t m) { return Simple(ClientMsgLscat, w, m); }
CDDB_EXPORT int32_t CDDB_CALL CDDBSites(CddbWindow w, uint32_t m) { return Simple(ClientMsgSites, w, m); }
CDDB_EXPORT int32_t CDDB_CALL CDDBStat(CddbWindow w, uint32_t m) { return Simple(ClientMsgStat, w, m); }

CDDB_EXPORT int32_t CDDB_CALL CDDBQuery(CddbWindow window, uint32_t message, const int32_t *toc) {
    if (!TrackCountOk(toc)) return 0;
    try {
        auto request = NewRequest(window, message);
        // The request is made first because the block is a raw pointer: once it exists, nothing
        // can throw before Queue takes it over, and Queue frees it if the post fails.
        auto *block = new CddbQueryBlock(MakeQueryBlock(toc));
        return Queue(ClientMsgQuery, std::move(request), reinterpret_cast<uintptr_t>(block));
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

CDDB_EXPORT int32_t CDDB_CALL CDDBRead(CddbWindow window, uint32_t message, const CddbReadArgs *args) {
    if (!args) return 0;
    try {
        auto request = NewRequest(window, message);
        // Both strings are copied, so the host may free its arguments as soon as the call returns.
        // A null string becomes an empty one and is not refused here.
        auto *copy = new ReadArgsCopy{std::string(OrEmpty(args->category)), std::string(OrEmpty(args->discid))};
        return Queue(ClientMsgRead, std::move(request), reinterpret_cast<uintptr_t>(copy));
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

CDDB_EXPORT int32_t CDDB_CALL CDDBSubmit(CddbWindow window, uint32_t message, const CddbSubmitRecord *record) {
    if (!record || !TrackCountOk(record->toc)) return 0;
    try {
        auto request = NewRequest(window, message);
        const uint32_t discid = ComputeDiscId(record->toc);
        // Headers first: a refused record must not use up a revision number.
        auto headers = ComposeSubmitHeaders(OrEmpty(record->category), discid, request->userName, request->hostName,
                                            request->protocolLevel);
        if (!headers) return 0;
        // Through a proxy the server host goes into the request line.
        if (request->useProxy && !IsPlainToken(request->serverHost)) return 0;
        // Held by a unique_ptr while the text is composed, since that can throw; ownership passes
        // on only in the call to Queue, which frees the data if the post fails.
        auto data = std::make_unique<CddbSubmitData>();
        data->headers = std::move(*headers);
        ComposeXmcd(data->xmcd, *record, discid, NextRevision(discid));
        return Queue(ClientMsgSubmit, std::move(request), reinterpret_cast<uintptr_t>(data.release()));
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// The pointer is untyped once inside Release and is cast by the command's result kind, so a result
// must go back through the function of the command that produced it. Null is accepted.
CDDB_EXPORT void CDDB_CALL CDDBFreeWhom(CddbWhomResult *r) { Release(ClientMsgWhom, r); }
CDDB_EXPORT void CDDB_CALL CDDBFreeVer(char *t) { Release(ClientMsgVer, t); }
CDDB_EXPORT void CDDB_CALL CDDBFreeQuery(CddbQueryResult *r) { Release(ClientMsgQuery, r); }
CDDB_EXPORT void CDDB_CALL CDDBFreeRead(CddbReadResult *r) { Release(ClientMsgRead, r); }
CDDB_EXPORT void CDDB_CALL CDDBFreeMotd(char *t) { Release(ClientMsgMotd, t); }
CDDB_EXPORT void CDDB_CALL CDDBFreeHelp(char *t) { Release(ClientMsgHelp, t); }
CDDB_EXPORT void CDDB_CALL CDDBFreeLscat(char *t) { Release(ClientMsgLscat, t); }
CDDB_EXPORT void CDDB_CALL CDDBFreeSites(char *t) { Release(ClientMsgSites, t); }
CDDB_EXPORT void CDDB_CALL CDDBFreeStat(char *t) { Release(ClientMsgStat, t); }

CDDB_EXPORT int32_t CDDB_CALL CDDBSetOutcomeNotices(int32_t enable) {
    // The return value is the previous setting, not success, so a host can restore it later. Any
    // nonzero value enables, 256 included, unlike the flags that look at the low byte alone.
    return UpdateGlobalOutcomeNotices(enable != 0) ? 1 : 0;
}

CDDB_EXPORT void CDDB_CALL CDDBFreeOutcome(CddbOutcome *outcome) { FreeOutcome(outcome); }

CDDB_EXPORT uint32_t CDDB_CALL CDDBGetVersion(const char **text) {
    // The host gets a pointer to the library's own text and must not free it; a null argument asks
    // for the number alone.
    if (text) *text = CDDB_VERSION;
    // One byte each for minor and patch, so versions compare as plain numbers while both stay
    // below 256: 1.2.3 would give 0x010203, or 66051.
    return (uint32_t{CDDB_VERSION_MAJOR} << 16) | (uint32_t{CDDB_VERSION_MINOR} << 8) | uint32_t{CDDB_VERSION_PATCH};
}

CDDB_EXPORT CddbWindow CDDB_CALL CDDBCreateWindow(CddbWindowProc proc, void *context) {
    if (!proc) return nullptr;
    // The platform callback has no context parameter, so the lambda carries proc and context by
    // value. What context points to must outlive the window's last message.
    return reinterpret_cast<CddbWindow>(platform::CreateWindow(
        [proc, context](uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
            proc(reinterpret_cast<CddbWindow>(window), message, wParam, lParam, context);
        }));
}

CDDB_EXPORT void CDDB_CALL CDDBDestroyWindow(CddbWindow window) {
    platform::DestroyWindow(reinterpret_cast<uintptr_t>(window));
}

CDDB_EXPORT int32_t CDDB_CALL CDDBGetMessage(CddbMessage *message, int32_t timeoutMs) {
    if (!message) return 0;
    platform::Message m;
    // When no message comes, the host's record is left untouched, so its fields mean something
    // only after a return of 1.
    if (!platform::GetWindowMessage(m, timeoutMs)) return 0;
    message->window = reinterpret_cast<CddbWindow>(m.window);
    message->message = m.message;
    message->wParam = m.wParam;
    message->lParam = m.lParam;
    return 1;
}

CDDB_EXPORT void CDDB_CALL CDDBDispatchMessage(const CddbMessage *message) {
    if (!message) return;
    platform::Message m;
    m.window = reinterpret_cast<uintptr_t>(message->window);
    m.message = message->message;
    m.wParam = message->wParam;
    m.lParam = message->lParam;
    platform::DispatchWindowMessage(m);
}

CDDB_EXPORT void CDDB_CALL CDDBSetStatusObserver(CddbStatusProc proc, void *context) {
    SetStatusObserver(proc, context);
}

CDDB_EXPORT int32_t CDDB_CALL CDDBGetStatusLog(char *buffer, int32_t capacity, int32_t *visible) {
    return CopyStatusLog(buffer, capacity, visible);
}

CDDB_EXPORT void CDDB_CALL CDDBCloseStatusWindow(void) {
    // Closing needs both the client and its status thread; with either absent the call does
    // nothing.
    CCddbClient *client = ClientThread();
    if (!client) return;
    if (CCddbConnectionThread *status = client->StatusThread()) status->CloseFromHost();
}

} // extern "C"
