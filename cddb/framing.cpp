// Framing rules shared by every reply handler.
#include "cddb/framing.h"

namespace cddb {

// Splits replies by plain text scanning, without checking that the code is numeric. Handlers pass
// the body cut here to CutAtTerminator, while ListCutShort takes the whole unframed reply.
FramedReply FrameReply(std::string_view reply) {
    FramedReply f;
    const std::size_t crlf = reply.find("\r\n");
    const std::size_t end = crlf == std::string_view::npos ? reply.size() : crlf;
    const std::size_t space = reply.find(' ');
    if (space != std::string_view::npos) f.code = std::string(reply.substr(0, space));
    const std::size_t textStart = space == std::string_view::npos ? 0 : space + 1;
    // The space may lie beyond the status line: "210\r\na b" gives textStart 7 but end 3, and end
    // - textStart would wrap. Text then stays empty.
    if (textStart <= end) {
        f.text = std::string(reply.substr(textStart, end - textStart));
        if (crlf != std::string_view::npos) f.text += "\r\n";
    }
    if (crlf != std::string_view::npos) f.body = std::string(reply.substr(crlf + 2));
    return f;
}

std::string CutAtTerminator(std::string_view body) {
    std::size_t pos = 0;
    while (pos < body.size()) {
        // pos is only ever a line start, so the dot ending "a.\r\n" does not match.
        if (body.compare(pos, 3, ".\r\n") == 0) return std::string(body.substr(0, pos));
        std::size_t lf = body.find('\n', pos);
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return std::string(body);
}

bool ListCutShort(std::string_view reply) {
    const auto digit = [&](std::size_t i) { return i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; };
    if (!digit(0) || !digit(1) || !digit(2) || reply[1] != '1') return false;
    for (std::size_t lf = reply.find('\n'); lf != std::string_view::npos; lf = reply.find('\n', lf + 1)) {
        // Without a further LF, find yields npos and substr clamps the huge count to the remaining
        // text.
        const std::string_view line = reply.substr(lf + 1, reply.find('\n', lf + 1) - lf - 1);
        if (line == "." || line == ".\r") return false;
    }
    return true;
}

} // namespace cddb
