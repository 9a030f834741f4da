// URL splitting and the GET's request text.
#include "http/http_request.h"

#include "http/request_writer.h"
#include "http/limits.h"
#include "base/text.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

namespace cddb {

namespace {
constexpr uint32_t kMaxPort = 65535;

std::string_view UpToNul(std::string_view text) {
    const std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

} // namespace

UrlParts SplitUrl(std::string_view text) {
    text = UpToNul(text);
    UrlParts parts;
    if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
    std::string_view authority = text;
    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
        parts.path = std::string(text.substr(slash));
        authority = text.substr(0, slash);
    }
    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
        parts.credentials = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        // As the C library's atoi, a negative value wraps.
        parts.port = static_cast<uint32_t>(static_cast<int32_t>(ParseLeadingInt(authority.substr(colon + 1))));
        authority = authority.substr(0, colon);
    }
    parts.host = std::string(authority);
    return parts;
}

std::string ComposeRequestText(std::string_view target, int32_t minorVersion, std::string_view host,
                               std::string_view credentials, std::string_view proxyCredentials,
                               std::string_view extraLines) {
    HttpRequestSpec spec;
    spec.target = target;
    spec.minorVersion = minorVersion;
    spec.host = host;
    spec.credentials = credentials;
    spec.proxyCredentials = proxyCredentials;
    spec.headerLines = extraLines;
    return WriteRequest(spec);
}

CHttpRequest::CHttpRequest(std::string_view proxy) {
    proxy = UpToNul(proxy);
    if (proxy.empty()) return;
    UrlParts parts = SplitUrl(proxy);
    proxyHost_ = std::move(parts.host);
    proxyPort_ = parts.port;
    // Credentials for a proxy that is not used would go to the origin server.
    if (!proxyHost_.empty()) proxyCredentials_ = std::move(parts.credentials);
}

bool CHttpRequest::Open(std::string_view url, int32_t minorVersion) {
    host_.clear();
    port_ = 0;
    text_.clear();
    try {
        const std::string_view whole = UpToNul(url);
        UrlParts parts = SplitUrl(whole);
        // A port beyond 16 bits would connect somewhere else than it says;
        // a space or control byte in the URL (a host name from settings or a
        // redirect) would add words or lines to the request text.
        if (parts.host.empty() || parts.port == 0 || parts.port > kMaxPort || !IsPlainToken(whole) ||
            (HasProxy() && (proxyPort_ == 0 || proxyPort_ > kMaxPort)))
            return false;
        text_ = ComposeRequestText(HasProxy() ? whole : std::string_view(parts.path), minorVersion, parts.host,
                                   parts.credentials, proxyCredentials_, {});
        host_ = std::move(parts.host);
        port_ = parts.port;
    } catch (const std::bad_alloc &) {
        text_.clear();
        return false;
    }
    return true;
}

} // namespace cddb
