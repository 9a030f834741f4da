// Library threads on std::thread (the C++ runtime's threads are POSIX
// threads here).
#include "platform/fault_table.h"
#include "platform/thread.h"

#include <system_error>
#include <thread>

namespace cddb::platform {

struct Thread::Impl {
    std::thread thread;
};

Thread::Thread() : impl_(std::make_unique<Impl>()) {}

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
    net::SysError ignored = 0;
    if (impl_->thread.joinable()) return false;
    if (net::detail::Injected(net::Call::StartThread, ignored)) return false;
    try {
        impl_->thread = std::thread(std::move(body));
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void Thread::Join() {
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

bool Thread::Joinable() const { return impl_->thread.joinable(); }

bool Thread::IsCurrent() const { return impl_->thread.get_id() == std::this_thread::get_id(); }

} // namespace cddb::platform
