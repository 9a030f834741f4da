/*
 * Carries one client socket through its phases, from reading through work and writing to the
 * close, with a deadline computed from the current phase. Socket handlers hold a shared reference,
 * so the object outlives each pending operation, and its destructor then undoes what the
 * constructor registered. The idle set is the part other threads may touch, so its entries and the
 * eviction flag change under idleLock.
 */
#include "connection.h"

#include <boost/asio/write.hpp>

namespace cddb::server {

Connection::Connection(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket, const tcp::endpoint &peer,
                       std::string key)
    : engine_(engine), loop_(loop), socket_(std::move(socket)), peer_(peer), key_(std::move(key)), accepted_(Clock::now()),
      lastRead_(accepted_) {
    nextLive_ = loop_.live;
    if (nextLive_) nextLive_->prevLive_ = this;
    loop_.live = this;
    loop_.load.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
    loop_.Unschedule(*this);
    (prevLive_ ? prevLive_->nextLive_ : loop_.live) = nextLive_;
    if (nextLive_) nextLive_->prevLive_ = prevLive_;
    loop_.load.fetch_sub(1, std::memory_order_relaxed);
    // Close has taken it out of the idle set on every usual way here.
    if (idleSince_ != kNotIdle) MarkBusy();
    if (key_.empty()) engine_.ReleaseShed();
    else engine_.Release(key_);
}

// Leaves phase_ alone: an operation pending on the socket ends with an error, and its handler then
// calls Close.
void Connection::Abort() {
    error_code ec;
    socket_.close(ec);
}

void Connection::MarkIdle() {
    std::lock_guard hold(loop_.idleLock);
    // The set's key contains idleSince_, so the old entry must go before the time changes.
    if (idleSince_ != kNotIdle) loop_.idle.erase({idleSince_.load(), this});
    idleSince_ = Clock::now().time_since_epoch().count();
    loop_.idle.insert({idleSince_.load(), this});
    evicting_ = false;
}

void Connection::MarkBusy() {
    std::lock_guard hold(loop_.idleLock);
    if (idleSince_ != kNotIdle) loop_.idle.erase({idleSince_.load(), this});
    idleSince_ = kNotIdle;
    // A client that sends is never the one dropped: an eviction not yet
    // carried out is void now.
    evicting_ = false;
}

bool Connection::Evict() {
    // The set holds bare pointers; the lock yields null once the last reference is gone and the
    // destructor has begun.
    std::shared_ptr<Connection> self = weak_from_this().lock();
    loop_.idle.erase({idleSince_.load(), this});
    idleSince_ = kNotIdle;
    if (!self) return false; // ending already
    evicting_ = true;
    // The reference goes to the connection's loop: it ends there.
    asio::post(loop_.context, [self = std::move(self)] {
        // Copied out so that idleLock is free again before Close, which may take it through
        // MarkBusy.
        bool go;
        {
            std::lock_guard hold(self->loop_.idleLock);
            go = self->evicting_;
        }
        if (go && self->phase_ == Phase::Reading) self->Close();
    });
    return true;
}

void Connection::Expire(Clock::time_point now) {
    // The deadline is computed afresh, since it may have moved after the timer was set.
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
    // One read at a time, as they share buffer_. A read left over from a time-out may still be out
    // when Linger asks for another; its handler then sees the Lingering phase and drains for it.
    if (reading_) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const error_code &ec, std::size_t n) {
        self->reading_ = false;
        self->OnRead(ec, n);
    });
}

void Connection::Send(std::string bytes) {
    // The bytes must stay in place until the write completes, so the member holds them.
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
    // Set before the socket closes, so that handlers of cancelled operations find the connection
    // closed and do nothing more.
    phase_ = Phase::Closed;
    loop_.Unschedule(*this);
    if (idleSince_ != kNotIdle) MarkBusy();
    error_code ec;
    socket_.close(ec);
}

void Connection::OnRead(const error_code &ec, std::size_t n) {
    switch (phase_) {
    case Phase::Reading:
        if (ec == asio::error::eof) return OnBytes(std::string_view());
        if (ec) return Close();
        lastRead_ = Clock::now();
        // Comes before OnBytes, which may mark the connection idle again.
        MarkBusy();
        OnBytes(std::string_view(buffer_.data(), n));
        // The idle deadline moved, and the headers may have ended.
        if (phase_ == Phase::Reading) Reschedule();
        return;
    case Phase::Lingering:
        drained_ += n;
        // The total counts across reads: 512 full buffers of 2048 bytes make exactly 1048576 and
        // are still accepted, and one byte more closes.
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
