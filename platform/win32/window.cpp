// Windows on Win32: a CddbWindow is a real window handle. A notification to
// the host is PostMessage to its window; the host interface's windows are
// message-only windows of the library's class whose procedure calls the
// host's function, and their messages are taken with PeekMessage.
#include "platform/window.h"
#include "platform/win32/system.h"

#include <chrono>
#include <mutex>
#include <new>

namespace cddb::platform {

namespace {
constexpr const char *kClassName = "CddbHostWindow";

struct Record {
    WindowProc proc;
};

LRESULT CALLBACK HostWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto *create = reinterpret_cast<CREATESTRUCTA *>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return TRUE;
    }
    auto *record = reinterpret_cast<Record *>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        delete record;
        return 0;
    }
    // The host's own numbers are all WM_USER or above; the system's go on.
    if (record && record->proc && message >= WM_USER) {
        WindowProc proc = record->proc; // the procedure may destroy the window
        proc(reinterpret_cast<uintptr_t>(hwnd), message, wParam, lParam);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

std::once_flag g_classOnce;
bool g_classOk = false;

bool RegisterHostClass() {
    std::call_once(g_classOnce, [] {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = HostWindowProc;
        wc.hInstance = win32::ThisModule();
        wc.lpszClassName = kClassName;
        g_classOk = RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    });
    return g_classOk;
}

bool IsHostWindow(HWND hwnd) {
    char name[32] = {};
    return hwnd && GetClassNameA(hwnd, name, sizeof name) && lstrcmpA(name, kClassName) == 0;
}
} // namespace

uintptr_t CreateWindow(WindowProc proc) {
    if (!RegisterHostClass()) return 0;
    auto *record = new (std::nothrow) Record{std::move(proc)};
    if (!record) return 0;
    HWND hwnd = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, win32::ThisModule(), record);
    if (!hwnd) {
        delete record;
        return 0;
    }
    return reinterpret_cast<uintptr_t>(hwnd);
}

void DestroyWindow(uintptr_t window) {
    HWND hwnd = reinterpret_cast<HWND>(window);
    if (!IsHostWindow(hwnd) || GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) return;
    ::DestroyWindow(hwnd);
    // What was posted to it is not dispatched any more.
    MSG msg;
    while (PeekMessageA(&msg, hwnd, 0, 0, PM_REMOVE)) {
    }
}

bool IsWindow(uintptr_t window) { return window && ::IsWindow(reinterpret_cast<HWND>(window)); }

bool PostToWindow(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam, DropFn) {
    if (!window) return false;
    return PostMessageA(reinterpret_cast<HWND>(window), message, wParam, lParam) != 0;
}

void DispatchWindowMessage(const Message &message) {
    MSG msg{};
    msg.hwnd = reinterpret_cast<HWND>(message.window);
    msg.message = message.message;
    msg.wParam = message.wParam;
    msg.lParam = message.lParam;
    if (!msg.hwnd || !::IsWindow(msg.hwnd)) {
        DropMessage(message);
        return;
    }
    DispatchMessageA(&msg);
}

bool GetWindowMessage(Message &out, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (IsHostWindow(msg.hwnd) && msg.message >= WM_USER) {
                out = Message{reinterpret_cast<uintptr_t>(msg.hwnd), msg.message, msg.wParam, msg.lParam, nullptr};
                return true;
            }
            if (msg.hwnd) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        }
        DWORD wait = INFINITE;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait = static_cast<DWORD>(left);
        }
        MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

// Windows belong to their threads and are destroyed there. The class goes
// with the module: a class a DLL registered outlives its unload, its
// procedure pointing into code no longer there. (It stays while a host
// still has a window of it; unregistering then fails and harms nothing.)
void DestroyAllWindows() {
    if (g_classOk) UnregisterClassA(kClassName, win32::ThisModule());
}

} // namespace cddb::platform
