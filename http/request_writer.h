// The one writer of HTTP/1.0 requests, for the GET of a command and the
// POST of a submission alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cddb {

struct HttpRequestSpec {
    std::string_view method = "GET";
    std::string_view target;              // path and query, or the whole URL through a proxy
    int32_t minorVersion = 0;             // its last digit goes into "HTTP/1.d"
    std::optional<std::string_view> host; // "Host:" line (no space after the colon) when set
    std::string_view credentials;         // "Authorization: Basic" when not empty
    std::string_view proxyCredentials;    // "Proxy-Authorization: Basic" when not empty
    std::string_view headerLines;         // further lines, each ending in CR LF
    std::optional<std::string_view> body; // with "Content-Length:" when set
};

// Request line, Host, Authorization, Proxy-Authorization, the header lines,
// Content-Length, the empty line, the body.
std::string WriteRequest(const HttpRequestSpec &spec);

} // namespace cddb
