// Submission transport: non-blocking connect, send on write readiness (the
// rest of a partial send goes out on the next one), receive until the CDDB end
// mark or the server's close. Time limits as for the GET transport.
#include "xmcd/submit_socket.h"

#include "client/client.h"
#include "http/base64.h"
#include "http/limits.h"
#include "platform/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cddb {

namespace {
// Carries one submission from connect to reply as a state machine driven by the client's loop:
// Created, Resolving for host names, Connecting, Sending, Receiving, Done. Readiness and timeouts
// both arrive in OnReady, which picks the step by state. Progress leaves through PostEvent, whose
// messages point at the one status_ rather than at a snapshot, so the object has to outlive every
// message it has queued. outstanding_ counts those messages, and Finish and EventHandled between
// them release the object once it is finished and the count is zero.
constexpr std::size_t kReceiveChunk = 16384;
constexpr char kEndMark[] = "\r\n.\r\n";
} // namespace

std::string ComposeSubmitRequest(const CddbRequest &request, std::string_view method, std::string_view path,
                                 std::string_view headers, std::string_view body) {
    std::string text(method);
    text += ' ';
    if (request.useProxy) {
        text += "http://" + request.serverHost + ":" + std::to_string(static_cast<uint32_t>(request.serverPort));
    }
    text += path;
    text += " HTTP/1.0\r\n";
    if (request.authenticate && request.useProxy) {
        // A missing user or password counts as empty, so a user without a password still gives
        // "user:".
        std::string credentials = request.authUser.value_or("") + ":" + request.authPassword.value_or("");
        text += "Proxy-Authorization: Basic " + CBase64Encoder().Encode(credentials) + "\r\n";
    }
    text += headers;
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

CCddbSubmitSocket::CCddbSubmitSocket(CCddbClient &client, uint32_t message, const CddbRequest &request,
                                     std::string_view method, std::string_view path, std::string_view headers,
                                     std::string_view body)
    : client_(client), message_(message),
      requestText_(ComposeSubmitRequest(request, method, path, headers, body)),
      alive_(std::make_shared<bool>(true)) {
    status_.command = request.command;
    status_.requestId = request.id;
    status_.owner = this;
    if (request.useProxy) {
        targetHost_ = request.proxyHost.value_or("");
        targetPort_ = static_cast<uint16_t>(request.proxyPort);
    } else {
        targetHost_ = request.serverHost;
        targetPort_ = static_cast<uint16_t>(request.serverPort);
    }
    fd_ = net::OpenStreamSocket();
    if (fd_ < 0) {
        status_.error = static_cast<uint32_t>(errno);
        // Done makes a later Start return at its state check.
        state_ = State::Done;
        PostEvent(kEventSocketFailed);
        Finish();
    }
}

CCddbSubmitSocket::~CCddbSubmitSocket() {
    *alive_ = false;
    if (watch_) client_.RemoveWatch(watch_);
    if (fd_ >= 0) net::ShutdownAndClose(fd_);
}

void CCddbSubmitSocket::PostEvent(int event) {
    // Counted before the message is queued and taken back if queuing fails; outstanding_ grows
    // only for messages that EventHandled will later count down.
    status_.NotePost();
    if (client_.Post(message_, static_cast<uintptr_t>(event), reinterpret_cast<intptr_t>(&status_)))
        ++outstanding_;
    else
        status_.UnnotePost();
}

void CCddbSubmitSocket::Finish() {
    if (finished_) return;
    finished_ = true;
    state_ = State::Done;
    // The watch goes before the descriptor is closed, so the loop never polls a closed or reused
    // number.
    if (watch_) {
        client_.RemoveWatch(watch_);
        watch_ = 0;
    }
    if (fd_ >= 0) {
        net::ShutdownAndClose(fd_);
        fd_ = -1;
    }
    if (outstanding_ == 0) {
        // Nothing of ours is queued: free from the loop, not from inside a
        // member of this object.
        CCddbClient *client = &client_;
        client_.PostTask([client, self = this, alive = alive_] {
            if (*alive) client->SubmitSocketDone(self);
        });
    }
}

void CCddbSubmitSocket::EventHandled(CCddbClient &client, TransferStatus *status, int) {
    auto *socket = static_cast<CCddbSubmitSocket *>(status->owner);
    if (!socket) return;
    if (socket->outstanding_ > 0) --socket->outstanding_;
    // The handler of the last queued message releases the object, so the socket must not be used
    // after this call.
    if (socket->finished_ && socket->outstanding_ == 0) client.SubmitSocketDone(socket);
}

void CCddbSubmitSocket::Start() {
    if (state_ != State::Created) return;
    transferDeadline_ = platform::UiThread::Clock::now() + std::chrono::milliseconds(TransferTimeoutMs());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(targetPort_);
    // A dotted IPv4 address skips the lookup and connects at once.
    if (inet_pton(AF_INET, targetHost_.c_str(), &address.sin_addr) == 1) {
        Connect(address);
        return;
    }
    // Names are looked up off this thread; the answer comes back as a task.
    state_ = State::Resolving;
    CCddbClient *client = &client_;
    std::string host = targetHost_;
    uint16_t port = targetPort_;
    std::shared_ptr<bool> alive = alive_;
    // The worker gets copies of host and port and never touches the object, which may be gone
    // before the lookup ends. Only the posted task, back on the client's loop, tests alive and
    // uses self.
    bool spawned = client_.Workers().Spawn([client, host, port, alive, self = this](const std::atomic<bool> &stop) {
        sockaddr_in found{};
        bool ok = !host.empty() && net::ResolveIPv4(host, found);
        found.sin_port = htons(port);
        if (stop.load()) return;
        client->PostTask([alive, self, ok, found] {
            if (*alive) self->OnResolved(ok, found);
        });
    });
    if (!spawned) {
        OnResolved(false, address);
        return;
    }
    // Bound the lookup with the connect limit.
    watch_ = client_.AddWatch(-1, 0, [this](short revents, bool timedOut) { OnReady(revents, timedOut); });
    client_.SetWatchDeadline(watch_, platform::UiThread::Clock::now() + std::chrono::milliseconds(ConnectTimeoutMs()));
}

void CCddbSubmitSocket::OnResolved(bool ok, const sockaddr_in &address) {
    // An answer that comes after the lookup timed out finds the state Done and is dropped.
    if (state_ != State::Resolving) return;
    if (!ok) {
        // A failed lookup is reported as a connect event with an error, so the receiver sees one
        // kind of failure for both.
        status_.error = EHOSTUNREACH;
        PostEvent(kEventConnected);
        Finish();
        return;
    }
    Connect(address);
}

void CCddbSubmitSocket::Connect(const sockaddr_in &address) {
    if (watch_) {
        client_.RemoveWatch(watch_);
        watch_ = 0;
    }
    int r = net::StartConnect(fd_, address);
    if (r < 0) {
        status_.error = static_cast<uint32_t>(errno);
        PostEvent(kEventConnected);
        Finish();
        return;
    }
    state_ = State::Connecting;
    watch_ = client_.AddWatch(fd_, POLLOUT, [this](short revents, bool timedOut) { OnReady(revents, timedOut); });
    client_.SetWatchDeadline(watch_, platform::UiThread::Clock::now() + std::chrono::milliseconds(ConnectTimeoutMs()));
}

void CCddbSubmitSocket::ArmIdleDeadline() {
    // Silence is bounded, and so is the whole exchange: a server that
    // trickles its bytes cannot hold the submission for ever.
    const auto idle = platform::UiThread::Clock::now() + std::chrono::milliseconds(IdleTimeoutMs());
    // With an idle limit of 30 s but only 10 s of the transfer left, the deadline is 10 s away.
    client_.SetWatchDeadline(watch_, std::min(idle, transferDeadline_));
}

void CCddbSubmitSocket::OnReady(short revents, bool timedOut) {
    if (finished_) return;
    if (timedOut) {
        status_.error = ETIMEDOUT;
        // Before the connection stands, a timeout is a failed connect; later it is a close with an
        // error, which posts no completion.
        if (state_ == State::Resolving || state_ == State::Connecting) {
            state_ = State::Done;
            PostEvent(kEventConnected);
            Finish();
        } else {
            OnClose(ETIMEDOUT);
        }
        return;
    }
    switch (state_) {
    case State::Connecting: {
        int error = net::PendingError(fd_);
        // A hang-up or error without writability is a failure even when the socket holds no
        // pending error: POLLHUP alone with error 0 becomes ECONNREFUSED.
        if (error == 0 && (revents & (POLLERR | POLLHUP)) && !(revents & POLLOUT)) error = ECONNREFUSED;
        OnConnect(error);
        break;
    }
    case State::Sending:
        if (revents & POLLOUT)
            OnSend(0);
        else
            OnReceive(0); // an error or hang-up shows on receive
        break;
    case State::Receiving: OnReceive(0); break;
    default: break;
    }
}

void CCddbSubmitSocket::OnConnect(int error) {
    // Success and failure post the same event; the receiver tells them apart by the error, 0
    // meaning connected.
    status_.error = static_cast<uint32_t>(error);
    PostEvent(kEventConnected);
    if (error) {
        Finish();
        return;
    }
    state_ = State::Sending;
    client_.SetWatchEvents(watch_, POLLOUT);
    ArmIdleDeadline();
}

void CCddbSubmitSocket::OnSend(int error) {
    status_.error = static_cast<uint32_t>(error);
    // Posted once per request, however many partial sends follow.
    if (!sendLogged_) {
        sendLogged_ = true;
        PostEvent(kEventSending);
    }
    // If the first send takes 600 of 1000 bytes, sent_ is 600 and the next call offers the
    // remaining 400.
    ssize_t n = net::Send(fd_, requestText_.data() + sent_, requestText_.size() - sent_);
    // The deadline is left as it was, since no byte moved.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return; // next write notification
    if (n < 0) {
        status_.error = static_cast<uint32_t>(errno);
        PostEvent(kEventSending);
    } else {
        sent_ += static_cast<std::size_t>(n);
        ArmIdleDeadline();
        if (sent_ < requestText_.size()) return; // the rest goes out on the next notification
    }
    // Reached when the whole request is out, and also after a failed send: the state still moves
    // to Receiving, and the outcome then shows on receive or by the deadline.
    PostEvent(kEventSent);
    state_ = State::Receiving;
    client_.SetWatchEvents(watch_, POLLIN);
}

void CCddbSubmitSocket::OnReceive(int error) {
    status_.error = static_cast<uint32_t>(error);
    // Posted once per notification, not once per chunk read by the loop below.
    PostEvent(kEventReceiving);
    char buffer[kReceiveChunk];
    for (;;) {
        ssize_t n = net::Recv(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
            // Saved first, because posting the event may change errno.
            int e = errno;
            status_.error = static_cast<uint32_t>(e);
            PostEvent(kEventReceiving);
            OnClose(e);
            return;
        }
        if (n == 0) {
            OnClose(0);
            return;
        }
        ArmIdleDeadline();
        // Checked before appending, so the reply never grows past the limit; one of exactly that
        // size is still accepted.
        if (status_.response.size() + static_cast<std::size_t>(n) > MaxReplyBytes()) {
            status_.error = EMSGSIZE;
            PostEvent(kEventReceiving);
            OnClose(EMSGSIZE);
            return;
        }
        status_.response.append(buffer, static_cast<std::size_t>(n));
        const std::string &r = status_.response;
        // Tests the tail of the whole reply, not of the chunk, so a mark split over two reads, say
        // CR LF dot and then CR LF, is still found. The size test keeps the subtraction from
        // wrapping, and replyComplete_ keeps completion to one event. Reading goes on afterwards
        // until the socket is drained or closed.
        if (!replyComplete_ && r.size() >= 5 && r.compare(r.size() - 5, 5, kEndMark) == 0) {
            status_.error = 0;
            replyComplete_ = true;
            PostEvent(kEventComplete);
        }
    }
}

// Closed is posted before any Complete, and Finish comes last because PostEvent has to raise
// outstanding_ before Finish looks at it.
void CCddbSubmitSocket::OnClose(int error) {
    status_.error = static_cast<uint32_t>(error);
    PostEvent(kEventClosed);
    // A one-line verdict has no end mark: the close ends it.
    if (error == 0 && !replyComplete_) PostEvent(kEventComplete);
    Finish();
}

} // namespace cddb
