// One HTTP/1.0 GET over a CTcpConnection: URL splitting, the request text
// with its Host line, Basic credentials and proxy form, the reception of the
// status line and headers, redirects, and the body. ReceiveReply runs a
// request to its end and turns the response into one reply text.
#pragma once

#include "http/reply_reader.h"
#include "http/tcp_connection.h"

#include "platform/thread.h"

#include <cstdint>
#include <memory>
#include <optional>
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

// Phases of a request.
constexpr int kPhaseFailed = -1;
constexpr int kPhaseStatus = 0;   // awaiting the status line
constexpr int kPhaseRedirect = 1; // seeking the Location header
constexpr int kPhaseHeaders = 2;
constexpr int kPhaseBody = 3;

constexpr int32_t kMinReceiveSize = 4096;
constexpr int32_t kLineCapacity = 4096;

class CHttpRequest {
public:
    // proxy: "[credentials@]host[:port]" (any scheme and path ignored); empty
    // for none.
    CHttpRequest(CHostResolver *resolver, int32_t receiveSize, std::string_view proxy);
    ~CHttpRequest();
    CHttpRequest(const CHttpRequest &) = delete;
    CHttpRequest &operator=(const CHttpRequest &) = delete;

    // Starts a request: afterwards the phase is -1 with the error set, or 0
    // with a connection told to connect and the request text queued.
    void Open(std::string_view url, int32_t minorVersion);
    // Lines holding CR or LF are ignored; the others go with every later Open.
    void AddHeaderLine(std::string_view text);
    const char *GetError() const { return error_ ? error_->c_str() : nullptr; }

    // -1 failed, 0 in progress (call again), 1 the server closed.
    int Process();
    // -1 failed, 0 status line or redirect, 1 headers, 2 body.
    int GetPhase() const;
    int32_t GetStatusCode() const { return reader_.StatusCode(); }
    const char *GetStatusLine() const { return reader_.HasStatusLine() ? reader_.StatusLine().c_str() : nullptr; }
    // Each line followed by a NUL.
    std::string_view GetHeaders() const { return reader_.Headers(); }
    int32_t GetBodyAvailable() const;
    int32_t ReadBody(void *destination, int32_t length);

    // Sleeps until the connection has something to do, stop is requested or
    // until passes.
    void Wait(const platform::StopSignal *stop, platform::Deadline until);
    void Wait(int timeoutMs) { Wait(nullptr, platform::DeadlineIn(timeoutMs < 0 ? 0 : timeoutMs)); }
    // Grows whenever anything happened to the request or its connection.
    uint64_t Progress() const { return progressBase_ + (connection_ ? connection_->Activity() : 0); }
    int Redirects() const { return redirects_; }
    // The reply text so far (see ReceiveReply); empty before the headers ended.
    std::string ReplyText() const { return reader_.ReplyText(); }
    // Why the request failed (cause None while it has not).
    TransferError Failure() const { return failure_; }
    // Gives the request up: phase failed, with that cause.
    void Abandon(TransferCause cause, net::SysError system = 0);
    const CTcpConnection *Connection() const { return connection_.get(); }

private:
    void OpenUrl(std::string_view url, int32_t minorVersion);
    void ResetRequest();
    void SetError(std::string_view text);
    int Fail(std::string_view error, TransferCause cause, net::SysError system = 0);
    int Failed(HttpReplyReader::Failure failure);
    bool HasProxy() const { return !proxyHost_.empty(); }

    CHostResolver *resolver_;
    std::unique_ptr<CTcpConnection> connection_;
    int32_t receiveSize_;
    int phase_ = kPhaseStatus;
    uint32_t port_ = 0;
    std::string url_;
    std::string host_;
    std::string credentials_;
    std::string path_;
    std::string proxyCredentials_;
    std::string proxyHost_;
    uint32_t proxyPort_ = 80;
    std::string extraLines_;
    HttpReplyReader reader_{HttpReplyReader::Mode::Get, 0};
    std::optional<std::string> error_;
    TransferError failure_{};
    int redirects_ = 0;
    uint64_t progressBase_ = 0;
};

// Runs Process until the request finishes or fails, sleeping while nothing
// moves: the reply text (status line, CR LF, the header lines run together,
// CR LF CR LF, the body up to its first NUL byte), or an empty text when the
// request failed (a receive error and a body shorter than its declared
// Content-Length included), ran out of time, or stop was set.
std::string ReceiveReply(CHttpRequest &request, const platform::StopSignal *stop = nullptr);

} // namespace cddb
