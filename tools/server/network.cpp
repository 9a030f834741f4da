// Each event loop runs on one thread and owns the connections it accepted,
// so a connection's handlers never run at the same time and need no locks.
// Every listening socket is watched by every loop. Command work goes to the
// pool and its reply comes back to the connection's loop.
#include "network.h"

#include "cddbp.h"
#include "commands.h"
#include "http_exchange.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace cddb::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr Clock::time_point kNever = Clock::time_point::max();

// Fixed threads and a bounded queue: when it is full the command is refused
// at once rather than left to wait without bound.
class CommandPool {
public:
    void Start(std::size_t threads, std::size_t maxQueued) {
        max_ = std::max<std::size_t>(maxQueued, 1);
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Run(); });
    }
    ~CommandPool() { Stop(); }

    bool TryPost(std::function<void()> job) {
        {
            std::lock_guard hold(lock_);
            if (stopped_ || threads_.empty() || queue_.size() >= max_) return false;
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

    // Joins the threads; what is still queued is dropped.
    void Stop() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard hold(lock_);
            stopped_ = true;
            dropped.swap(queue_);
        }
        wake_.notify_all();
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock hold(lock_);
                wake_.wait(hold, [this] { return stopped_ || !queue_.empty(); });
                if (stopped_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                job();
            } catch (...) {
                // A command that fails (out of memory) must not end the worker.
            }
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t max_ = 1;
    bool stopped_ = false;
};

// The address a connection counts against: IPv4 (also mapped into IPv6),
// or the /64 of an IPv6 address, since one host has a whole /64.
std::string AddressKey(const tcp::endpoint &peer) {
    asio::ip::address a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    const auto bytes = a.to_v6().to_bytes();
    return std::string(bytes.begin(), bytes.begin() + 8);
}

enum class Protocol { Http, Cddbp };

} // namespace

class Connection;

struct Loop {
    std::mutex lock; // live is also walked by Serve once the loops have stopped
    std::unordered_set<Connection *> live;
    asio::io_context context{1};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::unique_ptr<asio::steady_timer>> backoffs;
    asio::steady_timer sweep{context};
    std::thread thread;
};

class NetworkServer::Engine {
public:
    Engine(Database &db, const ServerLimits &limits) : db_(db), limits_(limits) {
        std::size_t threads = limits_.ioThreads;
        if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
        for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0 && host[0]) hostName_ = host;
    }

    ~Engine() {
        Stop();
        pool_.Stop();
        loops_.clear(); // before what the connections it destroys use
    }

    int Bind(const std::string &address, int port, Protocol protocol, std::string *reason) {
        error_code ec;
        const auto fail = [&] {
            if (reason) *reason = ec ? ec.message() : std::string("no address");
            return -1;
        };
        asio::ip::address ip = asio::ip::make_address(address, ec);
        if (ec) {
            tcp::resolver resolver(loops_[0]->context);
            const auto found = resolver.resolve(address, "", ec);
            if (ec || found.empty()) return fail();
            ip = found.begin()->endpoint().address();
        }
        auto first = std::make_unique<tcp::acceptor>(loops_[0]->context);
        const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
        first->open(endpoint.protocol(), ec);
        // Address reuse for quick restarts, but no port sharing: a second
        // server on a port in use must fail, not split the requests.
        if (!ec) first->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) first->bind(endpoint, ec);
        if (!ec) first->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) first->non_blocking(true, ec);
        if (ec) return fail();
        const int bound = first->local_endpoint(ec).port();
        if (ec) return fail();
        const int fd = first->native_handle();
        for (std::size_t i = 1; i < loops_.size(); ++i) {
            const int copy = ::dup(fd);
            if (copy < 0) return -1;
            auto acceptor = std::make_unique<tcp::acceptor>(loops_[i]->context);
            acceptor->assign(endpoint.protocol(), copy, ec);
            if (ec) {
                ::close(copy);
                return -1;
            }
            loops_[i]->acceptors.push_back(std::move(acceptor));
        }
        loops_[0]->acceptors.push_back(std::move(first));
        protocols_.push_back(protocol);
        return bound;
    }

    bool Serve() {
        if (stopping_.load()) return true;
        pool_.Start(limits_.workers, limits_.maxQueuedCommands);
        for (auto &loop : loops_) {
            for (std::size_t i = 0; i < loop->acceptors.size(); ++i) {
                loop->backoffs.push_back(std::make_unique<asio::steady_timer>(loop->context));
                Accept(*loop, i);
            }
            Sweep(*loop);
            loop->thread = std::thread([this, &loop = *loop] {
                auto busy = asio::make_work_guard(loop.context);
                loop.context.run();
            });
        }
        for (auto &loop : loops_) loop->thread.join();
        pool_.Stop();
        BreakOff();
        return true;
    }

    void Stop() {
        stopping_ = true;
        for (auto &loop : loops_) loop->context.stop();
    }

    std::size_t Open() const { return open_.load(); }
    Database &Db() { return db_; }
    const ServerLimits &Limits() const { return limits_; }
    CommandPool &Pool() { return pool_; }

    ServerStatus Status(Protocol protocol) const {
        ServerStatus s;
        s.currentUsers = open_.load();
        s.maxUsers = limits_.maxConnections;
        s.interface = protocol == Protocol::Cddbp ? Interface::Cddbp : Interface::Http;
        s.hostName = hostName_;
        return s;
    }
    const std::string &HostName() const { return hostName_; }

    void ReleaseShed() { --shedding_; }

    void Release(const std::string &key) {
        std::lock_guard hold(addressLock_);
        --open_;
        if (auto it = perAddress_.find(key); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    }

private:
    void Accept(Loop &loop, std::size_t index) {
        loop.acceptors[index]->async_accept(loop.context, [this, &loop, index](const error_code &ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || stopping_.load()) return;
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory || ec.value() == ENFILE) {
                // Out of descriptors: retrying at once would spin; the
                // connections waiting meanwhile stay in the backlog.
                asio::steady_timer &backoff = *loop.backoffs[index];
                backoff.expires_after(std::chrono::milliseconds(50));
                backoff.async_wait([this, &loop, index](const error_code &e) {
                    if (!e) Accept(loop, index);
                });
                return;
            }
            if (!ec) Admit(loop, std::move(socket), protocols_[index]);
            Accept(loop, index);
        });
    }

    void Admit(Loop &loop, tcp::socket socket, Protocol protocol);

    // One timer per loop walks its connections for passed deadlines: a
    // timer per connection would cost system calls on every request.
    void Sweep(Loop &loop);

    // The refusal a connection over a cap gets instead of service.
    std::string RefusalText(Protocol protocol) const {
        return protocol == Protocol::Http ? SerializeResponse(RefusalResponse(Refusal::Busy, limits_), 11)
                                          : CddbpBusyBanner(limits_.maxConnections, open_.load());
    }

    // Past a bound on refusals under way, a connection is refused without
    // being kept at all: the reply fits the socket buffer, and what the
    // client sent already is drained so that the close does not reset the
    // reply away.
    void ShedAtOnce(tcp::socket &socket, Protocol protocol) {
        error_code ec;
        socket.non_blocking(true, ec);
        socket.write_some(asio::buffer(RefusalText(protocol)), ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
        std::array<char, 4096> sink;
        for (int i = 0; i < 16 && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
        socket.close(ec);
    }

    // Serve's last step, with every loop and worker stopped.
    void BreakOff();

    Database &db_;
    const ServerLimits limits_;
    std::string hostName_ = "localhost";
    std::vector<Protocol> protocols_; // of each acceptor index
    CommandPool pool_;
    std::atomic<bool> stopping_{false};
    std::mutex addressLock_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> shedding_{0}; // refused, their refusal still going out
    std::unordered_map<std::string, std::size_t> perAddress_;
    std::vector<std::unique_ptr<Loop>> loops_;
};

// What both protocols share: the socket, one timer for every deadline, the
// write of a reply and the lingering close.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // An empty key: a shed connection, counted apart.
    Connection(NetworkServer::Engine &engine, Loop &loop, tcp::socket socket, std::string key)
        : engine_(engine), loop_(loop), socket_(std::move(socket)), key_(std::move(key)),
          accepted_(Clock::now()), lastRead_(accepted_) {
        std::lock_guard hold(loop_.lock);
        loop_.live.insert(this);
    }
    virtual ~Connection() {
        {
            std::lock_guard hold(loop_.lock);
            loop_.live.erase(this);
        }
        if (key_.empty()) engine_.ReleaseShed();
        else engine_.Release(key_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    virtual void Start() = 0;

    void Abort() {
        error_code ec;
        socket_.close(ec);
    }

    bool Due(Clock::time_point now) const { return now >= Deadline(); }

    void Expire() {
        if (phase_ == Phase::Reading) OnReadTimeout();
        else if (phase_ != Phase::Working && phase_ != Phase::Closed) Close();
    }

protected:
    enum class Phase { Reading, Working, Writing, Lingering, Closed };

    // When the reading phase ends, and what happens then.
    virtual Clock::time_point ReadDeadline() const = 0;
    virtual void OnReadTimeout() = 0;
    virtual void OnWritten() = 0;
    // The reply when a command fails inside the server.
    virtual std::string FailureText() const = 0;

    Clock::time_point Deadline() const {
        switch (phase_) {
        case Phase::Reading: return ReadDeadline();
        case Phase::Writing: return phaseStart_ + engine_.Limits().requestTimeout;
        case Phase::Lingering: return phaseStart_ + engine_.Limits().lingerTimeout;
        case Phase::Working:
        case Phase::Closed: break;
        }
        return kNever;
    }

    void Enter(Phase phase) {
        phase_ = phase;
        phaseStart_ = Clock::now();
    }

    // What arrived while reading; empty at the end of the stream.
    virtual void OnBytes(std::string_view bytes) = 0;

    void Read() {
        if (reading_) return;
        reading_ = true;
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const error_code &ec, std::size_t n) {
            self->reading_ = false;
            self->OnRead(ec, n);
        });
    }

    void Send(std::string bytes) {
        out_ = std::move(bytes);
        Enter(Phase::Writing);
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const error_code &ec, std::size_t) {
            if (self->phase_ == Phase::Closed) return;
            if (ec) return self->Close();
            self->OnWritten();
        });
    }

    // Ends our side and reads what the client still sends for a moment, so
    // that a reply sent before its request was read whole is not lost to a
    // reset.
    void Linger() {
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return Close();
        Enter(Phase::Lingering);
        Read();
    }

    void Close() {
        phase_ = Phase::Closed;
        error_code ec;
        socket_.close(ec);
    }

    struct Outcome {
        std::string bytes;
        bool last = false; // the connection ends once they are out
    };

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
    // False when the pool is full.
    template <class Work> bool Offload(Work work, bool readsDatabase) {
        if (!readsDatabase) {
            Outcome outcome = Run(work);
            last_ = outcome.last;
            Send(std::move(outcome.bytes));
            return true;
        }
        Enter(Phase::Working);
        const int fd = socket_.native_handle();
        return engine_.Pool().TryPost([self = shared_from_this(), fd, work = std::move(work)]() mutable {
            Outcome outcome = self->Run(work);
            std::size_t sent = 0;
            while (sent < outcome.bytes.size()) {
                const ssize_t n = ::send(fd, outcome.bytes.data() + sent, outcome.bytes.size() - sent,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno == EINTR) continue;
                else break;
            }
            asio::post(self->loop_.context, [self, outcome = std::move(outcome), sent]() mutable {
                if (self->phase_ == Phase::Closed) return;
                self->last_ = outcome.last;
                if (sent == outcome.bytes.size()) return self->OnWritten();
                self->Send(outcome.bytes.substr(sent));
            });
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
    void OnRead(const error_code &ec, std::size_t n) {
        switch (phase_) {
        case Phase::Reading:
            if (ec == asio::error::eof) return OnBytes(std::string_view());
            if (ec) return Close();
            lastRead_ = Clock::now();
            return OnBytes(std::string_view(buffer_.data(), n));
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

    bool reading_ = false;
    std::size_t drained_ = 0;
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
    void OnWritten() override { Linger(); }
    std::string text_;
};

class HttpConnection final : public Connection {
public:
    using Connection::Connection;

    void Start() override {
        Enter(Phase::Reading);
        Read();
    }

private:
    Clock::time_point ReadDeadline() const override {
        const ServerLimits &l = engine_.Limits();
        Clock::time_point at = std::min(accepted_ + l.requestTimeout, lastRead_ + l.idleTimeout);
        if (!reader_.HeadersComplete()) at = std::min(at, accepted_ + l.headerTimeout);
        return at;
    }

    void OnReadTimeout() override { Respond(RefusalResponse(Refusal::Timeout, engine_.Limits()), 11); }

    void OnWritten() override { Linger(); }

    std::string FailureText() const override {
        return SerializeResponse(HttpResponse{500, "Server error: the request could not be answered.\r\n", false, {}}, 11);
    }

    void OnBytes(std::string_view bytes) override {
        const auto status = bytes.empty() ? reader_.End() : reader_.Feed(bytes);
        switch (status) {
        case HttpRequestReader::Status::NeedMore: return Read();
        case HttpRequestReader::Status::Refused:
            return Respond(RefusalResponse(reader_.refusal(), engine_.Limits()), 11);
        case HttpRequestReader::Status::Complete: return Answer();
        }
    }

    void Answer() {
        const int version = reader_.Request().version;
        const bool queued = Offload([this, version] {
            const HttpResponse response =
                HandleHttpRequest(engine_.Db(), reader_.Request(), engine_.Status(Protocol::Http));
            return Outcome{SerializeResponse(response, version), true};
        }, HttpRequestReadsDatabase(reader_.Request()));
        if (!queued) Respond(RefusalResponse(Refusal::Busy, engine_.Limits()), version);
    }

    void Respond(const HttpResponse &response, int version) { Send(SerializeResponse(response, version)); }

    HttpRequestReader reader_{engine_.Limits()};
};

class CddbpConnection final : public Connection {
public:
    using Connection::Connection;

    void Start() override { Send(CddbpBanner(engine_.HostName(), std::time(nullptr))); }

private:
    Clock::time_point ReadDeadline() const override { return lastCommand_ + engine_.Limits().cddbpIdleTimeout; }

    void OnReadTimeout() override {
        last_ = true;
        Send(CddbpTimeoutLine());
    }

    std::string FailureText() const override { return "402 Server error.\r\n"; }

    void OnWritten() override {
        if (last_) return Linger();
        lastCommand_ = Clock::now();
        Enter(Phase::Reading);
        Next();
    }

    // One command at a time: the next line is not read before the reply
    // to this one is out, so neither side's buffer grows without bound.
    void Next() {
        std::string line;
        for (;;) {
            switch (reader_.Take(line)) {
            case CddbpLineReader::Next::None: return Read();
            case CddbpLineReader::Next::TooLong: return Send(CddbpTooLongLine(engine_.Limits().maxLineBytes));
            case CddbpLineReader::Next::Line: break;
            }
            if (!Words(line).empty()) break;
        }
        const bool readsDatabase = CommandReadsDatabase(Words(line));
        const bool queued = Offload([this, line = std::move(line)] {
            CddbpReply reply = RunCddbpLine(engine_.Db(), session_, line, engine_.Status(Protocol::Cddbp));
            return Outcome{std::move(reply.text), reply.close};
        }, readsDatabase);
        if (!queued) Send("402 Server busy, try again later.\r\n");
    }

    void OnBytes(std::string_view bytes) override {
        if (bytes.empty()) return Close();
        reader_.Feed(bytes);
        Next();
    }

    CddbpLineReader reader_{engine_.Limits().maxLineBytes};
    CddbpSession session_;
    Clock::time_point lastCommand_ = Clock::now();
};

void NetworkServer::Engine::Admit(Loop &loop, tcp::socket socket, Protocol protocol) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return; // gone already
    std::string key = AddressKey(peer);
    bool admitted = false;
    {
        std::lock_guard hold(addressLock_);
        std::size_t &count = perAddress_[key];
        if (open_.load() < limits_.maxConnections && count < limits_.maxPerAddress) {
            ++count;
            ++open_;
            admitted = true;
        } else if (count == 0) {
            perAddress_.erase(key);
        }
    }
    if (!admitted) {
        if (shedding_.fetch_add(1) >= std::max<std::size_t>(limits_.maxConnections / 4, 64)) {
            --shedding_;
            return ShedAtOnce(socket, protocol);
        }
        std::make_shared<ShedConnection>(*this, loop, std::move(socket), RefusalText(protocol))->Start();
        return;
    }
    std::shared_ptr<Connection> connection;
    if (protocol == Protocol::Http)
        connection = std::make_shared<HttpConnection>(*this, loop, std::move(socket), std::move(key));
    else
        connection = std::make_shared<CddbpConnection>(*this, loop, std::move(socket), std::move(key));
    connection->Start();
}

void NetworkServer::Engine::Sweep(Loop &loop) {
    const auto shortest = std::min({limits_.headerTimeout, limits_.idleTimeout, limits_.requestTimeout,
                                    limits_.cddbpIdleTimeout, limits_.lingerTimeout});
    const auto tick = std::clamp<std::chrono::milliseconds>(shortest / 10, std::chrono::milliseconds(5),
                                                            std::chrono::milliseconds(100));
    loop.sweep.expires_after(tick);
    loop.sweep.async_wait([this, &loop](const error_code &ec) {
        if (ec) return;
        const auto now = Clock::now();
        std::vector<std::shared_ptr<Connection>> due;
        {
            std::lock_guard hold(loop.lock);
            for (Connection *c : loop.live)
                if (c->Due(now))
                    if (auto held = c->weak_from_this().lock()) due.push_back(std::move(held));
        }
        for (const auto &c : due) c->Expire();
        Sweep(loop);
    });
}

void NetworkServer::Engine::BreakOff() {
    for (auto &loop : loops_) {
        std::lock_guard hold(loop->lock);
        for (Connection *c : loop->live) c->Abort();
        for (auto &a : loop->acceptors) {
            error_code ec;
            a->close(ec);
        }
    }
}

NetworkServer::NetworkServer(Database &db, ServerLimits limits) : engine_(std::make_unique<Engine>(db, limits)) {}
NetworkServer::~NetworkServer() = default;

int NetworkServer::BindHttp(const std::string &address, int port, std::string *reason) {
    return engine_->Bind(address, port, Protocol::Http, reason);
}
int NetworkServer::BindCddbp(const std::string &address, int port, std::string *reason) {
    return engine_->Bind(address, port, Protocol::Cddbp, reason);
}
bool NetworkServer::Serve() { return engine_->Serve(); }
void NetworkServer::Stop() { engine_->Stop(); }
std::size_t NetworkServer::OpenConnections() const { return engine_->Open(); }

} // namespace cddb::server
