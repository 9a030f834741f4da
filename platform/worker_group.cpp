// Worker threads joined by their group; finished workers park for new work.
#include "platform/worker_group.h"

#include <chrono>

namespace cddb::platform {

// Prefers a parked worker to a new thread. Returns false once the group is stopping or when the
// thread cannot start.
bool WorkerGroup::Spawn(Work work) {
    Reap();
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return false;
    for (auto &w : workers_) {
        // An ended worker may stay listed until the next Reap, but its loop has exited and would
        // never run the work.
        if (!w->busy && !w->ended) {
            w->work = std::move(work);
            w->busy = true;
            w->wake.notify_one();
            return true;
        }
    }
    auto worker = std::make_unique<Worker>();
    Worker *raw = worker.get();
    raw->work = std::move(work);
    raw->busy = true;
    if (!raw->thread.Start([this, raw] { Loop(raw); })) return false;
    workers_.push_back(std::move(worker));
    return true;
}

void WorkerGroup::Loop(Worker *self) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (self->busy) {
            // The work runs unlocked so that other calls can proceed; busy stays true meanwhile,
            // so Spawn passes this worker over.
            Work work = std::move(self->work);
            self->work = nullptr;
            lock.unlock();
            if (work) work(stop_);
            work = nullptr; // what the work captured goes before the worker parks
            lock.lock();
            self->busy = false;
            continue;
        }
        // Tested after busy, so work accepted before the stop still runs, with stop_ already
        // requested.
        if (stopping_) break;
        // Parked: woken by new work or the stop; the limit ends an idle
        // worker once, it is no periodic wake-up.
        if (!self->wake.wait_for(lock, std::chrono::milliseconds(kWorkerParkMs),
                               [&] { return self->busy || stopping_; }) &&
            !self->busy)
            break;
    }
    // Set under the same lock as the decision to leave, so Spawn never picks a departing worker.
    self->ended = true;
}

void WorkerGroup::Reap() {
    std::list<std::unique_ptr<Worker>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->ended)
                finished.splice(finished.end(), workers_, it++);
            else
                ++it;
        }
    }
    for (auto &w : finished) w->thread.Join();
}

void WorkerGroup::StopAndJoin() {
    std::list<std::unique_ptr<Worker>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        stop_.Request();
        for (auto &w : workers_) w->wake.notify_one();
        all.swap(workers_);
    }
    // Joined without the lock, because each loop needs mutex_ to finish.
    for (auto &w : all) w->thread.Join();
}

// Counts parked workers too: with two busy and one parked, this gives 3 and Busy gives 2.
std::size_t WorkerGroup::Running() {
    Reap();
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_.size();
}

std::size_t WorkerGroup::Busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (auto &w : workers_) n += w->busy;
    return n;
}

} // namespace cddb::platform
