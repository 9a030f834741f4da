// The GET's request: URL splitting, and the request text with its Host
// line, Basic credentials and proxy form, for the first URL and each
// redirect's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cddb {

struct UrlParts {
    std::string host;
    uint32_t port = 80;
    std::string path = "/"; // path and query, always beginning with "/"
    std::string credentials; // user, colon, password as written; empty when none
};

// "scheme://" is dropped up to its first occurrence; credentials end at the
// first "@" of the authority, the port follows the first ":" and is read as
// atoi reads it. Nothing is decoded or checked. The text ends at a NUL.
UrlParts SplitUrl(std::string_view text);

// The request text: request line, Host line (no space after the colon),
// Authorization and Proxy-Authorization lines when their credentials are not
// empty, the extra lines, the empty line.
std::string ComposeRequestText(std::string_view target, int32_t minorVersion, std::string_view host,
                               std::string_view credentials, std::string_view proxyCredentials,
                               std::string_view extraLines);

// A GET's connection target and request text, from its URL and the proxy
// description; the same object opens each redirect's URL.
class CHttpRequest {
public:
    // proxy: "[credentials@]host[:port]" (any scheme and path ignored); empty
    // for none.
    explicit CHttpRequest(std::string_view proxy);

    // False when the URL cannot be used: no host, port 0 or beyond 16 bits,
    // a blank or control byte in it, a proxy without a usable port, or no
    // memory for the request text.
    bool Open(std::string_view url, int32_t minorVersion);
    // The proxy when one is used, else the URL's host.
    const std::string &ConnectHost() const { return HasProxy() ? proxyHost_ : host_; }
    uint16_t ConnectPort() const { return static_cast<uint16_t>(HasProxy() ? proxyPort_ : port_); }
    // The request text of the last Open, moved out.
    std::string TakeText() { return std::move(text_); }

private:
    bool HasProxy() const { return !proxyHost_.empty(); }

    std::string host_;
    uint32_t port_ = 0;
    std::string text_;
    std::string proxyCredentials_;
    std::string proxyHost_;
    uint32_t proxyPort_ = 80;
};

} // namespace cddb
