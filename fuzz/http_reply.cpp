// Fuzz target: splitting an HTTP reply text into version, status code,
// reason phrase and body.
#include "fuzz_target.h"
#include "http/http_reply.h"

namespace {

using std::string_view;

// The conditions under which a reply text can be split at all.
bool Splittable(string_view t) {
    const std::size_t b = t.find(' ');
    const std::size_t c = b == string_view::npos ? b : t.find(' ', b + 1);
    return c != string_view::npos && t.find("\r\n", c) != string_view::npos &&
           t.find("\r\n\r\n") != string_view::npos;
}

} // namespace

CDDB_FUZZ_TARGET(http_reply) {
    const string_view text(reinterpret_cast<const char *>(data), size);
    int32_t code = -7;
    std::string reason, version, body;
    const bool ok = cddb::CHttpReply(text).Parse(code, reason, version, body);
    FUZZ_CHECK(ok == Splittable(text));
    if (!ok) return 0;

    FUZZ_CHECK(text.starts_with(version) && version.find(' ') == std::string::npos);
    FUZZ_CHECK(reason.find("\r\n") == std::string::npos);
    FUZZ_CHECK(body == text.substr(text.find("\r\n\r\n") + 4));
    // The reason is the rest of the status line after the code.
    const std::size_t b = text.find(' ');
    const std::size_t c = text.find(' ', b + 1);
    FUZZ_CHECK(text.substr(c + 1).starts_with(reason + "\r\n"));
    // A plain number is read as it is written.
    const string_view digits = text.substr(b + 1, c - b - 1);
    if (!digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == string_view::npos)
        FUZZ_CHECK(code == std::stoi(std::string(digits)));
    return 0;
}
