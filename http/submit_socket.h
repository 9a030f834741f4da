// The submission's HTTP POST, driven by the client thread's loop like every
// transfer: its exchange reports connect, send, receive and close, which
// become the submission's events, so the dispatcher stays the only code that
// touches the current request.
#pragma once

#include "base/request.h"
#include "http/transport.h"

#include <string>
#include <string_view>

namespace cddb {

class CCddbSubmitSocket : public CHttpTransport {
public:
    // Composes the request text. Events go to loop.
    CCddbSubmitSocket(platform::UiThread &loop, uint32_t message, const CddbRequest &request, std::string_view method,
                      std::string_view path, std::string_view headers, std::string_view body, DoneFn done);
    // Connects to the server, or to the proxy when one is used; a socket
    // that cannot be created posts event 6.
    void Start() override;

    const std::string &RequestText() const { return requestText_; }

private:
    void OnConnected() override;
    void OnSending() override;
    void OnSendFailed(net::SysError error) override;
    void OnSent() override;
    void OnReceiving() override;
    void OnReplyBytes() override;
    void OnEnded() override;
    void Complete();

    std::string requestText_;
    std::string targetHost_;
    uint16_t targetPort_ = 0;
    bool replyComplete_ = false;
};

// The request text: request line (absolute through a proxy), optional
// Proxy-Authorization, the header block, Content-Length, the body.
std::string ComposeSubmitRequest(const CddbRequest &request, std::string_view method, std::string_view path,
                                 std::string_view headers, std::string_view body);

} // namespace cddb
