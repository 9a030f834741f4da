// A thread with its own message queue and loop, the role of a user-interface
// thread: each message is offered to PreTranslateMessage, window messages not
// taken there are dispatched. The loop also watches the thread's asynchronous
// sockets, with optional deadlines: it sleeps until a message, a ready socket
// or the earliest deadline.
#pragma once

#include "platform/event.h"
#include "platform/message_queue.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "platform/wait.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace cddb::platform {

constexpr int kStartHandshakeTimeoutMs = 10000;

class UiThread {
public:
    using Clock = platform::Clock;
    // ready: net::Ready flags; timedOut when the watch's deadline passed first.
    using WatchHandler = std::function<void(uint32_t ready, bool timedOut)>;

    UiThread();
    virtual ~UiThread(); // stops and joins if still running
    UiThread(const UiThread &) = delete;
    UiThread &operator=(const UiThread &) = delete;

    // Starts the thread and waits (bounded) until InitInstance has run. The
    // queue exists before this returns; false when the thread could not be
    // started or did not come up.
    bool Start(int handshakeTimeoutMs = kStartHandshakeTimeoutMs);
    // wake false: see MessageQueue::Post; follow up with a waking post or
    // Kick.
    bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam, DropFn drop = nullptr, bool wake = true);
    void Kick() { queue_->Kick(); }
    // Runs task on this thread's loop; false when it cannot be queued.
    bool PostTask(std::function<void()> task);
    // Asks the loop to end; ExitInstance runs on the thread, then the queue
    // is closed and what is left in it dropped.
    void RequestStop();
    void Join();
    bool IsCurrentThread() const;
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    const std::shared_ptr<MessageQueue> &Queue() const { return queue_; }

    // Socket watches; only from the thread itself. A handler may add or
    // remove watches, its own included. A watch of kNoSocket is a timer.
    int AddWatch(net::Socket socket, uint32_t interest, WatchHandler handler);
    // Calls handler(kReadable, false) while the waker is signalled; the
    // handler clears it.
    int AddWakerWatch(Waker &waker, WatchHandler handler);
    void SetWatchEvents(int id, uint32_t interest);
    void SetWatchDeadline(int id, Clock::time_point deadline); // max() for none
    void RemoveWatch(int id);

protected:
    virtual bool InitInstance() { return true; }
    // True: the message was handled.
    virtual bool PreTranslateMessage(const Message &) { return false; }
    virtual int ExitInstance() { return 0; }
    // Runs on the thread when the queue is drained and the loop is about to
    // sleep. Set before Start. Not a virtual: the loop calls it at every
    // turn, also while a derived object that did not stop the thread in its
    // own destructor is being torn down.
    void SetIdleHook(std::function<void()> hook) { idleHook_ = std::move(hook); }

private:
    struct Watch {
        int id;
        net::Socket socket;
        uint32_t interest;
        Waker *waker;
        Clock::time_point deadline;
        WatchHandler handler;
        bool removed;
    };
    void Run(Event *ready, bool *initOk);
    void RunWatches(bool poll);

    std::shared_ptr<MessageQueue> queue_;
    Thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::vector<Watch> watches_;
    std::function<void()> idleHook_;
    // Reused by every wait of the loop.
    std::vector<SocketWait> waitSockets_;
    std::vector<int> waitIds_;
    std::vector<Waker *> waitWakers_;
    std::vector<int> waitWakerIds_;
    std::vector<int> expiredIds_;
    int nextWatchId_ = 1;
};

} // namespace cddb::platform
