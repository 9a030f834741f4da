// Window registry: ids map to a procedure and the owner thread's queue.
#include "platform/window.h"

#include <chrono>
#include <map>
#include <mutex>

namespace cddb::platform {

namespace {
struct WindowRecord {
    WindowProc proc;
    // Weak, so a window does not keep its thread's queue alive; once the queue is gone, posts to
    // the window fail.
    std::weak_ptr<MessageQueue> queue;
};

std::mutex g_windowsMutex;
uintptr_t g_nextWindow = 0x1000;

// Deleted at unload by DestroyAllWindows, never by a static destructor.
std::map<uintptr_t, WindowRecord> *g_windows = nullptr;
// Call with g_windowsMutex held. The map is made on first use, and again if used after
// DestroyAllWindows.
std::map<uintptr_t, WindowRecord> &Windows() {
    if (!g_windows) g_windows = new std::map<uintptr_t, WindowRecord>;
    return *g_windows;
}
} // namespace

// Binds the window to the calling thread's queue. Returns 0 on failure; the first id is 0x1010, as
// the counter is advanced before use.
uintptr_t CreateWindow(WindowProc proc) {
    auto queue = CurrentThreadQueue(true);
    if (!queue) return 0;
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    // Ids advance in steps of 16 so they look like (and never collide with
    // small integers mistaken for) handles.
    uintptr_t id = (g_nextWindow += 16);
    Windows()[id] = WindowRecord{std::move(proc), queue};
    return id;
}

void DestroyWindow(uintptr_t window) {
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        auto it = Windows().find(window);
        if (it == Windows().end()) return;
        queue = it->second.queue.lock();
        Windows().erase(it);
    }
    // Runs after the entry is erased and the mutex released, so drop functions may call the
    // registry themselves.
    if (queue) queue->DropForWindow(window);
}

bool IsWindow(uintptr_t window) {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    return Windows().count(window) != 0;
}

bool PostToWindow(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                  DropFn drop) {
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        auto it = Windows().find(window);
        if (it == Windows().end()) return false;
        queue = it->second.queue.lock();
    }
    if (!queue) return false;
    return queue->Post(Message{window, message, wParam, lParam, drop});
}

void DispatchWindowMessage(const Message &message) {
    // The procedure is copied under the lock and called without it, so it may create, post to or
    // destroy windows, its own included.
    WindowProc proc;
    {
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        auto it = Windows().find(message.window);
        if (it != Windows().end()) proc = it->second.proc;
    }
    // The window went away after the message was queued, or it has no procedure; the message's
    // data still has to be released.
    if (!proc) {
        DropMessage(message);
        return;
    }
    proc(message.window, message.message, message.wParam, message.lParam);
}

bool GetWindowMessage(Message &out, int timeoutMs) {
    auto queue = CurrentThreadQueue(true);
    if (!queue) return false;
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole call. With a time-out of 100 ms, a stale message dropped after
    // 40 ms leaves about 60 ms for the next Get.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        if (!queue->Get(out, wait)) return false;
        // Messages without a window fail this test too and are dropped, not returned.
        if (out.window && IsWindow(out.window)) return true;
        DropMessage(out); // its window is gone
    }
}

void DestroyAllWindows() {
    std::map<uintptr_t, WindowRecord> *windows;
    {
        // Detaches the map under the lock and walks it afterwards without, so drop functions can
        // use the registry. A second call finds null and returns.
        std::lock_guard<std::mutex> lock(g_windowsMutex);
        windows = g_windows;
        g_windows = nullptr;
    }
    if (!windows) return;
    for (auto &entry : *windows)
        if (auto queue = entry.second.queue.lock()) queue->DropForWindow(entry.first);
    delete windows;
}

} // namespace cddb::platform
