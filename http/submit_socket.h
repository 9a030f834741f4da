// The submission's HTTP POST on an asynchronous socket of a loop thread (the
// client thread): its connect, send, receive and close notifications come
// through that thread's own loop, so the dispatcher stays the only code that
// touches the current request. Its reply goes through the same reader as a
// GET's.
#pragma once

#include "http/limits.h"
#include "http/reply_reader.h"
#include "http/transfer.h"
#include "platform/net.h"
#include "platform/ui_thread.h"
#include "platform/worker_group.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cddb {

class CHostResolver;

class CCddbSubmitSocket {
public:
    // Called on the loop once the socket will post nothing more and all it
    // posted has been handled: the owner frees it then.
    using DoneFn = std::function<void(CCddbSubmitSocket *socket)>;

    // Composes the request text and creates the socket; a socket that cannot
    // be created posts event 6 and Start does nothing. Events go to loop.
    CCddbSubmitSocket(platform::UiThread &loop, uint32_t message, const TransferTarget &target,
                      std::string_view method, std::string_view path, std::string_view headers,
                      std::string_view body, DoneFn done);
    ~CCddbSubmitSocket();
    // Where a name lookup still running when the socket is done is waited
    // out, so that its owner's loop never waits for the system's resolver.
    void SetWorkers(platform::WorkerGroup &workers) { workers_ = &workers; }
    // Starts connecting to the server, or to the proxy when one is used.
    void Start();

    const std::string &RequestText() const { return requestText_; }

    // The loop has handled one of this socket's events; after the last one
    // the socket reports itself done.
    static void EventHandled(TransferStatus *status, int event);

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
    void Step(uint32_t ready, bool timedOut);
    void PostEvent(int event);
    void Finish();
    void ArmIdleDeadline();
    void FailTransfer(TransferCause cause);

    platform::UiThread &loop_;
    DoneFn done_;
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
    platform::WorkerGroup *workers_ = nullptr;
    HttpReplyReader reader_;
    TransferDeadlines deadlines_;
};

// The request text: request line (absolute through a proxy), optional
// Proxy-Authorization, the header block, Content-Length, the body.
std::string ComposeSubmitRequest(const TransferTarget &target, std::string_view method,
                                 std::string_view path, std::string_view headers,
                                 std::string_view body);

} // namespace cddb
