// The connection's states and rings. The oldest received byte sits at the
// write position minus the received count, modulo the ring size; the next
// queued byte goes to the send read position plus the pending count.
#include "http/tcp_connection.h"

#include "http/host_resolver.h"
#include "http/limits.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace cddb {

namespace {
// Texts Fail puts into error_; the cause and the system's error number are kept apart from them in
// failure_.
constexpr char kCreatingSocket[] = "creating socket";
constexpr char kEmptyHostname[] = "empty hostname";
constexpr char kResolving[] = "resolving hostname";
constexpr char kResolvingTimedOut[] = "resolving hostname (timed out)";
constexpr char kConnecting[] = "connecting to host";
constexpr char kConnectingPoll[] = "connecting to host (calling poll())";
constexpr char kConnectingTimedOut[] = "connecting to host (timed out)";
constexpr char kIdleTimedOut[] = "no data from host (timed out)";
constexpr char kWaitFailed[] = "waiting for the host (calling poll())";

bool IsLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }
} // namespace

// Both sizes are raised to at least 1, so that a position taken modulo the ring size never divides
// by zero.
CTcpConnection::CTcpConnection(CHostResolver *resolver, int32_t sendSize, int32_t receiveSize)
    : receiveRing_(new uint8_t[std::max(receiveSize, int32_t{1})]()),
      sendRing_(new uint8_t[std::max(sendSize, int32_t{1})]()), receiveSize_(std::max(receiveSize, int32_t{1})),
      sendSize_(std::max(sendSize, int32_t{1})), resolver_(resolver) {
    // An own resolver is made when a name needs one: a dotted address,
    // the usual case on loopback, never pays for the cache.
    if (resolver == kOwnResolver) {
        // kOwnResolver is a marker and no object: it must not stay in resolver_, where
        // StepResolving would call it and the destructor would delete it.
        resolver_ = nullptr;
        ownsResolver_ = true;
    }
}

CTcpConnection::~CTcpConnection() {
    net::ShutdownAndClose(socket_);
    if (ownsResolver_) delete resolver_; // joins its lookup thread
}

// Each call counts as activity, even when the state stays the same.
void CTcpConnection::SetState(TcpState state) {
    state_ = state;
    ++activity_;
}

// The socket is left open here; the next Close, Connect or the destructor closes it.
void CTcpConnection::Fail(const char *error, TransferCause cause, net::SysError system) {
    error_ = error;
    failure_ = {cause, system};
    SetState(TcpState::Failed);
}

// Drops any earlier connection, then only opens the socket and notes the target. The lookup and
// the connect itself happen in later calls of Step. Since Close empties the send ring, bytes
// queued before this call are lost.
void CTcpConnection::Connect(std::string_view host, uint16_t port) {
    Close();
    error_ = "";
    failure_ = {};
    port_ = port;
    net::SysError error = 0;
    socket_ = net::OpenStreamSocket(&error);
    if (socket_ == net::kNoSocket) {
        Fail(kCreatingSocket, TransferCause::Socket, error);
        return;
    }
    // Copied as a C string: at most 255 characters, up to a NUL.
    std::size_t n = std::min<std::size_t>(host.size(), sizeof hostName_ - 1);
    const void *nul = std::memchr(host.data(), '\0', n);
    if (nul) n = static_cast<std::size_t>(static_cast<const char *>(nul) - host.data());
    std::memcpy(hostName_, host.data(), n);
    hostName_[n] = '\0';
    address_ = net::Ipv4Address{};
    if (n == 0) {
        Fail(kEmptyHostname, TransferCause::Lookup);
        return;
    }
    address_.port = port;
    // A dotted address is used as it is. For anything else kAddressNone tells StepResolving to ask
    // the resolver, and Wait to wait for its answer.
    if (!net::ParseDottedIPv4(hostName_, &address_.address)) address_.address = kAddressNone;
    deadlines_.StartConnecting();
    SetState(TcpState::Resolving);
}

// error_ and failure_ are left alone, so the reason for a failure can still be read after closing;
// Connect resets them.
void CTcpConnection::Close() {
    net::ShutdownAndClose(socket_);
    socket_ = net::kNoSocket;
    std::memset(receiveRing_.get(), 0, static_cast<std::size_t>(receiveSize_));
    std::memset(sendRing_.get(), 0, static_cast<std::size_t>(sendSize_));
    port_ = 0;
    receiveWrite_ = received_ = sendRead_ = sendPending_ = 0;
    hostName_[0] = '\0';
    address_.port = 0;
    partner_ = 0;
    closeNext_ = false;
    receiveError_ = 0;
    hinted_ = false;
    drained_ = false;
    SetState(TcpState::Closed);
}

// One state is handled per call: a step that moves on to Connecting or Connected leaves the work
// of the new state to the next call.
void CTcpConnection::Step() {
    switch (state_) {
    case TcpState::Resolving: StepResolving(); break;
    case TcpState::Connecting: StepConnecting(); break;
    case TcpState::Connected: StepConnected(); break;
    default: break;
    }
}

void CTcpConnection::StepResolving() {
    if (address_.address == kAddressNone) {
        if (!resolver_ && ownsResolver_) {
            // Without memory resolver_ stays null, and the check below reports a failed lookup
            // instead of letting the exception out.
            try {
                resolver_ = new CHostResolver(kOwnResolverEntries);
            } catch (const std::bad_alloc &) {
            }
        }
        if (!resolver_) {
            Fail(kResolving, TransferCause::Lookup);
            return;
        }
        uint32_t found = kAddressNone;
        const int r = resolver_->LookupName(hostName_, found);
        // Positive means the answer is still pending, negative that the lookup failed, zero that
        // found holds the address. The deadline is checked only while pending, so an answer that
        // comes late is still used.
        if (r > 0) {
            if (Clock::now() >= deadlines_.Connect()) Fail(kResolvingTimedOut, TransferCause::TimedOut, net::ErrorNumber(net::Errc::TimedOut));
            return;
        }
        if (r < 0) {
            Fail(kResolving, TransferCause::Lookup);
            return;
        }
        address_.address = found;
    }
    net::SysError error = 0;
    // Negative is an error, zero a connection made at once, and a positive result one still under
    // way, which StepConnecting follows up.
    const int r = net::StartConnect(socket_, address_, &error);
    if (r < 0) {
        Fail(kConnecting, TransferCause::Connect, error);
    } else if (r == 0) {
        deadlines_.Moved();
        drained_ = true;
        SetState(TcpState::Connected);
    } else {
        SetState(TcpState::Connecting);
    }
}

void CTcpConnection::StepConnecting() {
    platform::SocketWait s{socket_, net::kWritable, 0};
    // What the last Wait saw replaces a poll of its own, but only once. Without it the poll below
    // has a deadline of now and does not block.
    if (hinted_) {
        s.ready = hint_;
        hinted_ = false;
    } else if (net::SysError error = 0; platform::Wait({}, {&s, 1}, platform::Clock::now(), nullptr, &error) < 0) {
        Fail(kConnectingPoll, TransferCause::Wait, error);
        return;
    }
    if (s.ready) {
        // Reading the pending error clears it: read once.
        const net::SysError pending = net::PendingError(socket_);
        // Being writable does not prove success, as a refused connect can also make the socket
        // ready; the pending error decides. If there is none to report, the failure is given as a
        // refused connection.
        if ((s.ready & net::kWritable) && pending == 0) {
            deadlines_.Moved();
            drained_ = true; // nothing to read before the request is out
            SetState(TcpState::Connected);
        } else {
            Fail(kConnecting, TransferCause::Connect, pending ? pending : net::ErrorNumber(net::Errc::ConnectionRefused));
        }
        return;
    }
    if (Clock::now() >= deadlines_.Connect()) Fail(kConnectingTimedOut, TransferCause::TimedOut, net::ErrorNumber(net::Errc::TimedOut));
}

// Sends what is queued, then receives what fits, and checks the idle deadline only if neither
// moved a byte.
void CTcpConnection::StepConnected() {
    // The last step read bytes and then met the end of the connection. Closing one step later lets
    // the caller see those bytes while the state is still Connected.
    if (closeNext_) {
        closeNext_ = false;
        SetState(TcpState::Closed);
        return;
    }
    bool moved = false;

    // A failing send is no error of the connection: the receive side sees
    // what became of the peer.
    for (int run = 0; run < 2 && sendPending_ > 0; ++run) {
        // Two runs cover a ring that wraps. With size 8, read position 6 and 5 bytes pending, the
        // first run sends 2 bytes up to the ring's end and the second sends 3 from its start.
        const int32_t length = std::min(sendPending_, sendSize_ - sendRead_);
        net::SysError error = 0;
        const int64_t n = net::Send(socket_, sendRing_.get() + sendRead_, static_cast<std::size_t>(length), &error);
        if (n <= 0) break;
        sendRead_ += static_cast<int32_t>(n);
        sendPending_ -= static_cast<int32_t>(n);
        moved = true;
        // Short of the ring's end, either everything is sent or the socket took only part; a
        // second run is of use only after a wrap.
        if (sendRead_ < sendSize_) break;
        sendRead_ = 0;
    }

    bool got = false;
    // A socket the last read left empty is read again only once a wait has
    // seen it readable.
    for (int run = 0; run < 2 && received_ < receiveSize_ && !drained_; ++run) {
        // Bounded by the free space and by the ring's end. With size 8, write position 6 and 3
        // bytes held, the first run reads up to 2 and, if it gets them, the second up to 3 at the
        // start.
        const int32_t length = std::min(receiveSize_ - received_, receiveSize_ - receiveWrite_);
        net::SysError error = 0;
        const int64_t n = net::Recv(socket_, receiveRing_.get() + receiveWrite_, static_cast<std::size_t>(length), &error);
        if (n < 0 && net::IsWouldBlock(error)) {
            drained_ = true;
            break;
        }
        // Zero is the peer's orderly close, negative a real error, kept in receiveError_. Both end
        // in Closed and not in Failed.
        if (n <= 0) {
            if (n < 0) receiveError_ = error ? error : net::ErrorNumber(net::Errc::ConnectionReset);
            if (got)
                closeNext_ = true;
            else
                SetState(TcpState::Closed);
            break;
        }
        // ReadLine may have ended a line on the last byte held and noted the pair's other half in
        // partner_. The byte must be compared before the write position moves past it.
        const bool dropFirst = partner_ && received_ == 0 && receiveRing_[receiveWrite_] == partner_;
        partner_ = 0;
        receiveWrite_ += static_cast<int32_t>(n);
        received_ += static_cast<int32_t>(n);
        // The oldest byte is found from the count, so counting one less skips it: after "\nab"
        // read at position 0, the write position is 3, the count 2, and the oldest byte is 'a'.
        if (dropFirst) --received_;
        got = true;
        // A read that returns less than asked has emptied the socket, which saves a further call
        // that would only report it would block.
        if (n < length) drained_ = true;
        if (receiveWrite_ < receiveSize_) break;
        receiveWrite_ = 0;
    }

    const auto now = Clock::now();
    // The state test below keeps a connection that closed in this very step from being turned into
    // a timeout.
    if (moved || got) {
        deadlines_.Moved();
        ++activity_;
    } else if (state_ == TcpState::Connected && now >= deadlines_.Idle()) {
        Fail(kIdleTimedOut, TransferCause::TimedOut, net::ErrorNumber(net::Errc::TimedOut));
    }
}

// Blocks until the stop signal, the resolver, the socket or the nearer deadline ends the wait. It
// moves no data and changes the state only when waiting itself fails; the next Step acts on what
// was seen.
void CTcpConnection::Wait(const platform::StopSignal *stop, platform::Deadline until) {
    platform::Waker *wakers[2];
    std::size_t wakerCount = 0;
    if (stop) wakers[wakerCount++] = &stop->Wake();
    platform::SocketWait socket{};
    platform::Deadline deadline = until;
    bool resolving = false;
    switch (state_) {
    case TcpState::Resolving:
        // With an address at hand, or a resolver not yet made, Step can go on at once, so there is
        // nothing to wait for.
        if (address_.address != kAddressNone || !resolver_) return;
        // Added last, so its bit in woken is the highest one: bit 1 with a stop signal, bit 0
        // without.
        wakers[wakerCount++] = &resolver_->Answered();
        resolving = true;
        deadline = std::min(deadline, deadlines_.Connect());
        break;
    case TcpState::Connecting:
        socket = {socket_, net::kWritable, 0};
        deadline = std::min(deadline, deadlines_.Connect());
        break;
    case TcpState::Connected:
        if (closeNext_) return;
        // Readable is asked for only with room in the ring, and writable only with bytes to send.
        // Otherwise a ready socket would end every wait at once while Step could do nothing about
        // it.
        socket = {socket_, (received_ < receiveSize_ ? net::kReadable : 0u) | (sendPending_ > 0 ? net::kWritable : 0u), 0};
        deadline = std::min(deadline, deadlines_.Idle());
        break;
    default: return;
    }
    uint32_t woken = 0;
    net::SysError error = 0;
    const bool watched = socket.socket != net::kNoSocket;
    const int r = platform::Wait({wakers, wakerCount}, {&socket, watched ? 1u : 0u}, deadline, &woken, &error);
    if (r < 0) {
        Fail(state_ == TcpState::Connecting ? kConnectingPoll : resolving ? kResolving : kWaitFailed, TransferCause::Wait,
             error);
        return;
    }
    if (watched) {
        // Set even when ready is 0, as after a deadline: StepConnecting then skips its poll and
        // goes on to check the time.
        hinted_ = true;
        hint_ = socket.ready;
        // A hangup counts too, because only another Recv finds out that the peer has closed.
        if (socket.ready & (net::kReadable | net::kHangup)) drained_ = false;
    }
    // Cleared after the wake and before the next step asks again, so an
    // answer that comes later signals anew.
    if (resolving && (woken & (1u << (wakerCount - 1)))) resolver_->Answered().Clear();
}

// Takes all the bytes or none: -1 means a negative length or too little room, and nothing is
// copied. Sending is left to StepConnected.
int CTcpConnection::Enqueue(const void *bytes, int32_t length) {
    if (length < 0 || GetSendFree() < length) return -1;
    const auto *in = static_cast<const uint8_t *>(bytes);
    // With size 8, read position 6 and 1 byte pending, 4 new bytes start at 7: one goes there and
    // three to the ring's start.
    const int32_t at = (sendRead_ + sendPending_) % sendSize_;
    const int32_t first = std::min(length, sendSize_ - at);
    if (first > 0) std::memcpy(sendRing_.get() + at, in, static_cast<std::size_t>(first));
    if (length > first) std::memcpy(sendRing_.get(), in + first, static_cast<std::size_t>(length - first));
    sendPending_ += length;
    return 0;
}

// Only the count changes, which moves the oldest position forward. The count must not exceed
// received_; it is not checked here.
void CTcpConnection::Take(int32_t count) {
    if (count <= 0) return;
    received_ -= count;
    ++activity_;
}

// Without a destination nothing is copied but the available count is still returned, so Read with
// a null destination discards bytes.
int32_t CTcpConnection::Peek(void *destination, int32_t length) const {
    const int32_t n = std::clamp(length, int32_t{0}, received_);
    if (destination && n > 0) {
        auto *out = static_cast<uint8_t *>(destination);
        const int32_t from = Oldest();
        const int32_t first = std::min(n, receiveSize_ - from);
        std::memcpy(out, receiveRing_.get() + from, static_cast<std::size_t>(first));
        if (n > first) std::memcpy(out + first, receiveRing_.get(), static_cast<std::size_t>(n - first));
    }
    return n;
}

int32_t CTcpConnection::Read(void *destination, int32_t length) {
    const int32_t n = Peek(destination, length);
    Take(n);
    return n;
}

int CTcpConnection::PeekByte(int32_t index, bool take) {
    if (index < 0 || index >= received_) return -1;
    const int value = At(index);
    if (take) Take(1);
    return value;
}

// The result is a number of line ends and not a yes or no; two equal ones in a row count as two.
int CTcpConnection::HasLine() const {
    int count = 0;
    for (int32_t i = 0; i < received_; ++i) {
        const uint8_t c = At(i);
        if (!IsLineEnd(c)) continue;
        const uint8_t before = i > 0 ? At(i - 1) : 0;
        if (!IsLineEnd(before) || before == c) ++count;
    }
    return count;
}

// Searches the stretch up to the ring's end, then the wrapped rest, whose length is 0 when nothing
// wraps.
bool CTcpConnection::HasLineEnd() const {
    const int32_t from = Oldest();
    const int32_t first = std::min(received_, receiveSize_ - from);
    auto scan = [](const uint8_t *p, int32_t n) {
        return std::memchr(p, '\r', static_cast<std::size_t>(n)) || std::memchr(p, '\n', static_cast<std::size_t>(n));
    };
    return scan(receiveRing_.get() + from, first) || scan(receiveRing_.get(), received_ - first);
}

// Returns 0 for a whole line and 1 otherwise. Text without a line end is taken from the ring all
// the same, so a caller must join the pieces or ask HasLineEnd first. With capacity 4, "abcde\n"
// gives "abc" and 1, then "de" and 0.
int CTcpConnection::ReadLine(char *destination, int32_t capacity) {
    if (!destination || capacity <= 0) return 1;
    int32_t stored = 0;
    while (received_ > 0) {
        const uint8_t c = At(0);
        if (IsLineEnd(c)) {
            Take(1);
            const uint8_t other = c == '\r' ? '\n' : '\r';
            // The other half of the pair may still be on its way. StepConnected drops it if it
            // comes next, or it would read as an empty line.
            if (received_ == 0)
                partner_ = other;
            else if (At(0) == other)
                Take(1);
            destination[stored] = '\0';
            return 0;
        }
        // Tested after the line end, so a line of exactly capacity - 1 characters still comes back
        // whole with 0.
        if (stored >= capacity - 1) break;
        destination[stored++] = static_cast<char>(c);
        Take(1);
    }
    destination[stored] = '\0';
    return 1;
}

} // namespace cddb
