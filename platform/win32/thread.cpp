// Library threads on CreateThread. The first start pins the module, so that
// a host's FreeLibrary never unmaps code under a running library thread;
// the shutdown call gives the pin back once every thread is joined.
#include "platform/fault_table.h"
#include "platform/thread.h"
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
void HoldModuleForThreads();
} // namespace win32

struct Thread::Impl {
    HANDLE handle = nullptr;
    DWORD id = 0;
};

namespace {
struct StartBlock {
    std::function<void()> body;
};

unsigned __stdcall ThreadMain(void *arg) {
    win32::SetLibraryThread();
    {
        StartBlock *block = static_cast<StartBlock *>(arg);
        std::function<void()> body = std::move(block->body);
        delete block;
        body();
    }
    return 0;
}
} // namespace

Thread::Thread() : impl_(std::make_unique<Impl>()) {}

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
    net::SysError ignored = 0;
    if (impl_->handle) return false;
    if (net::detail::Injected(net::Call::StartThread, ignored)) return false;
    win32::HoldModuleForThreads();
    auto *block = new (std::nothrow) StartBlock{std::move(body)};
    if (!block) return false;
    unsigned id = 0;
    // _beginthreadex sets up the C runtime's per-thread state.
    uintptr_t h = _beginthreadex(nullptr, 0, ThreadMain, block, 0, &id);
    if (!h) {
        delete block;
        return false;
    }
    impl_->handle = reinterpret_cast<HANDLE>(h);
    impl_->id = id;
    return true;
}

void Thread::Join() {
    if (!impl_->handle || impl_->id == GetCurrentThreadId()) return;
    WaitForSingleObject(impl_->handle, INFINITE);
    CloseHandle(impl_->handle);
    impl_->handle = nullptr;
    impl_->id = 0;
}

bool Thread::Joinable() const { return impl_->handle != nullptr; }

bool Thread::IsCurrent() const { return impl_->handle && impl_->id == GetCurrentThreadId(); }

} // namespace cddb::platform
