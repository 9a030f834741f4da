// CHttpRequest: request composition, the phases of reception and redirects;
// ReceiveReply, which sleeps on the connection between steps that moved
// nothing instead of calling Process in a tight loop.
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
constexpr char kInvalidUrl[] = "invalid URL";
constexpr char kNoMemory[] = "error allocating memory";
constexpr char kNoConnection[] = "could not create connection object";
constexpr char kTooManyRedirects[] = "too many redirects";
constexpr char kLineTooLong[] = "invalid HTTP response (line too long)";
constexpr char kTooLarge[] = "invalid HTTP response (too large)";
constexpr char kShortBody[] = "invalid HTTP response (shorter than its Content-Length)";
constexpr char kNulInBody[] = "invalid reply (a NUL byte in its body)";
constexpr char kCutShort[] = "invalid reply (closed before the \".\" line ending its list)";
constexpr char kReceiveFailed[] = "receiving data";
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
    reader_ = HttpReplyReader(HttpReplyReader::Mode::Get, MaxReplyBytes());
    error_.reset();
    failure_ = {};
}

void CHttpRequest::SetError(std::string_view text) { error_ = std::string(UpToNul(text)); }

int CHttpRequest::Fail(std::string_view error, TransferCause cause, net::SysError system) {
    SetError(error);
    phase_ = kPhaseFailed;
    failure_ = {cause, system};
    return -1;
}

void CHttpRequest::Abandon(TransferCause cause, net::SysError system) {
    if (phase_ != kPhaseFailed) {
        phase_ = kPhaseFailed;
        failure_ = {cause, system};
    }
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
            Fail(kInvalidUrl, TransferCause::SetUp);
            return;
        }
        text = ComposeRequestText(HasProxy() ? std::string_view(url_) : std::string_view(path_), minorVersion, host_,
                                  credentials_, proxyCredentials_, extraLines_);
        if (text.size() > static_cast<std::size_t>(INT32_MAX) - 4) throw std::bad_alloc();
    } catch (const std::bad_alloc &) {
        Fail(kNoMemory, TransferCause::SetUp);
        return;
    }
    try {
        connection_ = std::make_unique<CTcpConnection>(resolver_, static_cast<int32_t>(text.size()) + 4,
                                                       std::max(receiveSize_, kMinReceiveSize));
    } catch (const std::bad_alloc &) {
        Fail(kNoConnection, TransferCause::SetUp);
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

int32_t CHttpRequest::GetBodyAvailable() const {
    if (phase_ != kPhaseBody) return 0;
    return static_cast<int32_t>(std::min<std::size_t>(reader_.BodyAvailable(), INT32_MAX));
}

int32_t CHttpRequest::ReadBody(void *destination, int32_t length) {
    if (phase_ != kPhaseBody || length <= 0) return 0;
    return static_cast<int32_t>(reader_.TakeBody(destination, static_cast<std::size_t>(length)));
}

void CHttpRequest::Wait(const platform::StopSignal *stop, platform::Deadline until) {
    if (connection_) connection_->Wait(stop, until);
}

int CHttpRequest::Failed(HttpReplyReader::Failure failure) {
    using F = HttpReplyReader::Failure;
    switch (failure) {
    case F::Status:
        Fail(reader_.StatusLine(), TransferCause::Status);
        failure_.httpStatus = reader_.StatusCode();
        return -1;
    case F::NoLocation:
        phase_ = kPhaseFailed; // no error text
        failure_ = {TransferCause::Redirect, 0, reader_.StatusCode()};
        return -1;
    case F::LineTooLong: return Fail(kLineTooLong, TransferCause::BadReply);
    case F::TooLarge: return Fail(kTooLarge, TransferCause::TooLarge, net::ErrorNumber(net::Errc::MessageTooLong));
    case F::ShortBody: return Fail(kShortBody, TransferCause::ShortBody);
    case F::NulInBody: return Fail(kNulInBody, TransferCause::BadReply);
    case F::CutShort: return Fail(kCutShort, TransferCause::ShortBody);
    default: // closed before anything usable: an empty reply
        failure_ = {TransferCause::BadReply, 0};
        return 1;
    }
}

int CHttpRequest::Process() {
    if (phase_ == kPhaseFailed || !connection_) return -1;
    // One step per call: a step that brought nothing is not retried at
    // once, the caller waits on the connection first.
    connection_->Step();
    const TcpState state = connection_->GetState();
    if (state == TcpState::Failed) {
        SetError(connection_->GetError());
        failure_ = connection_->GetFailure();
        return -1;
    }
    // Everything received goes to the reader, which keeps what it needs.
    char chunk[kLineCapacity];
    HttpReplyReader::Phase p = reader_.GetPhase();
    while (connection_->GetReceived() > 0 && p != HttpReplyReader::Phase::Failed && reader_.Location().empty()) {
        const int32_t n = connection_->Read(chunk, sizeof chunk);
        p = reader_.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    if (p == HttpReplyReader::Phase::Failed) return Failed(reader_.GetFailure());
    if (!reader_.Location().empty()) {
        if (++redirects_ > kMaxRedirects) return Fail(kTooManyRedirects, TransferCause::Redirect);
        const std::string location = reader_.Location();
        OpenUrl(location, 0); // keeps the count; only Open restarts it
        return 0;
    }
    switch (p) {
    case HttpReplyReader::Phase::Redirect: phase_ = kPhaseRedirect; break;
    case HttpReplyReader::Phase::Headers: phase_ = kPhaseHeaders; break;
    case HttpReplyReader::Phase::Body: phase_ = kPhaseBody; break;
    default: break;
    }
    if (state != TcpState::Closed) return 0;
    // A receive that failed is no normal close: the reply may be cut short.
    if (const net::SysError error = connection_->ReceiveError()) return Fail(kReceiveFailed, TransferCause::Receive, error);
    if (reader_.Close() == HttpReplyReader::Phase::Failed) return Failed(reader_.GetFailure());
    return 1;
}

std::string ReceiveReply(CHttpRequest &request, const platform::StopSignal *stop) {
    TransferDeadlines limits;
    limits.StartExchange();
    const platform::Deadline deadline = limits.Exchange();
    for (;;) {
        if (stop && stop->Requested()) {
            request.Abandon(TransferCause::Stopped);
            return {};
        }
        // A server that trickles bytes fails the request rather than holding
        // its thread for ever; the reader bounds the bytes kept.
        if (platform::Clock::now() >= deadline) {
            request.Abandon(TransferCause::TimedOut, net::ErrorNumber(net::Errc::TimedOut));
            return {};
        }
        const uint64_t before = request.Progress();
        const int result = request.Process();
        if (result < 0) return {};
        if (result == 1) return request.ReplyText();
        if (request.Progress() == before) request.Wait(stop, deadline);
    }
}

} // namespace cddb
