// The submission's HTTP POST on an asynchronous socket of the client thread:
// its connect, send, receive and close notifications come through the client
// thread's own loop, so the dispatcher stays the only code that touches the
// current request.
#pragma once

#include "base/request.h"
#include "client/messages.h"

#include "platform/net.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace cddb {

class CCddbClient;
class CHostResolver;

class CCddbSubmitSocket {
public:
    // Composes the request text and creates the socket; a socket that cannot
    // be created posts event 6 and Start does nothing.
    CCddbSubmitSocket(CCddbClient &client, uint32_t message, const CddbRequest &request,
                      std::string_view method, std::string_view path, std::string_view headers,
                      std::string_view body);
    ~CCddbSubmitSocket();
    // Starts connecting to the server, or to the proxy when one is used.
    void Start();

    const std::string &RequestText() const { return requestText_; }

    // The client thread has handled one of this socket's events; the last
    // one frees the socket once it will post nothing more.
    static void EventHandled(CCddbClient &client, TransferStatus *status, int event);

protected:
    void OnConnect(int error);
    void OnSend(int error);
    void OnReceive(int error);
    void OnClose(int error);

private:
    void Resolve();
    void Connect(const net::Ipv4Address &address);
    void OnResolved(bool ok, const net::Ipv4Address &address);
    void OnReady(uint32_t ready, bool timedOut);
    void PostEvent(int event);
    void Finish();
    void ArmIdleDeadline();

    CCddbClient &client_;
    uint32_t message_;
    std::string requestText_;
    std::string targetHost_;
    uint16_t targetPort_ = 0;
    TransferStatus status_;
    net::Socket socket_ = net::kNoSocket;
    int watch_ = 0;
    enum class State { Created, Resolving, Connecting, Sending, Receiving, Done } state_ = State::Created;
    std::size_t sent_ = 0;
    bool sendLogged_ = false;
    bool replyComplete_ = false;
    int outstanding_ = 0; // events posted and not yet handled
    bool finished_ = false;
    std::shared_ptr<bool> alive_;
    std::unique_ptr<CHostResolver> resolver_;
    std::chrono::steady_clock::time_point transferDeadline_ = std::chrono::steady_clock::time_point::max();
};

// The request text: request line (absolute through a proxy), optional
// Proxy-Authorization, the header block, Content-Length, the body.
std::string ComposeSubmitRequest(const CddbRequest &request, std::string_view method,
                                 std::string_view path, std::string_view headers,
                                 std::string_view body);

} // namespace cddb
