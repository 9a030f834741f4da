// Submission transport: non-blocking connect, send on write readiness (the
// rest of a partial send goes out on the next one), receive until the CDDB end
// mark or the server's close. Time limits as for the GET transport.
#include "http/submit_socket.h"

#include "http/host_resolver.h"
#include "http/request_writer.h"
#include "http/tcp_connection.h"
#include "http/limits.h"
#include "platform/net.h"

#include <algorithm>
#include <cstdio>

namespace cddb {

namespace {
constexpr std::size_t kReceiveChunk = 16384;
constexpr char kEndMark[] = "\r\n.\r\n";
} // namespace

std::string ComposeSubmitRequest(const TransferTarget &target, std::string_view method, std::string_view path,
                                 std::string_view headers, std::string_view body) {
    // Through a proxy the request line names the server: the absolute form.
    std::string line;
    if (target.useProxy) line = "http://" + target.serverHost + ":" + std::to_string(target.serverPort);
    line += path;
    std::string credentials;
    if (target.authenticate && target.useProxy) credentials = target.authUser + ":" + target.authPassword;
    HttpRequestSpec spec;
    spec.method = method;
    spec.target = line;
    spec.proxyCredentials = credentials;
    spec.headerLines = headers;
    spec.body = body;
    return WriteRequest(spec);
}

CCddbSubmitSocket::CCddbSubmitSocket(platform::UiThread &loop, uint32_t message, const TransferTarget &target,
                                     std::string_view method, std::string_view path, std::string_view headers,
                                     std::string_view body, DoneFn done)
    : loop_(loop), done_(std::move(done)), message_(message),
      requestText_(ComposeSubmitRequest(target, method, path, headers, body)), alive_(std::make_shared<bool>(true)),
      reader_(HttpReplyReader::Mode::Submission, MaxReplyBytes()) {
    status_.command = target.command;
    status_.requestId = target.requestId;
    status_.owner = this;
    status_.handled = EventHandled;
    if (target.useProxy) {
        targetHost_ = target.proxyHost;
        targetPort_ = static_cast<uint16_t>(target.proxyPort);
    } else {
        targetHost_ = target.serverHost;
        targetPort_ = static_cast<uint16_t>(target.serverPort);
    }
    net::SysError error = 0;
    socket_ = net::OpenStreamSocket(&error);
    if (socket_ == net::kNoSocket) {
        status_.error = error;
        status_.failure = {TransferCause::Socket, error};
        state_ = State::Done;
        PostEvent(kEventSocketFailed);
        Finish();
    }
}

CCddbSubmitSocket::~CCddbSubmitSocket() {
    *alive_ = false;
    if (watch_) loop_.RemoveWatch(watch_);
    net::ShutdownAndClose(socket_);
}

void CCddbSubmitSocket::PostEvent(int event) {
    status_.NotePost();
    if (loop_.Post(message_, static_cast<uintptr_t>(event), reinterpret_cast<intptr_t>(&status_)))
        ++outstanding_;
    else
        status_.UnnotePost();
}

void CCddbSubmitSocket::Finish() {
    if (finished_) return;
    finished_ = true;
    state_ = State::Done;
    if (watch_) {
        loop_.RemoveWatch(watch_);
        watch_ = 0;
    }
    net::ShutdownAndClose(socket_);
    socket_ = net::kNoSocket;
    // Destroying a resolver joins its lookup thread: a lookup still running
    // (one that outlasted the connect limit) is waited out on a worker.
    if (resolver_ && resolver_->LookupRunning() && workers_) {
        CHostResolver *resolver = resolver_.release();
        bool handed = false;
        try {
            handed = workers_->Spawn([resolver](const platform::StopSignal &) { delete resolver; });
        } catch (...) {
        }
        if (!handed) resolver_.reset(resolver);
    }
    if (outstanding_ == 0) {
        // Nothing of ours is queued: free from the loop, not from inside a
        // member of this object.
        loop_.PostTask([done = done_, self = this, alive = alive_] {
            if (*alive && done) done(self);
        });
    }
}

void CCddbSubmitSocket::EventHandled(TransferStatus *status, int) {
    auto *socket = static_cast<CCddbSubmitSocket *>(status->owner);
    if (!socket) return;
    if (socket->outstanding_ > 0) --socket->outstanding_;
    if (socket->finished_ && socket->outstanding_ == 0 && socket->done_) socket->done_(socket);
}

void CCddbSubmitSocket::Start() {
    if (state_ != State::Created) return;
    deadlines_.StartExchange();
    deadlines_.StartConnecting();
    net::Ipv4Address address{};
    address.port = targetPort_;
    if (net::ParseDottedIPv4(targetHost_, &address.address)) {
        Connect(address);
        return;
    }
    // Names are looked up by the resolver's own thread; its answer wakes
    // this loop.
    state_ = State::Resolving;
    if (targetHost_.empty()) {
        OnResolved(false, address);
        return;
    }
    try {
        resolver_ = std::make_unique<CHostResolver>(kOwnResolverEntries);
    } catch (const std::bad_alloc &) {
        OnResolved(false, address);
        return;
    }
    Resolve();
}

void CCddbSubmitSocket::Resolve() {
    net::Ipv4Address address{};
    address.port = targetPort_;
    int r = resolver_->LookupName(targetHost_, address.address);
    // A lookup thread that could not start ends the attempt at once; asked
    // twice, since a thread that just finished its pass is idle too.
    if (r > 0 && !resolver_->LookupRunning()) r = resolver_->LookupName(targetHost_, address.address);
    if (r > 0 && !resolver_->LookupRunning()) r = -1;
    if (r != 1) {
        OnResolved(r == 0, address);
        return;
    }
    if (watch_) return;
    // Bound the lookup with the connect limit.
    watch_ = loop_.AddWakerWatch(resolver_->Answered(), [this](uint32_t ready, bool timedOut) {
        if (timedOut) {
            OnReady(ready, true);
            return;
        }
        resolver_->Answered().Clear();
        Resolve();
    });
    loop_.SetWatchDeadline(watch_, deadlines_.Connect());
}

void CCddbSubmitSocket::OnResolved(bool ok, const net::Ipv4Address &address) {
    if (state_ != State::Resolving) return;
    if (!ok) {
        status_.error = net::ErrorNumber(net::Errc::HostUnreachable);
        status_.failure = {TransferCause::Lookup, status_.error};
        PostEvent(kEventConnected);
        Finish();
        return;
    }
    Connect(address);
}

void CCddbSubmitSocket::Connect(const net::Ipv4Address &address) {
    if (watch_) {
        loop_.RemoveWatch(watch_);
        watch_ = 0;
    }
    net::SysError error = 0;
    const int r = net::StartConnect(socket_, address, &error);
    if (r < 0) {
        status_.error = error;
        status_.failure = {TransferCause::Connect, error};
        PostEvent(kEventConnected);
        Finish();
        return;
    }
    state_ = State::Connecting;
    watch_ = loop_.AddWatch(socket_, net::kWritable, [this](uint32_t ready, bool timedOut) { OnReady(ready, timedOut); });
    loop_.SetWatchDeadline(watch_, deadlines_.Connect());
}

void CCddbSubmitSocket::ArmIdleDeadline() {
    // Silence is bounded, and so is the whole exchange: a server that
    // trickles its bytes cannot hold the submission for ever.
    deadlines_.Moved();
    loop_.SetWatchDeadline(watch_, deadlines_.Idle());
}

void CCddbSubmitSocket::OnReady(uint32_t ready, bool timedOut) {
    if (finished_) return;
    // Out of memory mid-exchange: the transfer ends as one without a reply.
    try {
        Step(ready, timedOut);
    } catch (const std::bad_alloc &) {
        status_.error = kErrorEmptyReply;
        try {
            PostEvent(kEventClosed);
        } catch (const std::bad_alloc &) {
        }
        try {
            Finish(); // closes first; if even its last post fails, the client frees the socket at its end
        } catch (const std::bad_alloc &) {
        }
    }
}

void CCddbSubmitSocket::Step(uint32_t ready, bool timedOut) {
    if (timedOut) {
        status_.error = net::ErrorNumber(net::Errc::TimedOut);
        status_.failure = {TransferCause::TimedOut, status_.error};
        if (state_ == State::Resolving || state_ == State::Connecting) {
            state_ = State::Done;
            PostEvent(kEventConnected);
            Finish();
        } else {
            OnClose(net::ErrorNumber(net::Errc::TimedOut));
        }
        return;
    }
    switch (state_) {
    case State::Connecting: {
        net::SysError error = net::PendingError(socket_);
        if (error == 0 && (ready & net::kHangup) && !(ready & net::kWritable))
            error = net::ErrorNumber(net::Errc::ConnectionRefused);
        OnConnect(static_cast<int>(error));
        break;
    }
    case State::Sending:
        if (ready & net::kWritable)
            OnSend(0);
        else
            OnReceive(0); // an error or hang-up shows on receive
        break;
    case State::Receiving: OnReceive(0); break;
    default: break;
    }
}

void CCddbSubmitSocket::OnConnect(int error) {
    status_.error = static_cast<uint32_t>(error);
    PostEvent(kEventConnected);
    if (error) {
        status_.failure = {TransferCause::Connect, static_cast<net::SysError>(error)};
        Finish();
        return;
    }
    state_ = State::Sending;
    loop_.SetWatchEvents(watch_, net::kWritable);
    ArmIdleDeadline();
}

void CCddbSubmitSocket::OnSend(int error) {
    status_.error = static_cast<uint32_t>(error);
    if (!sendLogged_) {
        sendLogged_ = true;
        PostEvent(kEventSending);
    }
    net::SysError sendError = 0;
    const int64_t n = net::Send(socket_, requestText_.data() + sent_, requestText_.size() - sent_, &sendError);
    if (n < 0 && net::IsWouldBlock(sendError)) return; // next write notification
    if (n < 0) {
        status_.error = sendError;
        status_.failure = {TransferCause::Send, sendError};
        PostEvent(kEventSending);
    } else {
        sent_ += static_cast<std::size_t>(n);
        ArmIdleDeadline();
        if (sent_ < requestText_.size()) return; // the rest goes out on the next notification
    }
    PostEvent(kEventSent);
    state_ = State::Receiving;
    loop_.SetWatchEvents(watch_, net::kReadable);
}

void CCddbSubmitSocket::OnReceive(int error) {
    status_.error = static_cast<uint32_t>(error);
    PostEvent(kEventReceiving);
    char buffer[kReceiveChunk];
    for (;;) {
        net::SysError recvError = 0;
        const int64_t n = net::Recv(socket_, buffer, sizeof buffer, &recvError);
        if (n < 0 && net::IsWouldBlock(recvError)) break;
        if (n < 0) {
            status_.error = recvError;
            status_.failure = {TransferCause::Receive, recvError};
            PostEvent(kEventReceiving);
            OnClose(static_cast<int>(recvError));
            return;
        }
        if (n == 0) {
            // A reply shorter than the length it declared is no reply.
            if (!replyComplete_ && reader_.Close() == HttpReplyReader::Phase::Failed) {
                FailTransfer(TransferCause::ShortBody);
                return;
            }
            OnClose(0);
            return;
        }
        ArmIdleDeadline();
        const HttpReplyReader::Phase phase = reader_.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (phase == HttpReplyReader::Phase::Failed) {
            if (reader_.GetFailure() == HttpReplyReader::Failure::TooLarge) {
                status_.error = net::ErrorNumber(net::Errc::MessageTooLong);
                status_.failure = {TransferCause::TooLarge, status_.error};
                PostEvent(kEventReceiving);
                OnClose(static_cast<int>(net::ErrorNumber(net::Errc::MessageTooLong)));
            } else {
                FailTransfer(TransferCause::BadReply);
            }
            return;
        }
        // The reply as received, cut at its first NUL: a NUL would hide every
        // later line of the log from a host that reads it as a C string.
        status_.response = reader_.Raw();
        const std::string &r = status_.response;
        if (!replyComplete_ && r.size() >= 5 && r.compare(r.size() - 5, 5, kEndMark) == 0) {
            status_.error = 0;
            replyComplete_ = true;
            PostEvent(kEventComplete);
        }
        // A short read took what there was: the loop's next readiness brings
        // the rest, instead of a read that would return nothing.
        if (static_cast<std::size_t>(n) < sizeof buffer) break;
    }
}

void CCddbSubmitSocket::FailTransfer(TransferCause cause) {
    status_.failure = {cause, 0};
    // As a GET that got no usable reply: event 1 with error 2, no event 4.
    status_.error = kErrorEmptyReply;
    PostEvent(kEventClosed);
    Finish();
}

void CCddbSubmitSocket::OnClose(int error) {
    status_.error = static_cast<uint32_t>(error);
    PostEvent(kEventClosed);
    // A one-line verdict has no end mark: the close ends it.
    if (error == 0 && !replyComplete_) PostEvent(kEventComplete);
    Finish();
}

} // namespace cddb
