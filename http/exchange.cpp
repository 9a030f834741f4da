// The exchange's stages: resolving (a waker watch on the resolver's answer),
// connecting and sending (a write watch), receiving (a read watch), each
// watch bounded by the deadline of its stage. Every listener call may start
// or end the exchange anew, so each is followed by a check of the generation.
#include "http/exchange.h"

#include "http/host_resolver.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace cddb {

namespace {
constexpr int kResolverEntries = 64;
// Read straight into the reader's feed; a stack buffer, never zeroed.
constexpr std::size_t kReceiveChunk = 16384;
constexpr std::size_t kHostNameMaxLength = 255;
} // namespace

CHttpExchange::CHttpExchange(platform::UiThread &loop, HttpReplyReader::Mode mode, Listener &listener)
    : loop_(loop), listener_(listener), mode_(mode), reader_(mode, MaxReplyBytes()) {}

CHttpExchange::~CHttpExchange() { Stop(); }

void CHttpExchange::Start(std::string_view host, uint16_t port, std::string request) {
    ++generation_;
    CloseSocket();
    reader_ = HttpReplyReader(mode_, MaxReplyBytes());
    // A host name is a C string of at most 255 characters.
    host = host.substr(0, std::min(host.find('\0'), kHostNameMaxLength));
    host_ = std::string(host);
    port_ = port;
    request_ = std::move(request);
    sent_ = 0;
    connected_ = false;
    failure_ = {};
    if (!started_) {
        started_ = true;
        deadlines_.StartExchange();
    }
    deadlines_.StartConnecting();
    stage_ = Stage::Resolving;
    net::SysError error = 0;
    socket_ = net::OpenStreamSocket(&error);
    if (socket_ == net::kNoSocket) {
        End(TransferCause::Socket, error);
        return;
    }
    if (host_.empty()) {
        End(TransferCause::Lookup);
        return;
    }
    net::Ipv4Address address{};
    address.port = port_;
    if (net::ParseDottedIPv4(host_, &address.address))
        Connect(address);
    else
        Resolve();
}

void CHttpExchange::Abandon(TransferCause cause, net::SysError system) { End(cause, system); }

void CHttpExchange::Stop() {
    ++generation_;
    stage_ = Stage::Ended;
    CloseSocket();
    ReleaseResolver();
}

void CHttpExchange::CloseSocket() {
    if (watch_) loop_.RemoveWatch(watch_);
    watch_ = 0;
    wakerWatch_ = false;
    if (socket_ != net::kNoSocket) net::ShutdownAndClose(socket_);
    socket_ = net::kNoSocket;
}

void CHttpExchange::ReleaseResolver() {
    if (!resolver_) return;
    // Destroying a resolver joins its lookup thread: one still running (a
    // lookup that outlasted the connect limit) is waited out on a worker.
    if (resolver_->LookupRunning() && workers_) {
        CHostResolver *resolver = resolver_.release();
        bool handed = false;
        try {
            handed = workers_->Spawn([resolver](const platform::StopSignal &) { delete resolver; });
        } catch (...) {
        }
        if (!handed) resolver_.reset(resolver);
    }
    resolver_.reset();
}

void CHttpExchange::Watch(uint32_t interest, platform::Deadline deadline) {
    if (watch_ && wakerWatch_) {
        loop_.RemoveWatch(watch_);
        watch_ = 0;
    }
    if (watch_) {
        loop_.SetWatchEvents(watch_, interest);
    } else {
        watch_ = loop_.AddWatch(socket_, interest, [this](uint32_t ready, bool timedOut) { OnReady(ready, timedOut); });
        wakerWatch_ = false;
    }
    loop_.SetWatchDeadline(watch_, deadline);
}

void CHttpExchange::Resolve() {
    // Names are looked up by the resolver's own thread; its answer wakes
    // the loop.
    if (!resolver_) {
        try {
            resolver_ = std::make_unique<CHostResolver>(kResolverEntries);
        } catch (const std::bad_alloc &) {
            End(TransferCause::Lookup);
            return;
        }
    }
    net::Ipv4Address address{};
    address.port = port_;
    int r = resolver_->LookupName(host_, address.address);
    // A lookup thread that could not start ends the attempt at once; asked
    // twice, since a thread that just finished its pass is idle too.
    if (r > 0 && !resolver_->LookupRunning()) r = resolver_->LookupName(host_, address.address);
    if (r > 0 && !resolver_->LookupRunning()) r = -1;
    if (r < 0) {
        End(TransferCause::Lookup);
        return;
    }
    if (r == 0) {
        Connect(address);
        return;
    }
    if (!watch_) {
        watch_ = loop_.AddWakerWatch(resolver_->Answered(), [this](uint32_t ready, bool timedOut) {
            if (!timedOut) resolver_->Answered().Clear();
            OnReady(ready, timedOut);
        });
        wakerWatch_ = true;
    }
    loop_.SetWatchDeadline(watch_, deadlines_.Connect());
}

void CHttpExchange::Connect(const net::Ipv4Address &address) {
    stage_ = Stage::Connecting;
    net::SysError error = 0;
    const int r = net::StartConnect(socket_, address, &error);
    if (r < 0) {
        End(TransferCause::Connect, error);
    } else if (r == 0) {
        Connected();
    } else {
        Watch(net::kWritable, deadlines_.Connect());
    }
}

void CHttpExchange::OnReady(uint32_t ready, bool timedOut) {
    if (stage_ == Stage::Ended) return;
    // Out of memory mid-exchange: it ends as one without a usable reply.
    try {
        if (timedOut) {
            End(TransferCause::TimedOut, net::ErrorNumber(net::Errc::TimedOut));
            return;
        }
        switch (stage_) {
        case Stage::Resolving: Resolve(); break;
        case Stage::Connecting: {
            // Reading the pending error clears it: read once.
            net::SysError error = net::PendingError(socket_);
            if (error == 0 && !(ready & net::kWritable)) error = net::ErrorNumber(net::Errc::ConnectionRefused);
            if (error)
                End(TransferCause::Connect, error);
            else
                Connected();
            break;
        }
        case Stage::Sending:
            if (ready & net::kWritable)
                Send();
            else
                Receive(); // an error or hang-up shows on receive
            break;
        case Stage::Receiving: Receive(); break;
        default: break;
        }
    } catch (const std::bad_alloc &) {
        try {
            End(TransferCause::BadReply);
        } catch (const std::bad_alloc &) {
        }
    }
}

void CHttpExchange::Connected() {
    connected_ = true;
    deadlines_.Moved();
    stage_ = Stage::Sending;
    const uint64_t generation = generation_;
    listener_.OnConnected();
    if (generation != generation_) return;
    // Sent at once: a fresh connection can take a request this size.
    listener_.OnSending();
    if (generation != generation_) return;
    Send();
}

void CHttpExchange::Send() {
    const uint64_t generation = generation_;
    net::SysError error = 0;
    const int64_t n = net::Send(socket_, request_.data() + sent_, request_.size() - sent_, &error);
    if (n < 0 && net::IsWouldBlock(error)) {
        Watch(net::kWritable, deadlines_.Idle()); // the rest goes out on the next write readiness
        return;
    }
    if (n < 0) {
        // No error of the exchange: the receive side sees what became of
        // the peer.
        listener_.OnSendFailed(error);
        if (generation != generation_) return;
    } else {
        sent_ += static_cast<std::size_t>(n);
        deadlines_.Moved();
        if (sent_ < request_.size()) {
            Watch(net::kWritable, deadlines_.Idle());
            return;
        }
    }
    stage_ = Stage::Receiving;
    listener_.OnSent();
    if (generation != generation_) return;
    Watch(net::kReadable, deadlines_.Idle());
}

void CHttpExchange::Receive() {
    const uint64_t generation = generation_;
    listener_.OnReceiving();
    if (generation != generation_) return;
    char buffer[kReceiveChunk];
    for (;;) {
        net::SysError error = 0;
        const int64_t n = net::Recv(socket_, buffer, sizeof buffer, &error);
        if (n < 0 && net::IsWouldBlock(error)) break;
        if (n < 0) {
            End(TransferCause::Receive, error ? error : net::ErrorNumber(net::Errc::ConnectionReset));
            return;
        }
        if (n == 0) {
            if (reader_.Close() == HttpReplyReader::Phase::Failed)
                ReaderFailed();
            else
                End(TransferCause::None);
            return;
        }
        deadlines_.Moved();
        if (reader_.Feed(std::string_view(buffer, static_cast<std::size_t>(n))) == HttpReplyReader::Phase::Failed) {
            ReaderFailed();
            return;
        }
        if (!reader_.Location().empty()) {
            const std::string location = reader_.Location();
            listener_.OnRedirect(location);
            if (generation == generation_) End(TransferCause::Redirect);
            return;
        }
        listener_.OnReplyBytes();
        if (generation != generation_) return;
    }
    // Silence is bounded, and so is the whole exchange: a server that
    // trickles its bytes cannot hold it for ever.
    Watch(net::kReadable, deadlines_.Idle());
}

void CHttpExchange::ReaderFailed() {
    using F = HttpReplyReader::Failure;
    switch (reader_.GetFailure()) {
    case F::Status: End(TransferCause::Status); break;
    case F::NoLocation: End(TransferCause::Redirect); break;
    case F::TooLarge: End(TransferCause::TooLarge, net::ErrorNumber(net::Errc::MessageTooLong)); break;
    case F::ShortBody:
    case F::CutShort: End(TransferCause::ShortBody); break;
    default: End(TransferCause::BadReply); break; // an over-long line, a NUL in a body, closed before a status line
    }
}

void CHttpExchange::End(TransferCause cause, net::SysError system) {
    if (stage_ == Stage::Ended) return;
    ++generation_;
    stage_ = Stage::Ended;
    failure_ = {cause, system};
    // The status that refused the request, for the host's notice.
    if (cause == TransferCause::Status || cause == TransferCause::Redirect)
        failure_.httpStatus = reader_.StatusCode();
    CloseSocket();
    ReleaseResolver();
    listener_.OnEnded();
}

} // namespace cddb
