// The read reply: a "210" reply's xmcd body becomes the read result, filed
// under the category named on its status line.
#include "base/results.h"
#include "cddb/framing.h"
#include "cddb/handlers.h"
#include "xmcd/xmcd.h"

#include <memory>

namespace cddb {

ReplyOutcome HandleReadReply(std::string_view reply) {
    const FramedReply framed = FrameReply(reply);
    if (framed.code != "210") return RefusalOf(framed);
    ReplyOutcome outcome;
    // The whole reply goes to the parser: its status and "." lines match no key.
    ReadResultPtr record(ParseXmcd(reply));
    const std::size_t space = framed.text.find(' ');
    record->category = HeapString(space == std::string::npos ? std::string_view()
                                                             : std::string_view(framed.text).substr(0, space));
    outcome.revision = FindRevision(record->discid, reply);
    outcome.result = record.release();
    return outcome;
}

} // namespace cddb
