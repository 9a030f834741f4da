// Placeholder read handler until the xmcd parser lands.
#include "cddb/framing.h"
#include "cddb/handlers.h"

namespace cddb {

ReplyOutcome HandleReadReply(std::string_view reply) { return ReplyOutcome{nullptr, {FrameReply(reply).text}}; }

} // namespace cddb
