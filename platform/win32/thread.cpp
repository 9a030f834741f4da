// Library threads on _beginthreadex. Each thread holds a reference to the
// module for its whole life and gives it back as it exits
// (FreeLibraryAndExitThread), so a host's FreeLibrary never unmaps code
// under a running library thread, a detached one included.
#include "platform/system_calls.h"
#include "platform/win32/system.h"

#include <new>
#include <process.h>

namespace cddb::platform {

namespace win32 {
namespace {
thread_local bool t_libraryThread = false;
} // namespace
void SetLibraryThread() { t_libraryThread = true; }
bool IsLibraryThread() { return t_libraryThread; }
} // namespace win32

struct Thread::Impl {
    HANDLE handle = nullptr;
    DWORD id = 0;
};

namespace {
struct StartBlock {
    std::function<void()> body;
    HMODULE pin;
};

unsigned __stdcall ThreadMain(void *arg) {
    win32::SetLibraryThread();
    HMODULE pin;
    {
        StartBlock *block = static_cast<StartBlock *>(arg);
        std::function<void()> body = std::move(block->body);
        pin = block->pin;
        delete block;
        body();
    }
    // The last reference may be this one: the code goes as the thread ends.
    if (pin) FreeLibraryAndExitThread(pin, 0);
    return 0;
}
} // namespace

Thread::Thread() : impl_(std::make_unique<Impl>()) {}

Thread::~Thread() { Join(); }

bool sys::StartThread(Thread::Impl &impl, std::function<void()> body) {
    auto *block = new (std::nothrow) StartBlock{std::move(body), nullptr};
    if (!block) return false;
    // Taken here, before the thread runs: a shutdown that follows at once
    // must not find the module unpinned.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThreadMain), &block->pin);
    unsigned id = 0;
    // _beginthreadex sets up the C runtime's per-thread state.
    uintptr_t h = _beginthreadex(nullptr, 0, ThreadMain, block, 0, &id);
    if (!h) {
        if (block->pin) FreeLibrary(block->pin);
        delete block;
        return false;
    }
    impl.handle = reinterpret_cast<HANDLE>(h);
    impl.id = id;
    return true;
}

void Thread::Join() {
    if (!impl_->handle || impl_->id == GetCurrentThreadId()) return;
    WaitForSingleObject(impl_->handle, INFINITE);
    CloseHandle(impl_->handle);
    impl_->handle = nullptr;
    impl_->id = 0;
}

void Thread::Detach() {
    if (!impl_->handle) return;
    CloseHandle(impl_->handle);
    impl_->handle = nullptr;
    impl_->id = 0;
}

bool Thread::Joinable() const { return impl_->handle != nullptr; }

bool Thread::IsCurrent() const { return impl_->handle && impl_->id == GetCurrentThreadId(); }

} // namespace cddb::platform
