// Each event loop runs on one thread and owns the connections it accepted,
// so a connection's handlers never run at the same time and need no locks.
// Every listening socket is watched by every loop. Command work goes to the
// pool and its reply comes back to the connection's loop.
#include "net_engine.h"

#include "cddbp.h"
#include "cddbp_session.h"
#include "connection.h"
#include "http_exchange.h"
#include "http_session.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unistd.h>

namespace cddb::server {

namespace {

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

} // namespace

NetworkServer::Engine::Engine(Database &db, const ServerLimits &limits) : db_(db), limits_(limits) {
    std::size_t threads = limits_.ioThreads;
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) hostName_ = host;
}

NetworkServer::Engine::~Engine() {
    Stop();
    pool_.Stop();
    loops_.clear(); // before what the connections it destroys use
}

int NetworkServer::Engine::Bind(const std::string &address, int port, Protocol protocol, std::string *reason) {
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

bool NetworkServer::Engine::Serve() {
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

void NetworkServer::Engine::Stop() {
    stopping_ = true;
    for (auto &loop : loops_) loop->context.stop();
}

ServerStatus NetworkServer::Engine::Status(Protocol protocol) const {
    ServerStatus s;
    s.currentUsers = open_.load();
    s.maxUsers = limits_.maxConnections;
    s.interface = protocol == Protocol::Cddbp ? Interface::Cddbp : Interface::Http;
    s.hostName = hostName_;
    return s;
}

void NetworkServer::Engine::Release(const std::string &key) {
    std::lock_guard hold(addressLock_);
    --open_;
    if (auto it = perAddress_.find(key); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

void NetworkServer::Engine::Accept(Loop &loop, std::size_t index) {
    loop.acceptors[index]->async_accept(loop.context, [this, &loop, index](const error_code &ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopping_.load()) return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec.value() == ENFILE) {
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

std::string NetworkServer::Engine::RefusalText(Protocol protocol) const {
    return protocol == Protocol::Http ? SerializeResponse(RefusalResponse(Refusal::Busy, limits_), kHttp11)
                                      : CddbpBusyBanner(limits_.maxConnections, open_.load());
}

// Past a bound on refusals under way, a connection is refused without
// being kept at all: the reply fits the socket buffer, and what the
// client sent already is drained so that the close does not reset the
// reply away.
void NetworkServer::Engine::ShedAtOnce(tcp::socket &socket, Protocol protocol) {
    error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(RefusalText(protocol)), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    for (int i = 0; i < 16 && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
    socket.close(ec);
}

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
    std::shared_ptr<Connection> connection = protocol == Protocol::Http
                                                 ? MakeHttpSession(*this, loop, std::move(socket), std::move(key))
                                                 : MakeCddbpSession(*this, loop, std::move(socket), std::move(key));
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
