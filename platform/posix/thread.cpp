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
    // Unloading holds the loader's lock, which a pin would wait for, and
    // the code goes when it is done: wait for the thread then. A host that
    // calls CDDBShutdown first never waits.
    if (UnloadInProgress()) {
        Join();
        return;
    }
    // Loaded as a shared object: never unloaded now. Linked into a program,
    // the lookup finds no object of that name and nothing is needed.
    static const bool pinned = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void *>(&ReleaseModule), &info) && info.dli_fname &&
               dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    (void)pinned;
    impl_->thread.detach();
}

bool Thread::Joinable() const { return impl_->thread.joinable(); }

bool Thread::IsCurrent() const { return impl_->thread.get_id() == std::this_thread::get_id(); }

} // namespace cddb::platform
