// Placeholder handlers: every reply fails with its status text.
#include "cddb/handlers.h"

#include "api/results.h"
#include "cddb/framing.h"
#include "client/messages.h"

namespace cddb {

namespace {
ReplyOutcome Fail(std::string_view reply) { return ReplyOutcome{nullptr, {FrameReply(reply).text}}; }
} // namespace

ReplyOutcome HandleReply(int32_t command, std::string_view reply) {
    switch (command) {
    case ClientMsgWhom: return HandleWhomReply(reply);
    case ClientMsgVer: return HandleVerReply(reply);
    case ClientMsgQuery: return HandleQueryReply(reply);
    case ClientMsgRead: return HandleReadReply(reply);
    case ClientMsgMotd:
    case ClientMsgHelp: return HandleMotdReply(reply);
    case ClientMsgLscat: return HandleLscatReply(reply);
    case ClientMsgSites: return HandleSitesReply(reply);
    case ClientMsgStat: return HandleStatReply(reply);
    case ClientMsgSubmit: return HandleSubmitReply(reply);
    default: return {};
    }
}

void FreeResult(int32_t command, void *result) {
    switch (command) {
    case ClientMsgWhom: FreeWhomResult(static_cast<CddbWhomResult *>(result)); break;
    case ClientMsgQuery: FreeQueryResult(static_cast<CddbQueryResult *>(result)); break;
    case ClientMsgRead: FreeReadResult(static_cast<CddbReadResult *>(result)); break;
    default: FreeTextResult(static_cast<char *>(result)); break;
    }
}

ReplyOutcome HandleWhomReply(std::string_view r) { return Fail(r); }
ReplyOutcome HandleVerReply(std::string_view r) { return Fail(r); }
ReplyOutcome HandleQueryReply(std::string_view r) { return Fail(r); }
ReplyOutcome HandleMotdReply(std::string_view r) { return Fail(r); }
ReplyOutcome HandleLscatReply(std::string_view r) { return Fail(r); }
ReplyOutcome HandleSitesReply(std::string_view r) { return Fail(r); }
ReplyOutcome HandleStatReply(std::string_view r) { return Fail(r); }
ReplyOutcome HandleSubmitReply(std::string_view r) { return Fail(r); }

std::vector<std::string_view> SplitReplyLines(std::string_view) { return {}; }
MatchLine SplitMatchLine(std::string_view) { return {}; }

} // namespace cddb
