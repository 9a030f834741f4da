// Notices: the outcome record of each way a request can end, and its one post.
#include "client/request_end.h"

#include "base/results.h"
#include "platform/net.h"
#include "platform/window.h"

#include <new>

namespace cddb {

namespace {

// Turns the way a request failed or was withdrawn into a cause, a code and a sentence for a
// person, and delivers them as one heap-allocated outcome. TransferNotice, ResponseNotice and
// WithdrawnNotice only build values; PostEnd alone allocates, posts and marks the request ended.
// Ownership goes with the post: the receiving host frees the outcome, DropOutcome goes along for a
// message that is never handled, and PostEnd frees it itself when nothing was posted.
void DropOutcome(uint32_t, uintptr_t outcome, intptr_t) { FreeOutcome(reinterpret_cast<CddbOutcome *>(outcome)); }

// Error 0 means the system named no reason, so the text stays as it is; error 5 would add "
// (system error 5)".
std::string WithSystemError(std::string text, net::SysError error) {
    if (error) text += " (system error " + std::to_string(error) + ")";
    return text;
}

Notice Make(int32_t cause, int32_t code, std::string text) { return Notice{cause, code, std::move(text)}; }

} // namespace

// With a proxy in use the text names the proxy and not the server, since that is the machine the
// transfer talks to.
std::string PeerOf(const CddbRequest &r) {
    if (!r.useProxy) return r.serverHost + ":" + std::to_string(r.serverPort);
    std::string proxy = r.proxyHost.value_or("");
    // The GET's proxy text may carry "user:password@" before the host.
    const std::size_t at = proxy.rfind('@');
    // Cutting at the last '@' removes a password that itself contains one: "me:p@ss@cache" leaves
    // "cache", where the first '@' would leave "ss@cache" in a text shown to people.
    if (at != std::string::npos) proxy.erase(0, at + 1);
    // A colon means a port only now that "user:password@" is gone. With proxyPort 3128, "cache"
    // becomes "cache:3128" but "cache:8080" keeps its own port.
    if (proxy.find(':') == std::string::npos && r.proxyPort != 0) proxy += ":" + std::to_string(r.proxyPort);
    return "the proxy " + proxy;
}

// The typed cause decides, and the error word is read only under TransferCause::None. SetUp and
// kErrorSetup both leave the switch for the last return, so either way of reporting a failed
// set-up gives the same notice.
Notice TransferNotice(const TransferError &failure, uint32_t error, const CddbRequest &request) {
    const std::string peer = PeerOf(request);
    const net::SysError system = failure.system;
    const int32_t code = static_cast<int32_t>(system);
    switch (failure.cause) {
    case TransferCause::SetUp: break;
    case TransferCause::Socket:
        return Make(CDDB_OUTCOME_UNREACHABLE, code, WithSystemError("no socket for " + peer, system));
    case TransferCause::Lookup:
        return Make(CDDB_OUTCOME_NAME_NOT_FOUND, code, "the address of " + peer + " could not be found");
    case TransferCause::Connect:
        if (system == net::ErrorNumber(net::Errc::ConnectionRefused))
            return Make(CDDB_OUTCOME_REFUSED, code, peer + " refused the connection");
        return Make(CDDB_OUTCOME_UNREACHABLE, code, WithSystemError("could not connect to " + peer, system));
    case TransferCause::Receive:
        return Make(CDDB_OUTCOME_CUT_SHORT, code, WithSystemError("the reply from " + peer + " was cut short", system));
    case TransferCause::TimedOut:
        return Make(CDDB_OUTCOME_TIMED_OUT, code, "timed out: " + peer + " did not answer within the time limit");
    case TransferCause::Status:
        // 407 is a proxy's demand for credentials, not the server's answer, so it gets its own
        // cause. ResponseNotice makes the same split for a reply that was read.
        if (failure.httpStatus == 407)
            return Make(CDDB_OUTCOME_PROXY_AUTH, 407, peer + " asks for proxy credentials (HTTP 407)");
        return Make(CDDB_OUTCOME_HTTP_STATUS, failure.httpStatus,
                    peer + " answered HTTP status " + std::to_string(failure.httpStatus));
    case TransferCause::Redirect:
        return Make(CDDB_OUTCOME_HTTP_STATUS, failure.httpStatus,
                    peer + " redirected without a usable location, or too often");
    case TransferCause::BadReply: return Make(CDDB_OUTCOME_INVALID_REPLY, 0, peer + " sent no valid reply");
    case TransferCause::TooLarge:
        return Make(CDDB_OUTCOME_INVALID_REPLY, 0, "the reply from " + peer + " is larger than the library takes");
    case TransferCause::ShortBody:
        return Make(CDDB_OUTCOME_CUT_SHORT, 0, "the reply from " + peer + " ended before its declared length");
    case TransferCause::None:
        // Tested before the other words, or a failed set-up would be reported as a transfer cut
        // short by the last return of this case.
        if (error == kErrorSetup) break;
        if (error == kErrorEmptyReply || error == 0)
            return Make(CDDB_OUTCOME_INVALID_REPLY, 0, "no usable reply from " + peer);
        return Make(CDDB_OUTCOME_CUT_SHORT, static_cast<int32_t>(error),
                    WithSystemError("the transfer with " + peer + " failed", error));
    }
    return Make(CDDB_OUTCOME_UNREACHABLE, 0, "the request to " + peer + " could not be set up");
}

// The parsed flag comes first because status and reason mean nothing without a status line. Status
// 404 with the reason "Not Found\r\n" ends as "answered HTTP status 404 Not Found".
Notice ResponseNotice(bool parsed, int32_t status, std::string_view reason, const CddbRequest &request) {
    const std::string peer = PeerOf(request);
    if (!parsed) return Make(CDDB_OUTCOME_INVALID_REPLY, 0, peer + " sent no valid HTTP reply");
    if (status == 407) return Make(CDDB_OUTCOME_PROXY_AUTH, 407, peer + " asks for proxy credentials (HTTP 407)");
    std::string text = peer + " answered HTTP status " + std::to_string(status);
    // The reason phrase as the server wrote it, up to its line end.
    reason = reason.substr(0, reason.find_first_of("\r\n"));
    if (!reason.empty()) text += " " + std::string(reason);
    return Make(CDDB_OUTCOME_HTTP_STATUS, status, std::move(text));
}

Notice WithdrawnNotice(Withdrawal why) {
    switch (why) {
    case Withdrawal::Replaced: return Make(CDDB_OUTCOME_WITHDRAWN, 0, "replaced by a newer request");
    case Withdrawal::Closed: return Make(CDDB_OUTCOME_WITHDRAWN, 0, "closed in the status window");
    case Withdrawal::ShutDown: break;
    }
    return Make(CDDB_OUTCOME_WITHDRAWN, 0, "the library was shut down");
}

// The request is marked before anything can fail, so EndRequest posts no second message even if
// this one is not taken. As no exception leaves here, the catch in EndRequest runs only when
// making the notice failed.
void PostEnd(CddbRequest &request, int32_t cause, int32_t code, std::string_view text, intptr_t lParam) noexcept {
    request.ended = true;
    CddbOutcome *outcome = HeapOutcome(cause, code, text);
    // A post that ran out of memory is tried once more: it is the request's
    // only word to its host.
    bool posted = false;
    for (int attempt = 0; attempt < 2 && !posted; ++attempt) {
        try {
            // Only bad_alloc leads to the second attempt, which passes the same outcome again; a
            // post that returns false goes straight to the break.
            posted = platform::PostToWindow(request.notifyWindow, request.notifyMessage,
                                            reinterpret_cast<uintptr_t>(outcome), lParam, DropOutcome);
            break;
        } catch (const std::bad_alloc &) {
        }
    }
    // A window that is gone, or a full queue, takes nothing.
    if (!posted) FreeOutcome(outcome);
}

} // namespace cddb
