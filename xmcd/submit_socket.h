// The submission's HTTP POST on an asynchronous socket of the client thread.
#pragma once

#include "api/settings.h"
#include "client/messages.h"

#include <string>
#include <string_view>

namespace cddb {

class CCddbClient;

class CCddbSubmitSocket {
public:
    CCddbSubmitSocket(CCddbClient &client, uint32_t message, const CddbRequest &request,
                      std::string_view method, std::string_view path, std::string_view headers,
                      std::string_view body);
    ~CCddbSubmitSocket();
    void Start();

    const std::string &RequestText() const { return requestText_; }

    // Called by the client thread after it handled an event of this socket.
    static void EventHandled(CCddbClient &client, TransferStatus *status, int event);

private:
    CCddbClient &client_;
    uint32_t message_;
    std::string requestText_;
    TransferStatus status_;
};

// The request text: request line (absolute through a proxy), optional
// Proxy-Authorization, the header block, Content-Length, the body.
std::string ComposeSubmitRequest(const CddbRequest &request, std::string_view method,
                                 std::string_view path, std::string_view headers,
                                 std::string_view body);

} // namespace cddb
