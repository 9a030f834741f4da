#include "connection.h"

#include <boost/asio/write.hpp>

namespace cddb::server {

Connection::Connection(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket, const tcp::endpoint &peer,
                       std::string key)
    : engine_(engine), loop_(loop), socket_(std::move(socket)), peer_(peer), key_(std::move(key)), accepted_(Clock::now()),
      lastRead_(accepted_) {
    std::lock_guard hold(loop_.liveLock);
    loop_.live.insert(this);
}

Connection::~Connection() {
    loop_.Unschedule(*this);
    {
        std::lock_guard hold(loop_.liveLock);
        loop_.live.erase(this);
    }
    if (key_.empty()) engine_.ReleaseShed();
    else engine_.Release(key_);
}

void Connection::Abort() {
    error_code ec;
    socket_.close(ec);
}

bool Connection::Evict(int64_t idleSince) {
    std::shared_ptr<Connection> self = weak_from_this().lock();
    if (!self) return false; // ending already
    // The claim keeps two admissions from taking the same connection.
    const bool claimed = idleSince_.compare_exchange_strong(idleSince, kBusy - 1, std::memory_order_relaxed);
    // The reference goes to the connection's loop either way: it ends there.
    asio::post(loop_.context, [self = std::move(self), claimed] {
        if (claimed && self->phase_ == Phase::Reading && self->IdleSince() == kBusy - 1) self->Close();
    });
    return claimed;
}

void Connection::Expire(Clock::time_point now) {
    if (now < Deadline()) return Reschedule();
    if (phase_ == Phase::Reading) OnReadTimeout();
    else if (phase_ != Phase::Working && phase_ != Phase::Closed) Close();
}

Clock::time_point Connection::Deadline() const {
    switch (phase_) {
    case Phase::Reading: return ReadDeadline();
    case Phase::Writing: return phaseStart_ + engine_.Limits().requestTimeout;
    case Phase::Lingering: return phaseStart_ + engine_.Limits().lingerTimeout;
    case Phase::Working:
    case Phase::Closed: break;
    }
    return kNever;
}

void Connection::Enter(Phase phase) {
    phase_ = phase;
    phaseStart_ = Clock::now();
    Reschedule();
}

void Connection::Read() {
    if (reading_) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const error_code &ec, std::size_t n) {
        self->reading_ = false;
        self->OnRead(ec, n);
    });
}

void Connection::Send(std::string bytes) {
    out_ = std::move(bytes);
    Enter(Phase::Writing);
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const error_code &ec, std::size_t) {
        if (self->phase_ == Phase::Closed) return;
        if (ec) return self->Close();
        self->OnWritten();
    });
}

void Connection::Linger() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    Enter(Phase::Lingering);
    Read();
}

void Connection::Close() {
    phase_ = Phase::Closed;
    loop_.Unschedule(*this);
    error_code ec;
    socket_.close(ec);
}

void Connection::OnRead(const error_code &ec, std::size_t n) {
    switch (phase_) {
    case Phase::Reading:
        if (ec == asio::error::eof) return OnBytes(std::string_view());
        if (ec) return Close();
        lastRead_ = Clock::now();
        // A client that sends is never the one dropped: a claim for
        // eviction not yet carried out is void now.
        MarkBusy();
        OnBytes(std::string_view(buffer_.data(), n));
        // The idle deadline moved, and the headers may have ended.
        if (phase_ == Phase::Reading) Reschedule();
        return;
    case Phase::Lingering:
        drained_ += n;
        if (ec || drained_ > (1u << 20)) return Close();
        return Read();
    case Phase::Working:
    case Phase::Writing:
    case Phase::Closed:
        // A read still out when a time-out was answered: its bytes go unread.
        return;
    }
}

} // namespace cddb::server
