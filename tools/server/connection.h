// What both protocols share: the socket, one timer for every deadline, the
// write of a reply and the lingering close.
#pragma once

#include "net_engine.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cddb::server {

inline constexpr Clock::time_point kNever = Clock::time_point::max();

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // An empty key: a shed connection, counted apart.
    Connection(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket, std::string key);
    virtual ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    virtual void Start() = 0;

    void Abort();
    bool Due(Clock::time_point now) const { return now >= Deadline(); }
    void Expire();

    // The server is full: the connection, idle in loop.idle, is taken out
    // of it (loop.lock held) and closed on its own loop unless its client
    // sends something first.
    void Evict();
    // The address it counts against.
    const std::string &Key() const { return key_; }
    // The server is stopping: a connection with nothing under way ends now.
    virtual void OnDrain() {}
    // The client's address, as admission found it.
    void SetPeer(const tcp::endpoint &peer) { peer_ = peer; }

protected:
    tcp::endpoint peer_;
    enum class Phase { Reading, Working, Writing, Lingering, Closed };

    // When the reading phase ends, and what happens then.
    virtual Clock::time_point ReadDeadline() const = 0;
    virtual void OnReadTimeout() = 0;
    virtual void OnWritten() = 0;
    // The reply when a command fails inside the server.
    virtual std::string FailureText() const = 0;
    // What arrived while reading; empty at the end of the stream.
    virtual void OnBytes(std::string_view bytes) = 0;

    Clock::time_point Deadline() const;
    void Enter(Phase phase);
    // Waiting for the client with nothing under way (no command, or no
    // request yet): the idlest such connection may make room when full.
    void MarkIdle();
    void MarkBusy();

    void Read();
    void Send(std::string bytes);
    // Ends our side and reads what the client still sends for a moment, so
    // that a reply sent before its request was read whole is not lost to a
    // reset.
    void Linger();
    void Close();

    struct Outcome {
        std::string bytes;
        bool last = false; // the connection ends once they are out
    };
    // The reply when the lane of inexact queries has no room for this one.
    virtual Outcome Busy() const = 0;

    // Out of memory, say: the client still gets an answer and the
    // connection its end, rather than waiting on a job that is gone.
    template <class Work> Outcome Run(Work &work) const {
        try {
            return work();
        } catch (...) {
            return Outcome{FailureText(), true};
        }
    }

    // Work that reads no database is answered here; the rest runs on the
    // pool, which sends its outcome at once: the loop
    // leaves the socket alone meanwhile, and the client need not wait for
    // the loop to wake. The loop sends what did not fit, then OnWritten.
    // On the pool, a query that needsInexact() finds without an exact match
    // moves to the lane of inexact queries, so that it never holds up the
    // cheap commands; without room there its answer is Busy().
    // False when the pool is full.
    template <class Work>
    bool Offload(Work work, bool readsDatabase, bool search = false, std::function<bool()> needsInexact = {}) {
        if (!readsDatabase) {
            Outcome outcome = Run(work);
            last_ = outcome.last;
            Send(std::move(outcome.bytes));
            return true;
        }
        Enter(Phase::Working);
        const int fd = socket_.native_handle();
        return engine_.Pool(search).TryPost([self = shared_from_this(), fd, work = std::move(work),
                                             needsInexact = std::move(needsInexact)]() mutable {
            bool inexact = false;
            try {
                inexact = needsInexact && needsInexact();
            } catch (...) {
            }
            if (inexact) {
                auto run = [self, fd, work = std::move(work)]() mutable {
                    Outcome outcome = self->Run(work);
                    self->SendFromPool(fd, std::move(outcome));
                };
                if (!self->engine_.Inexact().TryPost(self->key_, std::move(run))) {
                    self->engine_.CountRefusal(RefusalCause::Busy);
                    self->SendFromPool(fd, self->Busy());
                }
                return;
            }
            Outcome outcome = self->Run(work);
            self->SendFromPool(fd, std::move(outcome));
        });
    }

    NetworkServer::Engine &engine_;
    Loop &loop_;
    tcp::socket socket_;
    const std::string key_;
    const Clock::time_point accepted_;
    Clock::time_point lastRead_;
    Clock::time_point phaseStart_;
    Phase phase_ = Phase::Reading;
    bool last_ = false; // the reply under way is the last one
    std::array<char, 2048> buffer_;
    std::string out_;

private:
    void SendFromPool(int fd, Outcome outcome);
    void OnRead(const error_code &ec, std::size_t n);

    bool reading_ = false;
    std::size_t drained_ = 0;
    // Under loop_.lock: since when it is in loop_.idle (kNotIdle: it is not),
    // and whether an eviction is under way.
    static constexpr int64_t kNotIdle = INT64_MAX;
    int64_t idleSince_ = kNotIdle;
    bool evicting_ = false;
};

// Sends the refusal of a connection over a cap and closes, lingering so
// that a request arriving meanwhile does not reset the refusal away.
class ShedConnection final : public Connection {
public:
    ShedConnection(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket, std::string text)
        : Connection(engine, loop, std::move(socket), {}), text_(std::move(text)) {}
    void Start() override { Send(std::move(text_)); }

private:
    Clock::time_point ReadDeadline() const override { return kNever; }
    void OnReadTimeout() override {}
    void OnBytes(std::string_view) override {}
    std::string FailureText() const override { return {}; }
    Outcome Busy() const override { return {}; }
    void OnWritten() override { Linger(); }
    std::string text_;
};

} // namespace cddb::server
