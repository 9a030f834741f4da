// CHttpRequest: request composition, the phases of reception and redirects;
// ReceiveReply, which sleeps on the connection between steps that moved
// nothing instead of calling Process in a tight loop.
#include "http/http_request.h"

#include "http/base64.h"
#include "http/limits.h"
#include "http/text.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

namespace cddb {

namespace {
constexpr char kInvalidUrl[] = "invalid URL";
constexpr char kNoMemory[] = "error allocating memory";
constexpr char kNoConnection[] = "could not create connection object";
constexpr char kTooManyRedirects[] = "too many redirects";
constexpr char kLineTooLong[] = "line longer than the receive buffer";
constexpr uint32_t kMaxPort = 65535;

std::string_view UpToNul(std::string_view text) {
    const std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

void AppendBasic(std::string &text, std::string_view name, std::string_view credentials) {
    std::string encoded(Base64Length(credentials.size()) + 1, '\0');
    Base64Encode(credentials, encoded.data());
    encoded.resize(encoded.size() - 1);
    text += name;
    text += ": Basic ";
    text += encoded;
    text += "\r\n";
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
    std::string text;
    text.reserve(target.size() + host.size() + 2 * (credentials.size() + proxyCredentials.size()) +
                 extraLines.size() + 1024);
    int32_t digit = minorVersion % 10;
    if (digit < 0) digit = -digit;
    text += "GET ";
    text += target;
    text += " HTTP/1.";
    text += static_cast<char>('0' + digit);
    text += "\r\nHost:";
    text += host;
    text += "\r\n";
    if (!credentials.empty()) AppendBasic(text, "Authorization", credentials);
    if (!proxyCredentials.empty()) AppendBasic(text, "Proxy-Authorization", proxyCredentials);
    text += extraLines;
    text += "\r\n";
    return text;
}

CHttpRequest::CHttpRequest(CHostResolver *resolver, int32_t receiveSize, std::string_view proxy)
    : resolver_(resolver), receiveSize_(receiveSize) {
    proxy = UpToNul(proxy);
    if (proxy.empty()) return;
    UrlParts parts = SplitUrl(proxy);
    proxyHost_ = std::move(parts.host);
    proxyPort_ = parts.port;
    // Credentials for a proxy that is not used would go to the origin server.
    if (!proxyHost_.empty()) proxyCredentials_ = std::move(parts.credentials);
}

CHttpRequest::~CHttpRequest() = default;

void CHttpRequest::ResetRequest() {
    progressBase_ += (connection_ ? connection_->Activity() : 0) + 1;
    connection_.reset();
    phase_ = kPhaseStatus;
    port_ = 0;
    url_.clear();
    host_.clear();
    credentials_.clear();
    path_.clear();
    headers_.clear();
    statusLine_.reset();
    error_.reset();
}

void CHttpRequest::SetError(std::string_view text) { error_ = std::string(UpToNul(text)); }

int CHttpRequest::Fail(std::string_view error) {
    SetError(error);
    phase_ = kPhaseFailed;
    return -1;
}

void CHttpRequest::Open(std::string_view url, int32_t minorVersion) {
    redirects_ = 0;
    OpenUrl(url, minorVersion);
}

void CHttpRequest::OpenUrl(std::string_view url, int32_t minorVersion) {
    ResetRequest();
    std::string text;
    try {
        url_ = std::string(UpToNul(url));
        UrlParts parts = SplitUrl(url_);
        host_ = std::move(parts.host);
        port_ = parts.port;
        path_ = std::move(parts.path);
        credentials_ = std::move(parts.credentials);
        // A port beyond 16 bits would connect somewhere else than it says;
        // a space or control byte in the URL (a host name from settings or a
        // redirect) would add words or lines to the request text.
        if (host_.empty() || port_ == 0 || port_ > kMaxPort || !IsPlainToken(url_) ||
            (HasProxy() && (proxyPort_ == 0 || proxyPort_ > kMaxPort))) {
            Fail(kInvalidUrl);
            return;
        }
        text = ComposeRequestText(HasProxy() ? std::string_view(url_) : std::string_view(path_), minorVersion, host_,
                                  credentials_, proxyCredentials_, extraLines_);
        if (text.size() > static_cast<std::size_t>(INT32_MAX) - 4) throw std::bad_alloc();
    } catch (const std::bad_alloc &) {
        Fail(kNoMemory);
        return;
    }
    try {
        connection_ = std::make_unique<CTcpConnection>(resolver_, static_cast<int32_t>(text.size()) + 4,
                                                       std::max(receiveSize_, kMinReceiveSize));
    } catch (const std::bad_alloc &) {
        Fail(kNoConnection);
        return;
    }
    if (HasProxy())
        connection_->Connect(proxyHost_, static_cast<uint16_t>(proxyPort_));
    else
        connection_->Connect(host_, static_cast<uint16_t>(port_));
    connection_->EnqueueText(text);
}

void CHttpRequest::AddHeaderLine(std::string_view text) {
    text = UpToNul(text);
    if (text.find_first_of("\r\n") != std::string_view::npos) return;
    extraLines_ += text;
    extraLines_ += "\r\n";
}

int CHttpRequest::GetPhase() const {
    switch (phase_) {
    case kPhaseFailed: return -1;
    case kPhaseHeaders: return 1;
    case kPhaseBody: return 2;
    default: return 0;
    }
}

int32_t CHttpRequest::GetStatusCode() const {
    if (!statusLine_) return 0;
    const std::size_t space = statusLine_->find(' ');
    if (space == std::string::npos) return 0;
    return static_cast<int32_t>(ParseLeadingInt(std::string_view(*statusLine_).substr(space + 1)));
}

int32_t CHttpRequest::GetBodyAvailable() const {
    return phase_ == kPhaseBody && connection_ ? connection_->GetReceived() : 0;
}

int32_t CHttpRequest::ReadBody(void *destination, int32_t length) {
    return phase_ == kPhaseBody && connection_ ? connection_->Read(destination, length) : 0;
}

void CHttpRequest::Wait(const platform::StopSignal *stop, platform::Deadline until) {
    if (connection_) connection_->Wait(stop, until);
}

bool CHttpRequest::LineTooLong() const {
    // A full ring without a line end can take no further byte.
    return connection_->GetReceived() >= connection_->GetReceiveSize() && !connection_->HasLineEnd();
}

int CHttpRequest::Process() {
    if (phase_ == kPhaseFailed || !connection_) return -1;
    char line[kLineCapacity];
    // One step per call: a step that brought nothing is not retried at
    // once, the caller waits on the connection first.
    {
        connection_->Step();
        const TcpState state = connection_->GetState();
        if (state == TcpState::Failed) {
            SetError(connection_->GetError());
            return -1;
        }
        if (state == TcpState::Closed) return 1;

        if (phase_ == kPhaseStatus) {
            if (connection_->HasLineEnd()) {
                connection_->ReadLine(line, sizeof line);
                statusLine_ = std::string(line);
                const int32_t code = GetStatusCode();
                if (code == 200 || code == 206)
                    phase_ = kPhaseHeaders;
                else if (code == 301 || code == 302)
                    phase_ = kPhaseRedirect;
                else
                    return Fail(line);
            } else if (LineTooLong()) {
                return Fail(kLineTooLong);
            }
        }

        if (phase_ == kPhaseRedirect) {
            while (connection_->HasLineEnd()) {
                connection_->ReadLine(line, sizeof line);
                if (line[0] == '\0') {
                    phase_ = kPhaseFailed; // the headers ended without a location
                    return -1;
                }
                if (!StartsWithIgnoreCase(line, "Location:")) continue;
                const char *location = line + 9;
                while (*location == ' ') ++location;
                if (*location == '\0') continue;
                if (++redirects_ > kMaxRedirects) return Fail(kTooManyRedirects);
                OpenUrl(location, 0); // keeps the count; only Open restarts it
                return 0;
            }
            if (LineTooLong()) return Fail(kLineTooLong);
        }

        if (phase_ == kPhaseHeaders) {
            while (connection_->HasLineEnd()) {
                connection_->ReadLine(line, sizeof line);
                if (line[0] == '\0') {
                    phase_ = kPhaseBody;
                    break;
                }
                headers_ += line;
                headers_ += '\0';
            }
            if (phase_ == kPhaseHeaders && LineTooLong()) return Fail(kLineTooLong);
        }
        return 0;
    }
}

std::string ReceiveReply(CHttpRequest &request, const platform::StopSignal *stop) {
    std::string reply;
    bool headed = false;
    bool cut = false; // a NUL byte in the body ends the reply text there
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TransferTimeoutMs());
    const std::size_t maxBytes = MaxReplyBytes();
    for (;;) {
        if (stop && stop->Requested()) return {};
        // A server that trickles bytes, or sends without end, fails the
        // request rather than holding its thread or its memory for ever.
        if (std::chrono::steady_clock::now() >= deadline) return {};
        if (request.GetHeaders().size() > maxBytes || reply.size() > maxBytes) return {};
        const uint64_t before = request.Progress();
        const int result = request.Process();
        if (result < 0) return {};
        const int phase = request.GetPhase();
        // The header section goes in once complete, so that the text does
        // not depend on how the response was split into reads.
        if (!headed && (phase == 2 || (result == 1 && phase == 1))) {
            headed = true;
            if (const char *status = request.GetStatusLine()) reply += status;
            reply += "\r\n";
            std::string_view headers = request.GetHeaders();
            const bool noHeaders = headers.empty();
            while (!headers.empty()) {
                const std::size_t end = headers.find('\0');
                reply += headers.substr(0, end);
                headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
            }
            // Without header lines the status line's CR LF already starts the
            // empty line; a second pair would shift a CR LF into the body and
            // break the CDDB reply of a server that sends no headers.
            reply += noHeaders ? "\r\n" : "\r\n\r\n";
        }
        while (headed && request.GetBodyAvailable() > 0) {
            const int32_t n = request.ReadBody(chunk, sizeof chunk);
            if (cut) continue;
            const void *nul = std::memchr(chunk, '\0', static_cast<std::size_t>(n));
            const std::size_t keep = nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - chunk)
                                         : static_cast<std::size_t>(n);
            reply.append(chunk, keep);
            cut = nul != nullptr;
        }
        if (result == 1) return reply.size() > maxBytes ? std::string() : reply;
        if (request.Progress() == before) request.Wait(stop, deadline);
    }
}

} // namespace cddb
