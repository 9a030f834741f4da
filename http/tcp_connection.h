// A non-blocking IPv4 TCP client connection driven by repeated Steps, with a
// send ring and a receive ring of fixed size and line reading. Host names go
// through a CHostResolver, so a step never waits; Wait lets the owner sleep
// until a step has something to do.
#pragma once

#include "http/limits.h"
#include "http/transfer.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "platform/wait.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace cddb {

class CHostResolver;

// Where a resolver is expected: the connection makes and owns its own.
inline CHostResolver *const kOwnResolver = reinterpret_cast<CHostResolver *>(~uintptr_t{0});
constexpr int kOwnResolverEntries = 64;

enum class TcpState : int32_t { Failed = -1, Idle, Resolving, Connecting, Connected, Closed };

class CTcpConnection {
public:
    // A null resolver fails every name that is not a dotted address.
    CTcpConnection(CHostResolver *resolver, int32_t sendSize, int32_t receiveSize);
    ~CTcpConnection();
    CTcpConnection(const CTcpConnection &) = delete;
    CTcpConnection &operator=(const CTcpConnection &) = delete;

    void Connect(std::string_view host, uint16_t port);
    void Step();
    void Close();
    // Sleeps until the socket or the resolver has something for the next
    // step, stop is requested, a time limit of the connection falls due, or
    // until passes. A wait that itself fails fails the connection.
    void Wait(const platform::StopSignal *stop, platform::Deadline until);
    void Wait(int timeoutMs) { Wait(nullptr, platform::DeadlineIn(timeoutMs < 0 ? 0 : timeoutMs)); }
    // The system's error of a receive that failed (the state is then closed);
    // 0 when the peer closed normally.
    net::SysError ReceiveError() const { return receiveError_; }

    // 0, or -1 (nothing queued) when the free room is smaller than length.
    int Enqueue(const void *bytes, int32_t length);
    int EnqueueText(std::string_view text) { return Enqueue(text.data(), static_cast<int32_t>(text.size())); }
    int32_t GetSendFree() const { return sendSize_ - sendPending_; }
    int32_t GetSendPending() const { return sendPending_; }

    int32_t GetReceived() const { return received_; }
    int32_t GetReceiveSize() const { return receiveSize_; }
    TcpState GetState() const { return state_; }
    const char *GetError() const { return error_; }
    // The cause of the failed state, and the system's error where known.
    TransferError GetFailure() const { return failure_; }

    // Copies (Peek; destination may be null) or takes (Read) up to length of
    // the oldest received bytes; returns how many.
    int32_t Peek(void *destination, int32_t length) const;
    int32_t Read(void *destination, int32_t length);
    // The byte at index from the oldest (0 to 255), or -1 when there is none;
    // take removes the oldest byte.
    int PeekByte(int32_t index, bool take);
    // Line ends among the buffered bytes; a CR LF or LF CR pair counts once.
    int HasLine() const;
    bool HasLineEnd() const;
    // Takes one line into destination without its line end, NUL-terminated,
    // storing at most capacity - 1 bytes: 0 when a line end was taken, 1 when
    // the capacity or the buffered bytes ran out first.
    int ReadLine(char *destination, int32_t capacity);

    // Grows whenever a step or a read changed anything.
    uint64_t Activity() const { return activity_; }

private:
    using Clock = std::chrono::steady_clock;
    void Fail(const char *error, TransferCause cause, net::SysError system = 0);
    void SetState(TcpState state);
    void StepResolving();
    void StepConnecting();
    void StepConnected();
    bool ReceiveRun(bool &gotBytes);
    void Take(int32_t count);
    int32_t Oldest() const { return (receiveWrite_ - received_ + receiveSize_) % receiveSize_; }
    uint8_t At(int32_t index) const { return receiveRing_[(Oldest() + index) % receiveSize_]; }
    net::Socket socket_ = net::kNoSocket;
    uint16_t port_ = 0;
    std::unique_ptr<uint8_t[]> receiveRing_;
    std::unique_ptr<uint8_t[]> sendRing_;
    int32_t receiveSize_;
    int32_t sendSize_;
    int32_t receiveWrite_ = 0;
    int32_t received_ = 0;
    int32_t sendRead_ = 0;
    int32_t sendPending_ = 0;
    net::Ipv4Address address_{};
    char hostName_[256] = {};
    CHostResolver *resolver_;
    bool ownsResolver_ = false;
    TcpState state_ = TcpState::Idle;
    const char *error_ = "";
    TransferError failure_{};

    // A line end that was the last buffered byte: when its partner (LF after
    // CR, CR after LF) is the next byte to arrive, it is taken on arrival, so
    // a pair split across reads ends one line, as it does when read whole.
    uint8_t partner_ = 0;
    // The peer closed in a step that also received bytes: those are handed
    // out first, the closed state comes with the next step.
    bool closeNext_ = false;
    // Connect and idle limits; the exchange's own limit is its owner's.
    TransferDeadlines deadlines_;
    uint64_t activity_ = 0;
    net::SysError receiveError_ = 0;
    // What the last wait saw of the socket, so that a step neither polls
    // again for it nor reads a socket the last read left empty.
    bool hinted_ = false;
    uint32_t hint_ = 0;
    bool drained_ = false;
};

} // namespace cddb
