// Worker threads joined by their group.
#include "platform/worker_group.h"

#include <system_error>

namespace cddb::platform {

namespace {
std::atomic<bool> g_threadCreationFails{false};
}

void SetThreadCreationFails(bool fail) { g_threadCreationFails.store(fail); }
bool ThreadCreationFails() { return g_threadCreationFails.load(); }

bool WorkerGroup::Spawn(Work work) {
    // Reap locks the same non-recursive mutex, so it has to run before the lock is taken here.
    Reap();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || ThreadCreationFails()) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::shared_ptr<std::atomic<bool>> stop = stop_;
        // The thread shares ownership of both flags and does not refer to the group itself.
        std::thread thread([work = std::move(work), stop, done]() {
            work(*stop);
            // The worker's last step, so a join made after seeing it has next to nothing to wait
            // for.
            done->store(true, std::memory_order_release);
        });
        workers_.push_back(Worker{std::move(thread), done});
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void WorkerGroup::Reap() {
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load(std::memory_order_acquire)) {
                // splice moves the node itself; it++ steps on before the node leaves workers_.
                // Joining happens later, outside the lock.
                finished.splice(finished.end(), workers_, it++);
            } else {
                ++it;
            }
        }
    }
    for (Worker &w : finished)
        if (w.thread.joinable()) w.thread.join();
}

void WorkerGroup::StopAndJoin() {
    std::list<Worker> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex Spawn holds while adding, so no worker can join the list after the
        // swap and be missed.
        stopping_ = true;
        stop_->store(true, std::memory_order_release);
        all.swap(workers_);
    }
    for (Worker &w : all)
        if (w.thread.joinable()) w.thread.join();
}

std::size_t WorkerGroup::Running() {
    // Finished workers are joined first, so they are not counted.
    Reap();
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_.size();
}

} // namespace cddb::platform
