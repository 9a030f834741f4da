// Positions are searched in the whole text, as a reply text is built with the
// status line first.
#include "http/http_reply.h"

#include "base/text.h"

namespace cddb {

bool CHttpReply::Parse(int32_t &code, std::string &reason, std::string &version, std::string &body) const {
    const std::string_view t(text_);
    if (t.find("\r\n") == std::string_view::npos) return false;
    const std::size_t b = t.find(' ');
    if (b == std::string_view::npos) return false;
    const std::size_t c = t.find(' ', b + 1);
    if (c == std::string_view::npos) return false;
    const std::size_t d = t.find("\r\n", c);
    const std::size_t e = t.find("\r\n\r\n");
    if (d == std::string_view::npos || e == std::string_view::npos) return false;
    std::string_view v = t.substr(0, b);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    version = std::string(v);
    code = static_cast<int32_t>(ParseLeadingInt(t.substr(b + 1, c - b - 1)));
    reason = std::string(t.substr(c + 1, d - c - 1));
    body = std::string(t.substr(e + 4));
    return true;
}

} // namespace cddb
