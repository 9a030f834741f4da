// Fixed threads and a bounded queue for the commands that may wait on the
// disk: when it is full a command is refused at once rather than left to
// wait without bound.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cddb::server {

class CommandPool {
public:
    // Each thread calls first, when given, before its first job.
    void Start(std::size_t threads, std::size_t maxQueued, void (*first)() = nullptr) {
        max_ = std::max<std::size_t>(maxQueued, 1);
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
            threads_.emplace_back([this, first] {
                if (first) first();
                Run();
            });
    }
    ~CommandPool() { Stop(); }

    bool TryPost(std::function<void()> job) {
        {
            std::lock_guard hold(lock_);
            if (stopped_ || threads_.empty() || queue_.size() >= max_) return false;
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

    // Joins the threads; what is still queued is dropped.
    void Stop() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard hold(lock_);
            stopped_ = true;
            dropped.swap(queue_);
        }
        wake_.notify_all();
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock hold(lock_);
                wake_.wait(hold, [this] { return stopped_ || !queue_.empty(); });
                if (stopped_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                job();
            } catch (...) {
                // A command that fails (out of memory) must not end the worker.
            }
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t max_ = 1;
    bool stopped_ = false;
};

} // namespace cddb::server
