// Thread messages of the client and status threads, and the transport's
// report record.
#pragma once

#include "cddb/commands.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <cstdint>
#include <string>

namespace cddb {

// Besides the request codes of the command table.
enum ClientThreadMsg : uint32_t {
    ClientMsgClose = 0x8014,
    ClientMsgTransport = 0x801E,
};

enum StatusMsg : uint32_t {
    StatusMsgShow = 0x8000,
    StatusMsgHide = 0x8001,
    StatusMsgAppend = 0x8002,
    // Not a window message of the template: the host's Close, run on the
    // status thread.
    StatusMsgCancel = 0x8003,
};

// Transport events, wParam of ClientMsgTransport.
enum TransportEvent : int {
    kEventClosed = 1,
    kEventConnected = 2,
    kEventReceiving = 3,
    kEventComplete = 4,
    kEventSending = 5,
    kEventSocketFailed = 6,
    kEventSent = 7,
};

// Transport error words besides socket errors.
constexpr uint32_t kErrorSetup = 1;
constexpr uint32_t kErrorEmptyReply = 2;

// What a transport shares with the client thread. The transport writes error
// and response; response is complete before event 4 is posted.
struct TransferStatus {
    std::atomic<uint32_t> error{0};
    std::string response;
    int32_t command = 0;
    uint64_t requestId = 0; // the request the transport was started for
    void *owner = nullptr;  // the submission socket that posts it, if any
    bool receptionLogged = false; // the client thread's mark for event 3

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
