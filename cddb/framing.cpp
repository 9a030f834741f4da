// Framing rules shared by every reply handler.
#include "cddb/framing.h"

namespace cddb {

FramedReply FrameReply(std::string_view reply) {
    FramedReply f;
    const std::size_t crlf = reply.find("\r\n");
    const std::size_t end = crlf == std::string_view::npos ? reply.size() : crlf;
    const std::size_t space = reply.find(' ');
    if (space != std::string_view::npos) f.code = std::string(reply.substr(0, space));
    const std::size_t textStart = space == std::string_view::npos ? 0 : space + 1;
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
        if (body.compare(pos, 3, ".\r\n") == 0) return std::string(body.substr(0, pos));
        std::size_t lf = body.find('\n', pos);
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return std::string(body);
}

} // namespace cddb
