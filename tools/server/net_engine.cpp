// Each event loop runs on one thread and owns the connections it serves,
// so a connection's handlers never run at the same time and need no locks.
// The first loop alone watches the listening sockets: no loop wakes for a
// connection another takes, and each new one goes to the loop serving the
// fewest, that one itself when it is as free as any (at one client at a
// time every request stays on one warm thread). Command work that may wait
// for the disk goes to the pool, and its outcome comes back to the
// connection's loop, which alone writes to the socket.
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
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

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

// The address as the access rules read it.
IpBytes PeerBytes(const tcp::endpoint &peer) {
    const asio::ip::address a = peer.address();
    if (a.is_v4()) return Ipv4Bytes(a.to_v4().to_bytes());
    IpBytes out;
    const auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// Deadlines may be served this late, so that the loop's timer is not set
// again for every small change of the earliest one.
constexpr auto kTickSlack = std::chrono::milliseconds(5);

// A descriptor on its way to another loop: closed if it never gets there.
class HeldDescriptor {
public:
    explicit HeldDescriptor(int fd) : fd_(fd) {}
    HeldDescriptor(HeldDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldDescriptor &operator=(HeldDescriptor &&) = delete;
    ~HeldDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// More than this many connections in one go and the accepting loop's own
// connections wait too long.
constexpr int kAcceptBatch = 32;

// Descriptors open now: the database's, the index's, the logs', the loops'
// and the listening sockets'.
std::size_t DescriptorsInUse() {
    DIR *d = ::opendir("/proc/self/fd");
    if (!d) return 64;
    std::size_t n = 0;
    while (::readdir(d)) ++n;
    ::closedir(d);
    return n > 3 ? n - 3 : n; // ".", ".." and the listing's own
}

} // namespace

void Loop::Schedule(DeadlineHeap::Item &item, Clock::time_point at) {
    if (at == Clock::time_point::max()) return Unschedule(item);
    deadlines.Set(item, at);
    Arm();
}

void Loop::Unschedule(DeadlineHeap::Item &item) { deadlines.Remove(item); }

void Loop::Arm() {
    if (deadlines.Empty()) return;
    const Clock::time_point at = deadlines.Top().at;
    // Set already for then, or a little later: firing a little late is fine.
    if (armed != Clock::time_point::max() && at + kTickSlack >= armed) return;
    armed = at + kTickSlack;
    tick.expires_at(armed);
    tick.async_wait([this](const error_code &ec) {
        if (ec) return; // set again, or stopping
        armed = Clock::time_point::max();
        OnTick();
    });
}

void Loop::OnTick() {
    const Clock::time_point now = Clock::now();
    // Each due connection once: what it does may give it a new deadline.
    for (std::size_t n = deadlines.Size(); n > 0 && !deadlines.Empty() && deadlines.Top().at <= now; --n) {
        auto *c = static_cast<Connection *>(&deadlines.Top());
        deadlines.Remove(*c);
        if (auto held = c->weak_from_this().lock()) held->Expire(now);
    }
    Arm();
}

void NetworkServer::Engine::FitDescriptors() {
    // Beyond what is open now: a record read or store per worker (its
    // folder, its file, a temporary one), a folder pass (every category
    // folder and a file per core), a new index and its check, and the one
    // spare descriptor kept for refusing when they run out all the same.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t reserve = DescriptorsInUse() + 3 * (limits_.workers + limits_.inexactWorkers) + kCategoryCount +
                                cores + 16;
    std::size_t wanted = limits_.maxConnections + std::max<std::size_t>(limits_.maxConnections / 8, 64) + reserve;
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < wanted) {
        // As servers do: the soft limit is raised to what is needed, within
        // the hard one.
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(r.rlim_max, wanted);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    const std::size_t limit = r.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(r.rlim_cur);
    const std::size_t budget = limit > reserve ? limit - reserve : 1;
    // Refusals under way hold a descriptor each for a moment.
    shedMax_ = std::clamp<std::size_t>(budget / 8, 1, std::max<std::size_t>(limits_.maxConnections / 4, 64));
    cap_ = std::max<std::size_t>(1, std::min(limits_.maxConnections, budget > shedMax_ ? budget - shedMax_ : 1));
    if (cap_ < limits_.maxConnections)
        LogEvent(LogLevel::Warning, "descriptor limit " + std::to_string(limit) + ": at most " + std::to_string(cap_) +
                                        " connections at once, not " + std::to_string(limits_.maxConnections));
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

NetworkServer::Engine::Engine(Database &db, const ServerLimits &limits, Operations *ops)
    : db_(db), limits_(limits), ops_(ops ? ops : &ownOps_) {
    std::size_t threads = limits_.ioThreads;
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) hostName_ = host;
}

NetworkServer::Engine::~Engine() {
    Stop();
    pool_.Stop();
    inexact_.Stop();
    searchPool_.Stop();
    listeners_.clear(); // before the context they belong to
    loops_.clear();     // before what the connections it destroys use
    if (spare_ >= 0) ::close(spare_);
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
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto acceptor = std::make_unique<tcp::acceptor>(loops_[0]->context);
    acceptor->open(endpoint.protocol(), ec);
    // Address reuse for quick restarts; no port sharing, so a second server
    // on a port in use fails rather than split the requests.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail();
    return Listen(std::move(acceptor), protocol, reason);
}

int NetworkServer::Engine::Adopt(int fd, Protocol protocol, std::string *reason) {
    error_code ec;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
        if (reason) *reason = "not a TCP socket";
        return -1;
    }
    auto acceptor = std::make_unique<tcp::acceptor>(loops_[0]->context);
    acceptor->assign(address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) {
        if (reason) *reason = ec.message();
        return -1;
    }
    return Listen(std::move(acceptor), protocol, reason);
}

int NetworkServer::Engine::Listen(std::unique_ptr<tcp::acceptor> acceptor, Protocol protocol, std::string *reason) {
    error_code ec;
    // Accepts are ours, until the queue is empty (the drain's too).
    acceptor->non_blocking(true, ec);
    const tcp::endpoint endpoint = ec ? tcp::endpoint() : acceptor->local_endpoint(ec);
    if (ec) {
        if (reason) *reason = ec.message();
        return -1;
    }
    listeners_.push_back(
        Listener{std::move(acceptor), protocol, std::make_unique<asio::steady_timer>(loops_[0]->context)});
    return endpoint.port();
}

bool NetworkServer::Engine::Serve() {
    if (stopping_.load()) return true;
    FitDescriptors();
    pool_.Start(limits_.workers, limits_.maxQueuedCommands);
    inexact_.Start(limits_.inexactWorkers, limits_.maxQueuedInexact);
    // Fewer threads, at a lower priority: a CDDB query never waits behind
    // searches for a worker or for a core.
    searchPool_.Start(std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u), limits_.maxQueuedCommands,
                      [] { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); });
    for (std::size_t i = 0; i < listeners_.size(); ++i) Accept(i);
    for (auto &loop : loops_) {
        loop->thread = std::thread([this, &loop = *loop] {
            auto busy = asio::make_work_guard(loop.context);
            loop.context.run();
        });
    }
    for (auto &loop : loops_) loop->thread.join();
    pool_.Stop();
    inexact_.Stop();
    searchPool_.Stop();
    BreakOff();
    return true;
}

void NetworkServer::Engine::Stop() {
    stopping_ = true;
    for (auto &loop : loops_) loop->context.stop();
}

bool NetworkServer::Engine::Drain(std::chrono::milliseconds timeout) {
    draining_ = true;
    // The first loop closes the listening sockets: they are its own.
    asio::post(loops_[0]->context, [this] {
        // Clients the kernel has accepted for us are served, not reset.
        for (Listener &l : listeners_) {
            tcp::endpoint peer;
            for (int n = 0, fd; n < 4096 && (fd = AcceptOne(l, peer)) >= 0; ++n) Hand(fd, peer, l.protocol);
            error_code ec;
            l.acceptor->close(ec);
        }
    });
    // A connection still on its way to its loop is told on arrival.
    for (auto &loop : loops_)
        asio::post(loop->context, [l = loop.get()] {
            std::vector<std::shared_ptr<Connection>> open;
            for (Connection *c = l->live; c; c = c->NextLive())
                if (auto held = c->weak_from_this().lock()) open.push_back(std::move(held));
            for (const auto &c : open) c->OnDrain();
        });
    bool done;
    {
        std::unique_lock hold(drainLock_);
        done = drained_.wait_for(hold, timeout, [this] { return open_.load() == 0 && shedding_.load() == 0; });
    }
    Stop();
    return done;
}

namespace {

std::string PeerText(const tcp::endpoint &peer) {
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

} // namespace

void NetworkServer::Engine::NoteSubmission(const tcp::endpoint &peer, int status, std::string_view reply) {
    const int code = LeadingReplyCode(reply);
    const std::string_view first = reply.substr(0, std::min(reply.find_first_of("\r\n"), std::size_t{200}));
    SubmissionOutcome outcome = SubmissionOutcome::Refused;
    if (status == 200 && code == 200)
        outcome = limits_.access.submissions == SubmissionPolicy::Spool ? SubmissionOutcome::Spooled
                                                                       : SubmissionOutcome::Accepted;
    else if (status >= 500 || code == 500 || code == 402) outcome = SubmissionOutcome::Failed;
    ops_->metrics.CountSubmission(outcome);
    if (code == 401 && limits_.access.submissions != SubmissionPolicy::Off &&
        !limits_.access.post.Allows(PeerBytes(peer))) {
        ops_->metrics.CountRefusal(RefusalCause::Denied);
        ops_->refusalLog.Log(LogLevel::Notice, AddressKey(peer),
                             "refused a submission from " + PeerText(peer) + ": denied by the access rules");
        return;
    }
    const std::string text = "submission from " + PeerText(peer) +
                             (outcome == SubmissionOutcome::Accepted  ? " accepted: "
                              : outcome == SubmissionOutcome::Spooled ? " spooled for review: "
                                                                      : " refused: ") +
                             std::string(first);
    LogEvent(outcome == SubmissionOutcome::Failed ? LogLevel::Warning : LogLevel::Info, text);
}

AccessEntry NetworkServer::Engine::Entry(const tcp::endpoint &peer, const Answered &a) {
    AccessEntry e;
    e.when = std::chrono::system_clock::now();
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), e.address.begin());
        e.family = AccessEntry::Family::V4;
    } else {
        e.address = address.to_v6().to_bytes();
        e.family = AccessEntry::Family::V6;
    }
    e.cddbp = a.protocol == Protocol::Cddbp;
    e.status = a.status;
    e.code = a.code;
    e.bytes = a.bytes;
    e.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(a.took);
    return e;
}

ServerStatus NetworkServer::Engine::Status(Protocol protocol, const tcp::endpoint *peer) const {
    ServerStatus s;
    s.access = &limits_.access;
    // The post rules are read only by a submission.
    if (peer) s.peer = PeerBytes(*peer);
    s.currentUsers = open_.load();
    s.maxUsers = cap_ ? cap_ : limits_.maxConnections;
    s.interface = protocol == Protocol::Cddbp ? Interface::Cddbp : Interface::Http;
    s.hostName = hostName_;
    s.operations = ops_;
    return s;
}

void NetworkServer::Engine::Release(const std::string &key) {
    {
        std::lock_guard hold(addressLock_);
        --open_;
        if (auto it = perAddress_.find(key); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    }
    ops_->metrics.ConnectionClosed();
    WakeDrain();
}

void NetworkServer::Engine::WakeDrain() {
    if (!draining_.load()) return;
    std::lock_guard hold(drainLock_);
    drained_.notify_all();
}

void NetworkServer::Engine::Accept(std::size_t index) {
    listeners_[index].acceptor->async_wait(tcp::acceptor::wait_read, [this, index](const error_code &ec) {
        if (ec == asio::error::operation_aborted || stopping_.load()) return;
        TakeConnections(index);
    });
}

int NetworkServer::Engine::AcceptOne(Listener &l, tcp::endpoint &peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(l.acceptor->native_handle(), reinterpret_cast<sockaddr *>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -errno;
    // The peer's address comes with the accept, saving a call for it.
    std::memcpy(peer.data(), &address, std::min<std::size_t>(length, peer.capacity()));
    peer.resize(std::min<std::size_t>(length, peer.capacity()));
    return fd;
}

void NetworkServer::Engine::TakeConnections(std::size_t index) {
    Listener &l = listeners_[index];
    tcp::endpoint peer;
    for (int n = 0; n < kAcceptBatch; ++n) {
        const int fd = AcceptOne(l, peer);
        if (fd < 0) {
            const int e = -fd;
            // Readiness is edge-triggered: it is waited for again only
            // once the queue is empty.
            if (e == EAGAIN || e == EWOULDBLOCK) return Accept(index);
            // That connection is gone already; the next one may be fine.
            if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
            if (e == EBADF || e == EINVAL || e == ENOTSOCK) return; // closed by the drain
            if (e == EMFILE || e == ENFILE) RefuseWithSpare(index);
            // Out of descriptors or memory: retrying at once would spin; the
            // connections waiting meanwhile stay in the backlog.
            l.backoff->expires_after(std::chrono::milliseconds(50));
            l.backoff->async_wait([this, index](const error_code &ec) {
                if (!ec && !stopping_.load()) TakeConnections(index);
            });
            return;
        }
        Hand(fd, peer, l.protocol);
    }
    // More may be waiting: they come after what this loop has to do.
    asio::post(loops_[0]->context, [this, index] {
        if (!stopping_.load()) TakeConnections(index);
    });
}

void NetworkServer::Engine::Hand(int fd, const tcp::endpoint &peer, Protocol protocol) {
    Loop *target = loops_[0].get();
    std::size_t least = target->load.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < loops_.size() && least > 0; ++i)
        if (const std::size_t load = loops_[i]->load.load(std::memory_order_relaxed); load < least) {
            least = load;
            target = loops_[i].get();
        }
    if (target == loops_[0].get()) return Admit(*target, fd, peer, protocol);
    // Counted at once, so that a burst is spread rather than sent to the
    // loop that was freest when it began.
    target->load.fetch_add(1, std::memory_order_relaxed);
    asio::post(target->context, [this, target, held = HeldDescriptor(fd), peer, protocol]() mutable {
        target->load.fetch_sub(1, std::memory_order_relaxed);
        Admit(*target, held.Release(), peer, protocol);
    });
}

void NetworkServer::Engine::Admit(Loop &loop, int fd, const tcp::endpoint &peer, Protocol protocol) {
    tcp::socket socket(loop.context);
    error_code ec;
    socket.assign(peer.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    Admit(loop, std::move(socket), peer, protocol);
}

std::string NetworkServer::Engine::RefusalText(Protocol protocol, RefusalCause cause) const {
    if (cause == RefusalCause::Denied)
        return protocol == Protocol::Http
                   ? SerializeResponse(HttpResponse{403, "Forbidden: this server does not serve your address.\r\n",
                                                    false, {}},
                                       kHttp11)
                   : CddbpDeniedBanner();
    if (protocol == Protocol::Http) return SerializeResponse(RefusalResponse(Refusal::Busy, limits_), kHttp11);
    // A client over the per-address cap is told that cap, not the server's.
    return cause == RefusalCause::PerAddress ? CddbpPerAddressBanner(limits_.maxPerAddress)
                                             : CddbpBusyBanner(cap_, open_.load());
}


void NetworkServer::Engine::RefuseWithSpare(std::size_t index) {
    std::lock_guard hold(spareLock_);
    if (spare_ < 0) return;
    ::close(spare_);
    tcp::endpoint peer;
    if (const int fd = AcceptOne(listeners_[index], peer); fd >= 0) {
        tcp::socket socket(loops_[0]->context);
        error_code ec;
        socket.assign(peer.protocol(), fd, ec);
        if (ec) ::close(fd);
        ops_->metrics.CountRefusal(RefusalCause::Connections);
        if (!ec) ShedAtOnce(socket, listeners_[index].protocol, RefusalCause::Connections);
    }
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool NetworkServer::Engine::EvictIdlest(const std::string &key) {
    const int64_t latest =
        (Clock::now() - std::chrono::duration_cast<Clock::duration>(limits_.idleGrace)).time_since_epoch().count();
    std::size_t mine = 0;
    {
        std::lock_guard hold(addressLock_);
        if (auto it = perAddress_.find(key); it != perAddress_.end()) mine = it->second;
    }
    // A loop's candidate: its idlest past the grace, else its idlest among
    // the first few of an address that holds many connections (a sixty-
    // fourth of the cap, at least 8) and more than key's.
    constexpr std::size_t kLook = 64;
    const std::size_t heavy = std::max<std::size_t>({cap_ / 64, 8, mine + 2});
    const auto candidate = [&](Loop &loop, bool pastGrace) -> std::pair<int64_t, Connection *> {
        if (loop.idle.empty()) return {INT64_MAX, nullptr};
        if (pastGrace) return *loop.idle.begin() <= std::pair<int64_t, Connection *>{latest, nullptr}
                                  ? *loop.idle.begin()
                                  : std::pair<int64_t, Connection *>{INT64_MAX, nullptr};
        std::lock_guard counts(addressLock_);
        std::size_t looked = 0;
        for (const auto &entry : loop.idle) {
            if (++looked > kLook) break;
            const auto it = perAddress_.find(entry.second->Key());
            if (it != perAddress_.end() && it->second >= heavy) return entry;
        }
        return {INT64_MAX, nullptr};
    };
    for (const bool pastGrace : {true, false})
        for (int attempt = 0; attempt < 4; ++attempt) {
            Loop *from = nullptr;
            std::pair<int64_t, Connection *> best{INT64_MAX, nullptr};
            for (auto &loop : loops_) {
                std::lock_guard hold(loop->idleLock);
                if (const auto c = candidate(*loop, pastGrace); c.second && c < best) {
                    best = c;
                    from = loop.get();
                }
            }
            if (!from) break;
            // No reference is kept here: a connection ends on its own loop.
            std::lock_guard hold(from->idleLock);
            if (!from->idle.count(best)) continue; // busy again, or taken
            if (best.second->Evict()) return true;
        }
    return false;
}

// Past a bound on refusals under way, a connection is refused without
// being kept at all: the reply fits the socket buffer, and what the
// client sent already is drained so that the close does not reset the
// reply away.
void NetworkServer::Engine::ShedAtOnce(tcp::socket &socket, Protocol protocol, RefusalCause cause) {
    error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(RefusalText(protocol, cause)), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    for (int i = 0; i < 16 && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
    socket.close(ec);
}

void NetworkServer::Engine::Admit(Loop &loop, tcp::socket socket, const tcp::endpoint &peer, Protocol protocol) {
    std::string key = AddressKey(peer);
    const auto refuse = [&](RefusalCause cause) {
        if (shedding_.fetch_add(1) >= shedMax_) {
            --shedding_;
            return ShedAtOnce(socket, protocol, cause);
        }
        std::make_shared<ShedConnection>(*this, loop, std::move(socket), peer, RefusalText(protocol, cause))->Start();
    };
    // The access rules come before any cap: a denied address takes no slot.
    if (!limits_.access.connect.Allows(PeerBytes(peer))) {
        ops_->metrics.CountRefusal(RefusalCause::Denied);
        ops_->refusalLog.Log(LogLevel::Notice, key, "refused " + peer.address().to_string() + ": denied by the access rules");
        return refuse(RefusalCause::Denied);
    }
    bool admitted = false;
    RefusalCause cause = RefusalCause::Connections;
    // Full, but a session idles past the grace, or one of an address that
    // holds more than this one's: it makes room, as nginx and HAProxy close
    // idle connections under pressure. Its close is
    // under way on its own loop; the slack of the refusals covers it.
    const auto room = [&] { return open_.load() < cap_; };
    const auto fits = [&] {
        std::lock_guard hold(addressLock_);
        const auto it = perAddress_.find(key);
        return it == perAddress_.end() || it->second < limits_.maxPerAddress;
    };
    const bool evicted = !room() && open_.load() < cap_ + shedMax_ / 2 && fits() && EvictIdlest(key);
    {
        std::lock_guard hold(addressLock_);
        std::size_t &count = perAddress_[key];
        if ((room() || evicted) && count < limits_.maxPerAddress) {
            ++count;
            ++open_;
            admitted = true;
        } else {
            if (count >= limits_.maxPerAddress) cause = RefusalCause::PerAddress;
            if (count == 0) perAddress_.erase(key);
        }
    }
    if (admitted) ops_->metrics.ConnectionOpened();
    if (!admitted) {
        ops_->metrics.CountRefusal(cause);
        ops_->refusalLog.Log(LogLevel::Notice, key,
                             "refused " + peer.address().to_string() +
                                 (cause == RefusalCause::PerAddress
                                      ? ": over the cap of " + std::to_string(limits_.maxPerAddress) + " per address"
                                      : ": over the cap of " + std::to_string(cap_) +
                                            " connections"));
        return refuse(cause);
    }
    std::shared_ptr<Connection> connection = protocol == Protocol::Http
                                                 ? MakeHttpSession(*this, loop, std::move(socket), peer, std::move(key))
                                                 : MakeCddbpSession(*this, loop, std::move(socket), peer, std::move(key));
    connection->Start();
    // Accepted before the drain began, arrived after its word to this loop.
    if (draining_.load()) connection->OnDrain();
}

void NetworkServer::Engine::BreakOff() {
    for (auto &loop : loops_)
        for (Connection *c = loop->live; c; c = c->NextLive()) c->Abort();
    for (Listener &l : listeners_) {
        error_code ec;
        l.acceptor->close(ec);
    }
}

NetworkServer::NetworkServer(Database &db, ServerLimits limits, Operations *ops)
    : engine_(std::make_unique<Engine>(db, limits, ops)) {}
NetworkServer::~NetworkServer() = default;

int NetworkServer::BindHttp(const std::string &address, int port, std::string *reason) {
    return engine_->Bind(address, port, Protocol::Http, reason);
}
int NetworkServer::BindCddbp(const std::string &address, int port, std::string *reason) {
    return engine_->Bind(address, port, Protocol::Cddbp, reason);
}
int NetworkServer::AdoptHttp(int fd, std::string *reason) { return engine_->Adopt(fd, Protocol::Http, reason); }
int NetworkServer::AdoptCddbp(int fd, std::string *reason) { return engine_->Adopt(fd, Protocol::Cddbp, reason); }
bool NetworkServer::Serve() { return engine_->Serve(); }
void NetworkServer::Stop() { engine_->Stop(); }
bool NetworkServer::Drain(std::chrono::milliseconds timeout) { return engine_->Drain(timeout); }
std::size_t NetworkServer::OpenConnections() const { return engine_->Open(); }

} // namespace cddb::server
