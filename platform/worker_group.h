// Plain worker threads that are joined before their owner goes away. Each
// worker gets a stop flag to check between bounded waits.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace cddb::platform {

class WorkerGroup {
public:
    using Work = std::function<void(const std::atomic<bool> &stop)>;

    WorkerGroup() = default;
    ~WorkerGroup() { StopAndJoin(); }
    WorkerGroup(const WorkerGroup &) = delete;
    WorkerGroup &operator=(const WorkerGroup &) = delete;

    // False when the thread cannot be created or the group is stopping; the
    // work is then not run and the caller keeps what it would have handed over.
    bool Spawn(Work work);
    // Sets every stop flag and joins every worker.
    void StopAndJoin();
    // Joins the workers that have finished.
    void Reap();
    std::size_t Running();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Worker> workers_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    bool stopping_ = false;
};

// Test seam: when set, thread creation fails (Spawn and UiThread::Start).
void SetThreadCreationFails(bool fail);
bool ThreadCreationFails();

} // namespace cddb::platform
