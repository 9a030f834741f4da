// Plain worker threads that are joined before their owner goes away. A
// worker that finished its work parks for a while and takes the next work
// handed to the group, so a run of requests does not start a thread each;
// one piece of work has its worker to itself while it runs. Every worker
// gets the group's stop signal to wait on beside its own sockets.
#pragma once

#include "platform/thread.h"

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace cddb::platform {

// How long a parked worker waits for new work before it ends.
constexpr int kWorkerParkMs = 30000;

class WorkerGroup {
public:
    using Work = std::function<void(const StopSignal &stop)>;

    WorkerGroup() = default;
    ~WorkerGroup() { StopAndJoin(); }
    WorkerGroup(const WorkerGroup &) = delete;
    WorkerGroup &operator=(const WorkerGroup &) = delete;

    // False when no worker is free and no thread can be created, or the
    // group is stopping; the work is then not run and the caller keeps what
    // it would have handed over.
    bool Spawn(Work work);
    // Requests stop and joins every worker.
    void StopAndJoin();
    // Joins the workers that have ended.
    void Reap();
    // Workers alive (busy or parked).
    std::size_t Running();
    std::size_t Busy();

private:
    struct Worker {
        Thread thread;
        Work work;
        bool busy = false;
        bool ended = false;
        // Each parked worker waits on its own: new work wakes only the
        // worker it is handed to.
        std::condition_variable wake;
    };
    void Loop(Worker *self);

    std::mutex mutex_;
    std::list<std::unique_ptr<Worker>> workers_;
    StopSignal stop_;
    bool stopping_ = false;
};

// While set, thread creation fails (Spawn and UiThread::Start).
inline void SetThreadCreationFails(bool fail) { net::SetThreadCreationFails(fail); }

} // namespace cddb::platform
