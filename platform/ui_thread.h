// A thread with its own message queue and loop, the role of a user-interface
// thread: each message is offered to PreTranslateMessage, window messages not
// taken there are dispatched. The loop also watches descriptors for the
// thread's asynchronous sockets, with optional deadlines, and never waits
// without a bound while it does so.
#pragma once

#include "platform/event.h"
#include "platform/message_queue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace cddb::platform {

constexpr int kStartHandshakeTimeoutMs = 10000;

class UiThread {
public:
    using Clock = std::chrono::steady_clock;
    // revents from poll(); timedOut when the watch's deadline passed first.
    using WatchHandler = std::function<void(short revents, bool timedOut)>;

    UiThread();
    virtual ~UiThread(); // stops and joins if still running
    UiThread(const UiThread &) = delete;
    UiThread &operator=(const UiThread &) = delete;

    // Starts the thread and waits (bounded) until InitInstance has run. The
    // queue exists before this returns; false when the thread could not be
    // started or did not come up.
    bool Start(int handshakeTimeoutMs = kStartHandshakeTimeoutMs);
    bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam, DropFn drop = nullptr);
    // Runs task on this thread's loop; false when it cannot be queued.
    bool PostTask(std::function<void()> task);
    // Asks the loop to end; ExitInstance runs on the thread, then the queue
    // is closed and what is left in it dropped.
    void RequestStop();
    void Join();
    bool IsCurrentThread() const;
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    const std::shared_ptr<MessageQueue> &Queue() const { return queue_; }

    // Descriptor watches; only from the thread itself. A handler may add or
    // remove watches, its own included.
    int AddWatch(int fd, short events, WatchHandler handler);
    void SetWatchEvents(int id, short events);
    void SetWatchDeadline(int id, Clock::time_point deadline); // max() for none
    void RemoveWatch(int id);

protected:
    virtual bool InitInstance() { return true; }
    // True: the message was handled.
    virtual bool PreTranslateMessage(const Message &) { return false; }
    virtual int ExitInstance() { return 0; }

private:
    struct Watch {
        int id;
        int fd;
        short events;
        Clock::time_point deadline;
        WatchHandler handler;
        bool removed;
    };
    void Run(Event *ready, bool *initOk);
    void RunWatches(int timeoutMs);

    std::shared_ptr<MessageQueue> queue_;
    std::thread thread_;
    std::thread::id threadId_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::vector<Watch> watches_;
    int nextWatchId_ = 1;
};

} // namespace cddb::platform
