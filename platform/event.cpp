// Event objects on a mutex and condition variable.
#include "platform/event.h"

#include <chrono>

namespace cddb::platform {

// Keeps a signalled flag under a mutex; waiters test the flag and not the notification, so a Set
// made before the Wait is not lost.
void Event::Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    if (manual_)
        cond_.notify_all();
    else
        cond_.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
}

bool Event::Wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeoutMs < 0) {
        cond_.wait(lock, [this] { return set_; });
    } else if (!cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; })) {
        return false;
    }
    // Still under the lock, so only one waiter takes this signal.
    if (!manual_) set_ = false;
    return true;
}

} // namespace cddb::platform
