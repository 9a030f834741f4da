// Shared pieces of the Windows tests: a host window with a bounded message
// pump, the process's thread count, and a loopback server on Winsock that
// answers each connection with scripted bytes when the test says so.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace win32test {

struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A top-level window of the test's own class; what reaches it is kept.
class HostWindow {
public:
    explicit HostWindow(int32_t (*messageFilter)(MSG *) = nullptr) : filter(messageFilter) {
        Create();
    }
    void Create() {
        WNDCLASSA wc{};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "CddbTestHost";
        RegisterClassA(&wc);
        hwnd_ = CreateWindowA("CddbTestHost", "test host", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                              wc.hInstance, this);
    }
    ~HostWindow() {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    HWND Handle() const { return hwnd_; }
    // The library's message filter, for hosts linked to it.
    int32_t (*filter)(MSG *) = nullptr;

    // Pumps the thread's queue for up to ms, or until a message reached the
    // window when untilPosted is set.
    std::vector<Posted> Pump(int ms, bool untilPosted) {
        const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
        for (;;) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (filter && filter(&msg)) continue;
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            if (untilPosted && !inbox_.empty()) break;
            const ULONGLONG now = GetTickCount64();
            if (now >= end) break;
            MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        }
        std::vector<Posted> out;
        out.swap(inbox_);
        return out;
    }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            auto *cs = reinterpret_cast<CREATESTRUCTA *>(lParam);
            SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto *self = reinterpret_cast<HostWindow *>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (self && message >= WM_APP) {
            self->inbox_.push_back(Posted{message, wParam, lParam});
            return 0;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
    HWND hwnd_ = nullptr;
    std::vector<Posted> inbox_;
};

inline int ThreadCount() {
    int n = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
}

// Each thread of the process with the module its start address lies in.
template <class F> void ForEachThread(F f) {
    using Query = LONG(WINAPI *)(HANDLE, int, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
        if (e.th32OwnerProcessID != GetCurrentProcessId()) continue;
        void *start = nullptr;
        if (HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, e.th32ThreadID)) {
            if (query) query(t, 9 /* ThreadQuerySetWin32StartAddress */, &start, sizeof start, nullptr);
            CloseHandle(t);
        }
        HMODULE m = nullptr;
        char name[MAX_PATH] = "?";
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(start), &m))
            GetModuleFileNameA(m, name, sizeof name);
        f(e.th32ThreadID, std::string(name));
    }
    CloseHandle(snap);
}

inline std::string DescribeThreads() {
    std::string out;
    ForEachThread([&](DWORD id, const std::string &module) { out += " [" + std::to_string(id) + " " + module + "]"; });
    return out;
}

// Threads started with _beginthreadex, as the library starts all of its own
// (the C runtime's start routine); the test programs start none that way.
inline int LibraryThreadCount() {
    int n = 0;
    ForEachThread([&](DWORD, const std::string &module) {
        const std::string tail = "msvcrt.dll";
        if (module.size() >= tail.size() && _stricmp(module.c_str() + module.size() - tail.size(), tail.c_str()) == 0) ++n;
    });
    return n;
}

inline bool WaitThreadCount(int expected, int ms) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
    while (ThreadCount() != expected) {
        if (GetTickCount64() >= end) return false;
        Sleep(10);
    }
    return true;
}

// Port of the native cddb-server the wrapper script started, or 0.
inline int NativeServerPort() {
    const char *p = std::getenv("CDDB_SERVER_PORT");
    return p ? std::atoi(p) : 0;
}

// Accepts connections on 127.0.0.1; the nth connection (from 0) reads the
// request and then, once Release(n) is called, sends reply[n] and closes.
// With no release it stays silent, as a server that never answers.
class LoopbackServer {
public:
    explicit LoopbackServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listen_, 16);
        int len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (std::size_t i = 0; i < replies_.size(); ++i) releases_.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::thread([this] { Run(); });
    }
    ~LoopbackServer() {
        SetEvent(stop_);
        thread_.join();
        closesocket(listen_);
        for (auto &t : workers_) t.join();
        for (HANDLE h : releases_) CloseHandle(h);
        CloseHandle(stop_);
        WSACleanup();
    }
    int Port() const { return port_; }
    void Release(std::size_t n) { SetEvent(releases_.at(n)); }
    int Accepted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }
    std::string Request(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        return n < requests_.size() ? requests_[n] : std::string();
    }

private:
    void Run() {
        // Closing a socket does not end a blocked accept everywhere: look for
        // the stop between short waits.
        while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(listen_, &readable);
            timeval slice{0, 50000};
            if (select(0, &readable, nullptr, nullptr, &slice) != 1) continue;
            SOCKET s = accept(listen_, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            std::size_t n;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                n = static_cast<std::size_t>(accepted_++);
                requests_.emplace_back();
            }
            workers_.emplace_back([this, s, n] { Serve(s, n); });
        }
    }
    void Serve(SOCKET s, std::size_t n) {
        // The request ends with its empty line, or its body for a POST.
        std::string got;
        char buf[4096];
        DWORD timeout = 200;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
        while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
            int r = recv(s, buf, sizeof buf, 0);
            if (r > 0) {
                got.append(buf, static_cast<std::size_t>(r));
                std::lock_guard<std::mutex> lock(mutex_);
                requests_[n] = got;
                continue;
            }
            if (r == 0 || WSAGetLastError() != WSAETIMEDOUT) break;
            if (n < releases_.size() && got.find("\r\n\r\n") != std::string::npos) break;
        }
        if (n < releases_.size()) {
            HANDLE wait[2] = {releases_[n], stop_};
            if (WaitForMultipleObjects(2, wait, FALSE, 30000) == WAIT_OBJECT_0) {
                const std::string &reply = replies_[n];
                send(s, reply.data(), static_cast<int>(reply.size()), 0);
                shutdown(s, SD_SEND);
            }
        } else {
            WaitForSingleObject(stop_, 30000);
        }
        closesocket(s);
    }

    std::vector<std::string> replies_;
    std::vector<HANDLE> releases_;
    HANDLE stop_;
    SOCKET listen_;
    int port_ = 0;
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    int accepted_ = 0;
    std::vector<std::string> requests_;
};

// Winsock started (the caller cleans up) and a TCP socket bound to a free
// loopback port.
inline SOCKET BoundLoopbackSocket(int *port) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// Listens and never accepts: connections wait in the backlog, as on a
// server that never answers, and the test itself starts no thread.
struct SilentListener {
    int port = 0;
    SOCKET s = BoundLoopbackSocket(&port);
    SilentListener() { listen(s, 16); }
    ~SilentListener() {
        closesocket(s);
        WSACleanup();
    }
};

// The process's processor time so far (user and kernel), in milliseconds.
inline double ProcessCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto ms = [](const FILETIME &f) {
        return static_cast<double>((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

// A loopback port where nothing listens. The socket stays bound and does
// not listen, so a connect is refused and never lands on itself through an
// ephemeral port of the same number.
class RefusingPort {
public:
    RefusingPort() : s_(BoundLoopbackSocket(&port_)) {}
    ~RefusingPort() {
        closesocket(s_);
        WSACleanup();
    }
    int Port() const { return port_; }

private:
    int port_ = 0;
    SOCKET s_;
};

// The status dialog of this process (other test programs may show theirs on
// the same display at the same time).
inline BOOL CALLBACK FindOwnStatusDialog(HWND hwnd, LPARAM out) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char caption[64] = {}, cls[16] = {};
    GetWindowTextA(hwnd, caption, sizeof caption);
    GetClassNameA(hwnd, cls, sizeof cls);
    if (pid == GetCurrentProcessId() && lstrcmpA(cls, "#32770") == 0 && lstrcmpA(caption, "Accessing freedb...") == 0) {
        *reinterpret_cast<HWND *>(out) = hwnd;
        return FALSE;
    }
    return TRUE;
}

inline HWND StatusDialog() {
    HWND found = nullptr;
    EnumWindows(FindOwnStatusDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

inline std::string StatusLog(int32_t *visible = nullptr) {
    char buf[65536];
    CDDBGetStatusLog(buf, sizeof buf, visible);
    return buf;
}

inline bool WaitForLog(HostWindow &host, const std::string &text, int ms) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
    while (StatusLog().find(text) == std::string::npos) {
        if (GetTickCount64() >= end) return false;
        host.Pump(10, false);
    }
    return true;
}

} // namespace win32test
