// The scripted server's loop: poll on a wake-up descriptor, the listening
// socket and every open connection, with the nearest script timer as the
// time-out. It uses the system's socket calls directly (test_socket.h),
// never the library's call table, so faults injected into the library leave
// it alone.
#include "scripted_server.h"
#include "test_socket.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace cddb::test {

namespace {
using Clock = std::chrono::steady_clock;
// Longest single poll; a nearer script timer shortens it, and the waker ends it early on shutdown.
constexpr int kLoopSliceMs = 1000;
// How long a half-closed connection waits for the peer's close before it is closed anyway.
constexpr auto kDrainLimit = std::chrono::seconds(2);

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Header lines between the request line and the empty line.
std::vector<std::string_view> HeaderLines(std::string_view raw) {
    // The views point into raw, which must outlive them. While the empty line is still missing,
    // the whole text is taken as the head, so a partly received last line is returned too.
    std::vector<std::string_view> lines;
    const std::size_t end = raw.find("\r\n\r\n");
    std::string_view head = raw.substr(0, end);
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
        head.remove_prefix(at + 2);
        at = head.find("\r\n");
        // at already marks the end of this line, or npos for the last one, which then takes the
        // rest. "GET / HTTP/1.0\r\nA: 1\r\nB: 2" gives "A: 1" and then "B: 2".
        lines.push_back(head.substr(0, at));
    }
    return lines;
}

// With the empty line found at offset 50 and a Content-Length of 12, the request is complete from
// 50 + 4 + 12 = 66 bytes on. Without that header length stays 0 and the empty line alone completes
// it.
bool IsComplete(std::string_view raw) {
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::size_t length = 0;
    for (std::string_view line : HeaderLines(raw)) {
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && SameName(Trim(line.substr(0, colon)), "Content-Length"))
            for (char c : Trim(line.substr(colon + 1))) {
                if (c < '0' || c > '9') break;
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
    }
    return raw.size() >= end + 4 + length;
}

void Wake(int fd) { sock::SignalWaker(fd); }
} // namespace

std::string ScriptedServer::Request::Line() const { return raw.substr(0, raw.find("\r\n")); }

std::string ScriptedServer::Request::Target() const {
    const std::string line = Line();
    const std::size_t a = line.find(' ');
    if (a == std::string::npos) return {};
    const std::size_t b = line.find(' ', a + 1);
    // For "GET /a HTTP/1.0" the spaces are at 3 and 6, so two characters from offset 4 are taken.
    // Without a second space the rest of the line is the target.
    return line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

std::vector<std::string> ScriptedServer::Request::Headers() const {
    std::vector<std::string> out;
    for (std::string_view line : HeaderLines(raw)) out.emplace_back(line);
    return out;
}

std::optional<std::string> ScriptedServer::Request::Header(std::string_view name) const {
    for (std::string_view line : HeaderLines(raw)) {
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && SameName(Trim(line.substr(0, colon)), name))
            return std::string(Trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::string ScriptedServer::Request::Body() const {
    const std::size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

// Playback state of one open connection. Only the server thread touches it, so it needs no lock;
// what tests can see lives in requests_ instead.
struct ScriptedServer::Connection {
    enum class Phase { Await, Run, IdleForever, Draining, Done };
    int fd = -1;
    // An index rather than a pointer, because requests_ may move its elements as it grows.
    std::size_t record = 0;
    Plan plan;
    Phase phase = Phase::Await;
    std::size_t step = 0;
    bool stepStarted = false;
    bool idleStarted = false;
    std::size_t sent = 0;
    // One timer shared by the step delay, the pause between fragments, the idle time and the drain
    // limit; only one of them runs at a time.
    Clock::time_point wakeAt{};
    bool wantWrite = false;
    bool peerClosed = false;
};

ScriptedServer::ScriptedServer() {
    uint16_t bound = 0;
    listenFd_ = sock::Listen(0, &bound);
    wakeFd_ = sock::OpenWaker();
    if (listenFd_ < 0 || wakeFd_ < 0) {
        // The destructor does not run when a constructor throws, so whichever descriptor was
        // opened is released here.
        if (listenFd_ >= 0) sock::Close(listenFd_);
        if (wakeFd_ >= 0) sock::CloseWaker(wakeFd_);
        throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
    }
    port_ = bound;
    // Started last, since Run uses the descriptors at once.
    thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // The flag is set before the wake-up so that the loop sees it on its next turn. The
    // descriptors are closed only after the join, because the thread polls them until then.
    Wake(wakeFd_);
    thread_.join();
    sock::Close(listenFd_);
    sock::CloseWaker(wakeFd_);
}

void ScriptedServer::Script(std::vector<Step> steps, bool awaitRequest) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A script is picked at the moment of accepting, so it must be queued before the client
    // connects.
    scripts_.push_back(Plan{std::move(steps), awaitRequest});
}

void ScriptedServer::ScriptEvery(std::vector<Step> steps, bool awaitRequest) {
    std::lock_guard<std::mutex> lock(mutex_);
    every_ = Plan{std::move(steps), awaitRequest};
}

std::string ScriptedServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ScriptedServer::Url(std::string_view pathAndQuery) const {
    return "http://" + HostPort() + std::string(pathAndQuery);
}

bool ScriptedServer::WaitRequest(int timeoutMs, std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count covers the server's whole life, not just requests since the last call; WaitClosed
    // counts the same way.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                      [](const Request &r) { return r.complete; })) >= count;
    });
}

bool ScriptedServer::WaitClosed(int timeoutMs, std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return closed_ >= count; });
}

std::vector<ScriptedServer::Request> ScriptedServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t ScriptedServer::Accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void ScriptedServer::Run() {
    std::vector<Connection> connections;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
        }
        // Runs before the poll so that the timers and write interest used below are current, and
        // so that connections accepted in the last turn start their script without waiting.
        for (Connection &c : connections) Advance(c);
        bool anyClosed = false;
        for (Connection &c : connections) {
            if (c.phase != Connection::Phase::Done) continue;
            sock::Close(c.fd);
            c.fd = -1;
            anyClosed = true;
        }
        if (anyClosed) {
            const std::size_t before = connections.size();
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [](const Connection &c) { return c.fd < 0; }),
                              connections.end());
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted after the sockets are really closed, so a test woken by WaitClosed does not
            // run ahead of the close.
            closed_ += before - connections.size();
            changed_.notify_all();
        }

        const auto now = Clock::now();
        int timeout = kLoopSliceMs;
        // The waker is entry 0 and the listener entry 1, so connection i is found at i + 2.
        std::vector<sock::PollEntry> fds{{wakeFd_, sock::kIn, 0}, {listenFd_, sock::kIn, 0}};
        for (const Connection &c : connections) {
            // A socket whose peer has closed stays readable, so asking for input again would make
            // every poll return at once.
            const short events = static_cast<short>((c.peerClosed ? 0 : sock::kIn) | (c.wantWrite ? sock::kOut : 0));
            // Without events a hung-up socket would still wake poll at once.
            fds.push_back(sock::PollEntry{events ? c.fd : -1, events, 0});
            // The other states have no timer: they move on when the socket becomes readable or
            // writable.
            const bool timed = (c.phase == Connection::Phase::Run && !c.wantWrite) ||
                               c.phase == Connection::Phase::Draining;
            if (timed) {
                // Rounded up, so 0.4 ms left waits 1 ms; rounding down to 0 would spin until the
                // timer is due. A timer already past gives 0.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(c.wakeAt - now).count();
                timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(0, left)));
            }
        }
        const int r = sock::Poll(fds, timeout);
        if (r <= 0) continue;
        if (fds[0].revents & sock::kIn) sock::ClearWaker(wakeFd_);
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const short revents = fds[i + 2].revents;
            if (revents & sock::kOut) connections[i].wantWrite = false;
            if (revents & (sock::kIn | sock::kHangup)) Receive(connections[i]);
        }
        // Accepting comes after the loop above because new connections have no entry in fds, and i
        // + 2 would run past its end.
        if (fds[1].revents & sock::kIn) {
            for (;;) {
                const int fd = sock::Accept(listenFd_);
                if (fd < 0) break;
                Connection c;
                c.fd = fd;
                // Choosing the script and adding the record under one lock keeps requests_ in the
                // same order as the scripts handed out.
                std::lock_guard<std::mutex> lock(mutex_);
                if (!scripts_.empty()) {
                    c.plan = std::move(scripts_.front());
                    scripts_.pop_front();
                } else if (every_) {
                    c.plan = *every_;
                }
                c.record = requests_.size();
                requests_.emplace_back();
                changed_.notify_all();
                connections.push_back(std::move(c));
            }
        }
    }
    for (Connection &c : connections) sock::Close(c.fd);
}

void ScriptedServer::Receive(Connection &c) {
    char buffer[16384];
    for (;;) {
        const long long n = sock::Recv(c.fd, buffer, sizeof buffer);
        if (n < 0 && sock::WouldBlock()) return;
        // An orderly close and a receive error are treated alike: nothing more will be read, but
        // the script may go on sending.
        if (n <= 0) {
            c.peerClosed = true;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        Request &r = requests_[c.record];
        r.raw.append(buffer, static_cast<std::size_t>(n));
        // Waiters are notified only once, when the request becomes complete. Later bytes are still
        // added to raw.
        if (!r.complete && IsComplete(r.raw)) {
            r.complete = true;
            changed_.notify_all();
        }
    }
}

void ScriptedServer::BeginClose(Connection &c) {
    // Half-close and wait for the peer's close, so that no unread byte turns
    // the close into a reset that could cut off what was sent.
    sock::ShutdownWrite(c.fd);
    c.phase = Connection::Phase::Draining;
    c.wakeAt = Clock::now() + kDrainLimit;
}

// Carries the connection as far as it can go without blocking. Each return means it must wait for
// a timer, for the socket or for Run to close it; each continue looks again with a fresh clock.
void ScriptedServer::Advance(Connection &c) {
    using Phase = Connection::Phase;
    for (;;) {
        const auto now = Clock::now();
        switch (c.phase) {
        case Phase::Await: {
            bool complete;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                complete = requests_[c.record].complete;
            }
            // A peer that closes early also starts the script, as the rest of its request can no
            // longer come.
            if (!complete && c.plan.awaitRequest && !c.peerClosed) return;
            c.phase = Phase::Run;
            continue;
        }
        case Phase::IdleForever:
            if (c.peerClosed) c.phase = Phase::Done;
            return;
        case Phase::Draining:
            if (c.peerClosed || now >= c.wakeAt) c.phase = Phase::Done;
            return;
        case Phase::Done: return;
        case Phase::Run: break;
        }

        // An empty plan arrives here directly, so the connection is closed without an answer.
        if (c.step >= c.plan.steps.size()) {
            BeginClose(c);
            continue;
        }
        const Step &s = c.plan.steps[c.step];
        // Advance enters the same step many times; the flag makes the delay and the counters start
        // only once per step.
        if (!c.stepStarted) {
            c.stepStarted = true;
            c.idleStarted = false;
            c.sent = 0;
            c.wakeAt = now + std::chrono::milliseconds(s.delayMs);
        }
        // This one gate holds back everything that uses wakeAt within a step, and also a send
        // waiting for room in the socket buffer.
        if (now < c.wakeAt || c.wantWrite) return;
        if (c.sent < s.send.size()) {
            std::size_t piece = s.send.size() - c.sent;
            // Ten bytes with a fragment of 4 go out as 4, 4 and 2.
            if (s.fragment) piece = std::min(piece, s.fragment);
            const long long n = sock::Send(c.fd, s.send.data() + c.sent, piece);
            if (n < 0 && sock::WouldBlock()) {
                c.wantWrite = true;
                return;
            }
            if (n < 0) {
                c.phase = Phase::Done; // the peer is gone
                return;
            }
            c.sent += static_cast<std::size_t>(n);
            // Pauses fall only between pieces, so three pieces have two pauses and the last is
            // followed directly by the rest of the step.
            if (s.fragment && c.sent < s.send.size()) c.wakeAt = now + std::chrono::milliseconds(s.fragmentDelayMs);
            continue;
        }
        if (s.reset) {
            sock::SetResetOnClose(c.fd);
            // Goes straight to Done, skipping the half-close, so that the close in Run is what
            // sends the reset.
            c.phase = Phase::Done;
            return;
        }
        if (s.close) {
            BeginClose(c);
            continue;
        }
        if (s.idleMs != 0) {
            if (s.idleMs == kForever) {
                c.phase = Phase::IdleForever;
                return;
            }
            // The first pass arms the timer and goes back to the gate above; once the time is up,
            // the second pass falls through to the next step. The peer closing does not shorten
            // this wait, unlike kForever.
            if (!c.idleStarted) {
                c.idleStarted = true;
                c.wakeAt = now + std::chrono::milliseconds(s.idleMs);
                continue;
            }
        }
        ++c.step;
        c.stepStarted = false;
    }
}

uint16_t UnusedPort() { return sock::UnusedPort(); }

} // namespace cddb::test
