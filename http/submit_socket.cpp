// The submission's events from its exchange: 2 on connecting, 5 and 7 around
// the send, 3 for each arrival, 4 at the CDDB end mark or at the server's
// close, 1 at the close. A verdict that has arrived completes the
// submission: a server that then holds the connection open is not waited on.
#include "http/submit_socket.h"

#include "http/request_writer.h"

namespace cddb {

namespace {
constexpr char kEndMark[] = "\r\n.\r\n";
} // namespace

std::string ComposeSubmitRequest(const CddbRequest &request, std::string_view method, std::string_view path,
                                 std::string_view headers, std::string_view body) {
    // Through a proxy the request line names the server: the absolute form.
    std::string line;
    if (request.useProxy)
        line = "http://" + request.serverHost + ":" + std::to_string(static_cast<uint32_t>(request.serverPort));
    line += path;
    std::string credentials;
    if (request.authenticate && request.useProxy)
        credentials = request.authUser.value_or("") + ":" + request.authPassword.value_or("");
    HttpRequestSpec spec;
    spec.method = method;
    spec.target = line;
    spec.proxyCredentials = credentials;
    spec.headerLines = headers;
    spec.body = body;
    return WriteRequest(spec);
}

CCddbSubmitSocket::CCddbSubmitSocket(platform::UiThread &loop, uint32_t message, const CddbRequest &request,
                                     std::string_view method, std::string_view path, std::string_view headers,
                                     std::string_view body, DoneFn done)
    : CHttpTransport(loop, message, request, HttpReplyReader::Mode::Submission, std::move(done)),
      requestText_(ComposeSubmitRequest(request, method, path, headers, body)) {
    if (request.useProxy) {
        targetHost_ = request.proxyHost.value_or("");
        targetPort_ = static_cast<uint16_t>(request.proxyPort);
    } else {
        targetHost_ = request.serverHost;
        targetPort_ = static_cast<uint16_t>(request.serverPort);
    }
}

void CCddbSubmitSocket::Start() { exchange_.Start(targetHost_, targetPort_, requestText_); }

void CCddbSubmitSocket::OnConnected() { PostEvent(kEventConnected, 0); }
void CCddbSubmitSocket::OnSending() { PostEvent(kEventSending, 0); }
void CCddbSubmitSocket::OnSendFailed(net::SysError error) { PostEvent(kEventSending, error); }
void CCddbSubmitSocket::OnSent() { PostEvent(kEventSent, 0); }
void CCddbSubmitSocket::OnReceiving() { PostEvent(kEventReceiving, 0); }

void CCddbSubmitSocket::OnReplyBytes() {
    const std::string &r = exchange_.Reader().Raw();
    if (r.size() >= 5 && r.compare(r.size() - 5, 5, kEndMark) == 0) {
        Complete();
        PostEvent(kEventClosed, 0);
        Finish();
    }
}

void CCddbSubmitSocket::Complete() {
    replyComplete_ = true;
    status_.reply = exchange_.Reader().TakeReply();
    PostEvent(kEventComplete, 0);
}

void CCddbSubmitSocket::OnEnded() {
    const TransferError failure = exchange_.Failure();
    status_.failure = failure;
    const net::SysError timedOut = net::ErrorNumber(net::Errc::TimedOut);
    switch (failure.cause) {
    case TransferCause::None:
        // A one-line verdict has no end mark: the close ends it.
        PostEvent(kEventClosed, 0);
        if (!replyComplete_) Complete();
        break;
    case TransferCause::Socket: PostEvent(kEventSocketFailed, failure.system); break;
    case TransferCause::Lookup: PostEvent(kEventConnected, net::ErrorNumber(net::Errc::HostUnreachable)); break;
    case TransferCause::Connect: PostEvent(kEventConnected, failure.system); break;
    case TransferCause::TimedOut:
        PostEvent(exchange_.WasConnected() ? kEventClosed : kEventConnected, timedOut);
        break;
    case TransferCause::Receive:
    case TransferCause::TooLarge:
        PostEvent(kEventReceiving, failure.system);
        PostEvent(kEventClosed, failure.system);
        break;
    default: // as a GET that got no usable reply: event 1 with error 2, no event 4
        PostEvent(kEventClosed, kErrorEmptyReply);
        break;
    }
    Finish();
}

} // namespace cddb
