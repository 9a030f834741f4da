// What a transport reports to the thread that started it: the event
// numbers, the transport's own error words and the shared TransferStatus.
#pragma once

#include "http/reply_reader.h"
#include "platform/net.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace cddb {

// Transport events, wParam of the transport message.
enum TransportEvent : int {
    kEventClosed = 1,
    kEventConnected = 2,
    kEventReceiving = 3,
    kEventComplete = 4,
    kEventSending = 5,
    kEventSocketFailed = 6,
    kEventSent = 7,
};

// Transport error words besides the system's error numbers.
constexpr uint32_t kErrorSetup = 1;
constexpr uint32_t kErrorEmptyReply = 2;

// Why a transfer failed, in both transports: a small set of causes, with the
// system's error number where the system gave one. The log shows the error
// words of the events, as before; this says what lies behind them.
enum class TransferCause : uint8_t {
    None,
    SetUp,     // the request could not be set up (error word 1)
    Socket,    // no socket
    Lookup,    // the name could not be resolved
    Connect,   // connecting failed
    Receive,   // a receive failed: the reply may be cut short
    TimedOut,  // a time limit of the transfer passed
    Status,    // an HTTP status the transport does not read on
    Redirect,  // a redirect without a usable location, or too many
    BadReply,  // not a reply: an over-long line, or closed before a status line
    TooLarge,  // more reply than the limit
    ShortBody, // closed before the declared Content-Length
};
struct TransferError {
    TransferCause cause = TransferCause::None;
    net::SysError system = 0;
    int32_t httpStatus = 0; // of a Status or Redirect failure, when a status line came
};

// What a transport shares with the client thread. The transport writes error
// and reply; the reply is complete before event 4 is posted.
struct TransferStatus {
    std::atomic<uint32_t> error{0};
    HttpReply reply;
    int32_t command = 0;
    uint64_t requestId = 0; // the request the transport was started for
    void *owner = nullptr;  // the transport that posts it
    bool receptionLogged = false; // the client thread's mark for event 3
    TransferError failure;        // set by the transport before its last event
    // Called by the thread that handled an event of this status, last: the
    // event goes back to its transport. The transport decides, not the
    // command.
    void (*handled)(TransferStatus *status, int event) = nullptr;

    // The error word as it stood when each event was posted, oldest first:
    // the log then tells what happened at that step, however late the
    // client thread handles it. A poster notes before it posts and takes
    // the note back when the post fails; the client takes one per event.
    void NotePost() {
        std::lock_guard<std::mutex> lock(postedMutex);
        posted.push_back(error.load(std::memory_order_acquire));
    }
    void UnnotePost() {
        std::lock_guard<std::mutex> lock(postedMutex);
        if (!posted.empty()) posted.pop_back();
    }
    uint32_t TakePostedError() {
        std::lock_guard<std::mutex> lock(postedMutex);
        if (posted.empty()) return error.load(std::memory_order_acquire);
        const uint32_t e = posted.front();
        posted.pop_front();
        return e;
    }

private:
    std::mutex postedMutex;
    std::deque<uint32_t> posted;
};

} // namespace cddb
