// One HTTP exchange on a non-blocking IPv4 socket, the engine of both the GET
// and the submission: resolve the name (on the resolver's own thread),
// connect, send the request bytes, feed the reply reader, all within the
// transfer's deadlines. It runs on a loop thread's watches and never waits
// itself; what happens is told to a listener, which turns it into the
// transport's events.
#pragma once

#include "http/limits.h"
#include "http/reply_reader.h"
#include "http/transfer.h"
#include "platform/net.h"
#include "platform/ui_thread.h"
#include "platform/worker_group.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cddb {

class CHostResolver;

class CHttpExchange {
public:
    // Called from within Start and the loop's watches, on the loop thread. A
    // listener may Stop or Restart the exchange from any call.
    class Listener {
    public:
        virtual void OnConnected() {}
        virtual void OnSending() {}                   // before the first send
        virtual void OnSendFailed(net::SysError) {}   // the reply is read all the same
        virtual void OnSent() {}
        virtual void OnReceiving() {}                 // the socket has something: bytes or the close
        virtual void OnReplyBytes() {}                // the reader took new bytes
        virtual void OnRedirect(const std::string &) {} // a GET's Location; the listener restarts or ends
        // Last: Failure() says how it ended (cause None: the peer closed a
        // reply the reader took whole).
        virtual void OnEnded() = 0;

    protected:
        ~Listener() = default;
    };

    CHttpExchange(platform::UiThread &loop, HttpReplyReader::Mode mode, Listener &listener);
    ~CHttpExchange();
    CHttpExchange(const CHttpExchange &) = delete;
    CHttpExchange &operator=(const CHttpExchange &) = delete;

    // Where a name lookup still running at the end is waited out, so that the
    // loop never waits for the system's resolver.
    void SetWorkers(platform::WorkerGroup *workers) { workers_ = workers; }
    // Connects to host:port (a dotted address or a name) and sends request.
    // A restart (a redirect) starts a new connection and reply; the whole
    // exchange's time limit runs from the first start.
    void Start(std::string_view host, uint16_t port, std::string request);
    // Ends it now with that cause; OnEnded follows.
    void Abandon(TransferCause cause, net::SysError system = 0);
    // Ends it without a word to the listener.
    void Stop();

    bool Ended() const { return stage_ == Stage::Ended; }
    // The connection came up (of the last start).
    bool WasConnected() const { return connected_; }
    TransferError Failure() const { return failure_; }
    HttpReplyReader &Reader() { return reader_; }

private:
    enum class Stage { Idle, Resolving, Connecting, Sending, Receiving, Ended };
    void Resolve();
    void Connect(const net::Ipv4Address &address);
    void OnReady(uint32_t ready, bool timedOut);
    void Connected();
    void Send();
    void Receive();
    void End(TransferCause cause, net::SysError system = 0);
    void ReaderFailed();
    void CloseSocket();
    void Watch(uint32_t interest, platform::Deadline deadline);
    void ReleaseResolver();

    platform::UiThread &loop_;
    Listener &listener_;
    HttpReplyReader::Mode mode_;
    HttpReplyReader reader_;
    Stage stage_ = Stage::Idle;
    std::string host_;
    uint16_t port_ = 0;
    std::string request_;
    std::size_t sent_ = 0;
    bool connected_ = false;
    bool started_ = false;
    TransferError failure_{};
    net::Socket socket_ = net::kNoSocket;
    int watch_ = 0;
    bool wakerWatch_ = false;
    // Grows with every start and end: a step whose listener call started
    // or ended the exchange returns without touching it further.
    uint64_t generation_ = 0;
    TransferDeadlines deadlines_;
    std::unique_ptr<CHostResolver> resolver_;
    platform::WorkerGroup *workers_ = nullptr;
};

} // namespace cddb
