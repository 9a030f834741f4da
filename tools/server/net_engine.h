// The engine of the network side: the event loops, the listening sockets,
// the admission of each connection against the caps and the shedding of
// those over them. Its connections see it through this header.
#pragma once

#include "command_pool.h"
#include "inexact_lane.h"
#include "commands.h"
#include "deadline_heap.h"
#include "network.h"
#include "operations.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace cddb::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

enum class Protocol { Http, Cddbp };

class Connection;

// One thread's share of the server. Its connections are made, run and
// destroyed on its thread alone (and, once it has stopped, by Serve and
// the engine's destructor).
struct Loop {
    // Before the context: connections its handlers hold leave both as the
    // context is destroyed. The connections open here, linked through
    // themselves: they change on this thread alone and take no lock.
    Connection *live = nullptr;
    // Connections open here or on their way here: the accepting loop hands
    // a new one to the loop with the fewest.
    std::atomic<std::size_t> load{0};
    // For admission on another loop, which looks through idle for the
    // idlest connection when the server is full.
    std::mutex idleLock;
    // Those waiting for their client with nothing under way, by since when:
    // the idlest is found at once however many there are.
    std::set<std::pair<int64_t, Connection *>> idle;
    DeadlineHeap deadlines;
    asio::io_context context{1};
    asio::steady_timer tick{context};
    Clock::time_point armed = Clock::time_point::max(); // when tick fires
    std::thread thread;

    // Sets or moves a connection's deadline (never: none).
    void Schedule(DeadlineHeap::Item &item, Clock::time_point at);
    void Unschedule(DeadlineHeap::Item &item);

private:
    void Arm();
    void OnTick();
};

class NetworkServer::Engine {
public:
    Engine(Database &db, const ServerLimits &limits, Operations *ops);
    ~Engine();

    int Bind(const std::string &address, int port, Protocol protocol, std::string *reason);
    int Adopt(int fd, Protocol protocol, std::string *reason);
    bool Serve();
    void Stop();
    bool Drain(std::chrono::milliseconds timeout);
    bool Draining() const { return draining_.load(std::memory_order_relaxed); }

    Operations &Ops() { return *ops_; }
    // One answered request or command, for the counters and the access log.
    struct Answered {
        Protocol protocol = Protocol::Http;
        std::string_view verb;
        int status = 0; // HTTP
        int code = 0;   // CDDB
        std::size_t bytes = 0;
        Clock::duration took{};
    };
    // fill: sets the request fields of the access log's entry, called only
    // when the log is on.
    template <class Fill> void Observe(const tcp::endpoint &peer, const Answered &a, Fill &&fill) {
        ops_->metrics.CountRequest(a.protocol == Protocol::Cddbp ? MetricProtocol::Cddbp : MetricProtocol::Http, a.verb,
                                   a.code ? a.code : a.status,
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(a.took));
        if (ops_->accessLog.IsOpen()) {
            AccessEntry e = Entry(peer, a);
            fill(e);
            ops_->accessLog.Write(std::move(e));
        }
    }
    void CountRefusal(RefusalCause cause) { ops_->metrics.CountRefusal(cause); }
    // A submission's verdict, counted and logged with its reason.
    void NoteSubmission(const tcp::endpoint &peer, int status, std::string_view reply);

    std::size_t Open() const { return open_.load(); }
    Database &Db() { return db_; }
    const ServerLimits &Limits() const { return limits_; }
    // Searches have a pool of their own (see Serve).
    CommandPool &Pool(bool search = false) { return search ? searchPool_ : pool_; }
    InexactLane &Inexact() { return inexact_; }
    // The connections served at once: the configured cap, or fewer when the
    // descriptor limit leaves room for fewer.
    std::size_t Cap() const { return cap_; }
    // With the peer, what it may submit is said too.
    ServerStatus Status(Protocol protocol, const tcp::endpoint *peer = nullptr) const;
    const std::string &HostName() const { return hostName_; }

    void ReleaseShed() {
        --shedding_;
        WakeDrain();
    }
    void Release(const std::string &key);

private:
    void WakeDrain();
    static AccessEntry Entry(const tcp::endpoint &peer, const Answered &a);
    int Listen(std::unique_ptr<tcp::acceptor> acceptor, Protocol protocol, std::string *reason);
    // The first loop alone watches the listening sockets and accepts.
    void Accept(std::size_t index);
    void TakeConnections(std::size_t index);
    struct Listener;
    // A new connection's descriptor, non-blocking, and its peer; -errno when none.
    int AcceptOne(Listener &l, tcp::endpoint &peer);
    // The loop with the fewest connections serves the new one; the
    // accepting loop itself when none has fewer.
    void Hand(int fd, const tcp::endpoint &peer, Protocol protocol);
    void Admit(Loop &loop, int fd, const tcp::endpoint &peer, Protocol protocol);
    void Admit(Loop &loop, tcp::socket socket, const tcp::endpoint &peer, Protocol protocol);
    // The refusal a connection over a cap gets instead of service.
    std::string RefusalText(Protocol protocol, RefusalCause cause) const;
    void ShedAtOnce(tcp::socket &socket, Protocol protocol, RefusalCause cause);
    // Sets cap_ and shedMax_ from the descriptor limit, raised first as far
    // as the hard limit allows.
    void FitDescriptors();
    // Out of descriptors all the same: the spare one is given up to accept
    // a waiting connection and refuse it at once, then taken again.
    void RefuseWithSpare(std::size_t index);
    // Full: closes the session idle longest past the grace; without one,
    // the idlest of an address that holds many connections, more than
    // key's (a fair share per address under pressure: idle clients that
    // reconnect at once would otherwise keep every session younger than the
    // grace). False when there is none.
    bool EvictIdlest(const std::string &key);
    // Serve's last step, with every loop and worker stopped.
    void BreakOff();

    Database &db_;
    const ServerLimits limits_;
    Operations ownOps_;
    Operations *ops_;
    std::atomic<bool> draining_{false};
    std::mutex drainLock_;
    std::condition_variable drained_;
    std::string hostName_ = "localhost";
    CommandPool pool_;
    CommandPool searchPool_;
    InexactLane inexact_;
    std::size_t cap_ = 0, shedMax_ = 64;
    std::mutex spareLock_;
    int spare_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex addressLock_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> shedding_{0}; // refused, their refusal still going out
    std::unordered_map<std::string, std::size_t> perAddress_;
    std::vector<std::unique_ptr<Loop>> loops_;
    // On the first loop: its context holds their sockets and timers.
    struct Listener {
        std::unique_ptr<tcp::acceptor> acceptor;
        Protocol protocol;
        std::unique_ptr<asio::steady_timer> backoff; // out of descriptors: a pause
    };
    std::vector<Listener> listeners_;
};

} // namespace cddb::server
