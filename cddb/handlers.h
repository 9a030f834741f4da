// Reply handlers as pure functions: each turns a CDDB reply into the result to
// deliver and the lines to log. The client thread posts what they return.
#pragma once

#include "xmcd/xmcd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb {

struct ReplyOutcome {
    // The result record to post to the caller (then the status window is
    // hidden); null when nothing is delivered.
    void *result = nullptr;
    // Texts to append to the status log, in order.
    std::vector<std::string> log;
    // A read's record revision, for numbering a later correction.
    std::optional<RevisionSeen> revision;
    // Without a result: why (a CDDB_OUTCOME_* cause) and the reply's code;
    // the notice's text is the first log line. A submission's verdict has
    // cause 0 when the server accepted the record.
    int32_t cause = 0;
    int32_t code = 0;
};

struct FramedReply;
// A reply whose code is not the command's success.
ReplyOutcome RefusalOf(const FramedReply &framed);

ReplyOutcome HandleWhomReply(std::string_view reply);
ReplyOutcome HandleVerReply(std::string_view reply);
ReplyOutcome HandleQueryReply(std::string_view reply);
ReplyOutcome HandleReadReply(std::string_view reply); // with the xmcd parser
ReplyOutcome HandleMotdReply(std::string_view reply); // motd and help
ReplyOutcome HandleLscatReply(std::string_view reply);
ReplyOutcome HandleSitesReply(std::string_view reply);
ReplyOutcome HandleStatReply(std::string_view reply);
ReplyOutcome HandleSubmitReply(std::string_view reply);

// Lines of a body up to its terminating line, each with its line end.
std::vector<std::string_view> SplitReplyLines(std::string_view body);

struct MatchLine {
    std::string category, discid, artist, title;
};
MatchLine SplitMatchLine(std::string_view line);

} // namespace cddb
