// The end of a request for a host that asked for notices: exactly one
// message, a result or a notice with a CddbOutcome, and the outcome that a
// transport's failure, an HTTP reply or a withdrawal makes.
#pragma once

#include "base/request.h"
#include "cddb.h"
#include "http/transfer.h"

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

namespace cddb {

struct Notice {
    int32_t cause = 0;
    int32_t code = 0;
    std::string text;
};

// lParam of a notice; a result keeps 0.
constexpr intptr_t kNoticeParam = 2;

// Where the request's transfer went, for a person: "host:port", or "the
// proxy host:port" (never the proxy's credentials).
std::string PeerOf(const CddbRequest &request);

// A transfer that failed before a reply could be read: the transport's
// cause, else its error word.
Notice TransferNotice(const TransferError &failure, uint32_t error, const CddbRequest &request);
// An HTTP reply that is not the command's: no status line, or a status
// other than 200.
Notice ResponseNotice(bool parsed, int32_t status, std::string_view reason, const CddbRequest &request);

enum class Withdrawal { Replaced, Closed, ShutDown };
Notice WithdrawnNotice(Withdrawal why);

// Posts the outcome to the request's window once, with lParam, and marks
// the request ended.
void PostEnd(CddbRequest &request, int32_t cause, int32_t code, std::string_view text, intptr_t lParam) noexcept;

// Ends the request with the notice that make() gives (with lParam,
// kNoticeParam unless a submission's verdict is its result). False, making
// nothing, when the request did not ask for notices: the caller then does
// what a host without them sees. Nothing is thrown; without memory for the
// notice the host gets an out-of-memory one.
template <typename MakeNotice>
bool EndRequest(CddbRequest *request, MakeNotice make, intptr_t lParam = kNoticeParam) noexcept {
    if (!request || !request->notices) return false;
    if (request->ended) return true;
    try {
        const Notice notice = make();
        PostEnd(*request, notice.cause, notice.code, notice.text, lParam);
    } catch (...) {
        PostEnd(*request, CDDB_OUTCOME_OUT_OF_MEMORY, 0, "out of memory", kNoticeParam);
    }
    return true;
}
inline void EndOutOfMemory(CddbRequest *request) noexcept {
    EndRequest(request, []() -> Notice { throw std::bad_alloc(); });
}
inline bool Withdraw(CddbRequest *request, Withdrawal why) noexcept {
    return EndRequest(request, [why] { return WithdrawnNotice(why); });
}
// The request's result went to its window (or could not).
inline void MarkEnded(CddbRequest *request) {
    if (request) request->ended = true;
}

} // namespace cddb
