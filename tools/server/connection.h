// What both protocols share: the socket, its place among the loop's
// deadlines, the write of a reply and the lingering close. A connection
// lives on its loop's thread: the pool hands its outcome back there.
#pragma once

#include "net_engine.h"

#include <boost/asio/post.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cddb::server {

inline constexpr Clock::time_point kNever = Clock::time_point::max();

class Connection : public std::enable_shared_from_this<Connection>, public DeadlineHeap::Item {
public:
    // An empty key: a shed connection, counted apart.
    Connection(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket, const tcp::endpoint &peer,
               std::string key);
    virtual ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    virtual void Start() = 0;

    void Abort();
    // The loop's timer found its deadline passed.
    void Expire(Clock::time_point now);

    // The server is full: the connection, idle in loop.idle, is taken out
    // of it (loop.idleLock held) and closed on its own loop unless its
    // client sends something first. False when it is ending already.
    bool Evict();
    // The address it counts against.
    const std::string &Key() const { return key_; }
    // The server is stopping: a connection with nothing under way ends now.
    virtual void OnDrain() {}
    // The next in its loop's list of those open.
    Connection *NextLive() const { return nextLive_; }

protected:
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
    // After anything that moves the deadline.
    void Reschedule() { loop_.Schedule(*this, Deadline()); }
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
    template <class Work> Outcome Run(Work &work, bool *wouldWait) const {
        try {
            return work(wouldWait);
        } catch (...) {
            return Outcome{FailureText(), true};
        }
    }

    // Answers here what needs no disk: work that reads no database, and
    // work that finds what it reads in memory (work(wouldWait) says when it
    // does not, and then has changed nothing; a query without an exact
    // match says so too). The rest runs on the pool, and its outcome comes
    // back to this loop to be sent. A query that needsInexact() finds
    // without an exact match goes to the lane of inexact queries instead,
    // so that it holds up neither this loop nor the cheap commands; without
    // room there its answer is Busy(). False when the pool is full.
    // Searches have a pool of their own.
    template <class Work>
    bool Dispatch(Work work, bool readsDatabase, bool search = false, std::function<bool()> needsInexact = {}) {
        bool wouldWait = false;
        Outcome here = Run(work, readsDatabase ? &wouldWait : nullptr);
        if (!wouldWait) {
            Deliver(std::move(here));
            return true;
        }
        Enter(Phase::Working);
        // With the index in memory the exact lookup that tells is a few
        // pages, fine here.
        const bool decided = needsInexact && engine_.Db().IndexInMemory();
        if (decided) {
            bool toLane = false;
            try {
                toLane = needsInexact();
            } catch (...) {
            }
            if (toLane) return ToInexactLane(std::move(work));
        }
        return engine_.Pool(search).TryPost([self = shared_from_this(), work = std::move(work),
                                             needsInexact = std::move(needsInexact), decided]() mutable {
            bool toLane = false;
            if (!decided && needsInexact) {
                try {
                    toLane = needsInexact();
                } catch (...) {
                }
            }
            if (toLane) {
                if (!self->ToInexactLane(std::move(work))) {
                    self->engine_.CountRefusal(RefusalCause::Busy);
                    self->HandBack(std::move(self), self->Busy());
                }
                return;
            }
            Outcome outcome = self->Run(work, nullptr);
            self->HandBack(std::move(self), std::move(outcome));
        });
    }

    // From any thread: the outcome goes to this connection's loop to be
    // sent, and the reference with it, so that the connection ends on its
    // loop, never on a pool thread.
    void HandBack(std::shared_ptr<Connection> self, Outcome outcome) {
        Loop &loop = loop_;
        asio::post(loop.context, [self = std::move(self), outcome = std::move(outcome)]() mutable {
            if (self->phase_ != Phase::Closed) self->Deliver(std::move(outcome));
        });
    }

    template <class Work> bool ToInexactLane(Work work) {
        return engine_.Inexact().TryPost(key_, [self = shared_from_this(), work = std::move(work)]() mutable {
            Outcome outcome = self->Run(work, nullptr);
            self->HandBack(std::move(self), std::move(outcome));
        });
    }

    void Deliver(Outcome outcome) {
        last_ = outcome.last;
        Send(std::move(outcome.bytes));
    }

    NetworkServer::Engine &engine_;
    Loop &loop_;
    tcp::socket socket_;
    const tcp::endpoint peer_; // from the accept: no thread asks the socket
    const std::string key_;
    const Clock::time_point accepted_;
    Clock::time_point lastRead_;
    Clock::time_point phaseStart_;
    Phase phase_ = Phase::Reading;
    bool last_ = false; // the reply under way is the last one
    std::array<char, 2048> buffer_;
    std::string out_;

private:
    void OnRead(const error_code &ec, std::size_t n);

    bool reading_ = false;
    std::size_t drained_ = 0;
    Connection *prevLive_ = nullptr, *nextLive_ = nullptr; // on this loop alone
    // Under loop_.idleLock: since when it is in loop_.idle (kNotIdle: it is not),
    // and whether an eviction is under way.
    static constexpr int64_t kNotIdle = INT64_MAX;
    // Atomic: its own loop looks without the lock whether there is anything to do.
    std::atomic<int64_t> idleSince_{kNotIdle};
    bool evicting_ = false;
};

// Sends the refusal of a connection over a cap and closes, lingering so
// that a request arriving meanwhile does not reset the refusal away.
class ShedConnection final : public Connection {
public:
    ShedConnection(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket, const tcp::endpoint &peer,
                   std::string text)
        : Connection(engine, loop, std::move(socket), peer, {}), text_(std::move(text)) {}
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
