// Library threads on std::thread (the C++ runtime's threads are POSIX
// threads here). A detached thread pins the shared object for good: POSIX
// has no way for a thread to unload the code it returns into.
#include "platform/module.h"
#include "platform/system_calls.h"

#include <dlfcn.h>
#include <system_error>
#include <thread>

namespace cddb::platform {

struct Thread::Impl {
    std::thread thread;
};

Thread::Thread() : impl_(std::make_unique<Impl>()) {}

Thread::~Thread() { Join(); }

bool sys::StartThread(Thread::Impl &impl, std::function<void()> body) {
    try {
        impl.thread = std::thread(std::move(body));
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void Thread::Join() {
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

void Thread::Detach() {
    if (!impl_->thread.joinable()) return;
    // Loaded as a shared object: never unloaded now. Linked into a program,
    // the lookup finds no object of that name and nothing is needed.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&ReleaseModule), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    impl_->thread.detach();
}

bool Thread::Joinable() const { return impl_->thread.joinable(); }

bool Thread::IsCurrent() const { return impl_->thread.get_id() == std::this_thread::get_id(); }

} // namespace cddb::platform
