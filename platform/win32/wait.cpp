// Wake-ups on manual-reset events and the one wait: the wakers' events and
// one WSAEVENT per watched socket under MsgWaitForMultipleObjectsEx, so that
// window messages of a library thread (its dialog) are dispatched while it
// waits. Readiness is read with a zero-time-out select, which keeps it
// level-triggered (FD_WRITE alone would not fire again after a send that
// did not block).
#include "platform/system_calls.h"
#include "platform/win32/system.h"

#include <utility>
#include <vector>

namespace cddb::platform {

namespace {
constexpr uintptr_t kNoHandle = 0;
HANDLE H(uintptr_t h) { return reinterpret_cast<HANDLE>(h); }
SOCKET Sock(net::Socket s) { return static_cast<SOCKET>(static_cast<uintptr_t>(s)); }

DWORD MsUntil(Deadline deadline) {
    if (deadline == Deadline::max()) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left >= static_cast<long long>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(left);
}

bool Watched(const SocketWait &s) { return s.socket != net::kNoSocket && s.interest != 0; }

// Fills the ready flags without waiting; the number of ready sockets, or -1.
int PollSockets(std::span<SocketWait> sockets, net::SysError *error) {
    fd_set readSet, writeSet, exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    bool any = false;
    for (const SocketWait &s : sockets) {
        if (!Watched(s)) continue;
        const SOCKET sock = Sock(s.socket);
        if (s.interest & net::kReadable) FD_SET(sock, &readSet);
        if (s.interest & net::kWritable) FD_SET(sock, &writeSet);
        FD_SET(sock, &exceptSet); // a failed connect shows here
        any = true;
    }
    if (!any) return 0;
    timeval zero{0, 0};
    if (::select(0, &readSet, &writeSet, &exceptSet, &zero) == SOCKET_ERROR) {
        if (error) *error = static_cast<net::SysError>(WSAGetLastError());
        return -1;
    }
    int ready = 0;
    for (SocketWait &s : sockets) {
        if (!Watched(s)) continue;
        const SOCKET sock = Sock(s.socket);
        uint32_t flags = 0;
        if (FD_ISSET(sock, &readSet)) flags |= net::kReadable;
        if (FD_ISSET(sock, &writeSet)) flags |= net::kWritable;
        if (FD_ISSET(sock, &exceptSet)) flags |= net::kHangup;
        s.ready = flags;
        if (flags) ++ready;
    }
    return ready;
}

int SignalledWakers(std::span<Waker *const> wakers, uint32_t *woken) {
    int n = 0;
    for (std::size_t i = 0; i < wakers.size(); ++i) {
        Waker *w = wakers[i];
        if (w && w->Valid() && WaitForSingleObject(H(w->Handle()), 0) == WAIT_OBJECT_0) {
            if (woken && i < 32) *woken |= 1u << i;
            ++n;
        }
    }
    return n;
}

// Dispatches what is queued for the thread's windows; the dialog's keyboard
// (Tab, Escape) goes through IsDialogMessage.
void PumpWindowMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.hwnd) {
            HWND root = GetAncestor(msg.hwnd, GA_ROOT);
            char cls[16] = {};
            if (root && GetClassNameA(root, cls, sizeof cls) && lstrcmpA(cls, "#32770") == 0 &&
                IsDialogMessageA(root, &msg))
                continue;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        // Thread messages of the system's own (none of the library's travel
        // this way) are discarded.
    }
}
} // namespace

Waker::Waker() {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handle_ = e ? reinterpret_cast<uintptr_t>(e) : kNoHandle;
}

Waker::~Waker() {
    if (handle_ != kNoHandle) CloseHandle(H(handle_));
}

bool Waker::Valid() const { return handle_ != kNoHandle; }

void Waker::Signal() {
    if (handle_ != kNoHandle) SetEvent(H(handle_));
}

void Waker::Clear() {
    if (handle_ != kNoHandle) ResetEvent(H(handle_));
}

int sys::Wait(std::span<Waker *const> wakers, std::span<SocketWait> sockets, Deadline deadline, uint32_t *woken,
              net::SysError *error) {
    const bool pump = win32::IsLibraryThread();
    std::vector<HANDLE> handles;
    std::vector<std::pair<SOCKET, WSAEVENT>> socketEvents;
    for (Waker *w : wakers)
        if (w && w->Valid()) handles.push_back(H(w->Handle()));
    int result = 0;
    // What is already queued is dispatched first: the wait below wakes only
    // for input that arrives after it.
    if (pump) PumpWindowMessages();
    for (;;) {
        int ready = PollSockets(sockets, error);
        if (ready < 0) {
            result = -1;
            break;
        }
        ready += SignalledWakers(wakers, woken);
        if (ready > 0) {
            result = ready;
            break;
        }
        const DWORD ms = MsUntil(deadline);
        if (ms == 0) break;
        // Arm the socket events only once: WSAEventSelect records what is
        // already pending, so nothing that happened since the poll is lost.
        if (socketEvents.empty()) {
            for (const SocketWait &s : sockets) {
                if (!Watched(s)) continue;
                WSAEVENT e = WSACreateEvent();
                if (e == WSA_INVALID_EVENT) continue;
                long mask = FD_CLOSE | FD_CONNECT;
                if (s.interest & net::kReadable) mask |= FD_READ | FD_ACCEPT;
                if (s.interest & net::kWritable) mask |= FD_WRITE;
                WSAEventSelect(Sock(s.socket), e, mask);
                socketEvents.emplace_back(Sock(s.socket), e);
                handles.push_back(e);
            }
        }
        if (handles.size() >= MAXIMUM_WAIT_OBJECTS) {
            if (error) *error = WSAENOBUFS;
            result = -1;
            break;
        }
        DWORD r;
        if (pump)
            r = MsgWaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()), handles.data(), ms, QS_ALLINPUT, 0);
        else if (handles.empty())
            r = (Sleep(ms), WAIT_TIMEOUT);
        else
            r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
        if (r == WAIT_FAILED) {
            if (error) *error = static_cast<net::SysError>(GetLastError());
            result = -1;
            break;
        }
        if (pump && r == WAIT_OBJECT_0 + handles.size()) PumpWindowMessages();
        // A socket event only says "look again". Its network events are
        // taken off the socket, which also resets the event: a mere reset
        // leaves them recorded, and the event is set again at once.
        for (auto &se : socketEvents) {
            WSANETWORKEVENTS taken;
            WSAEnumNetworkEvents(se.first, se.second, &taken);
        }
        if (r == WAIT_TIMEOUT && MsUntil(deadline) == 0) {
            // One last look, so that a deadline never hides readiness.
            int last = PollSockets(sockets, error);
            if (last < 0) {
                result = -1;
                break;
            }
            result = last + SignalledWakers(wakers, woken);
            break;
        }
    }
    for (auto &se : socketEvents) {
        WSAEventSelect(se.first, nullptr, 0); // the socket stays non-blocking
        WSACloseEvent(se.second);
    }
    return result;
}

} // namespace cddb::platform
