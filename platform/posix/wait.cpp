// Wake-ups on eventfd and the one wait on poll(): the wakers' descriptors
// and the sockets together, bounded only by the caller's deadline.
#include "platform/system_calls.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace cddb::platform {

namespace {
constexpr uintptr_t kNoHandle = ~uintptr_t{0};
int Fd(uintptr_t h) { return static_cast<int>(h); }

// Converts a deadline to poll's time-out: -1 for no deadline, 0 for one that has passed. Rounding
// up matters: 0.2 ms left becomes 1, where 0 would make callers spin until the deadline.
int MsUntil(Deadline deadline) {
    if (deadline == Deadline::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left >= INT_MAX ? INT_MAX : static_cast<int>(left);
}
} // namespace

Waker::Waker() {
    // Non-blocking, so Clear on a waker that was not signalled returns at once.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    handle_ = fd < 0 ? kNoHandle : static_cast<uintptr_t>(fd);
}

Waker::~Waker() {
    if (handle_ != kNoHandle) close(Fd(handle_));
}

bool Waker::Valid() const { return handle_ != kNoHandle; }

void Waker::Signal() {
    if (handle_ == kNoHandle) return;
    uint64_t one = 1;
    const ssize_t n = write(Fd(handle_), &one, sizeof one);
    (void)n; // a saturated counter still reads as signalled
}

void Waker::Clear() {
    if (handle_ == kNoHandle) return;
    uint64_t value;
    // One read resets the whole counter, so several signals before it count as a single wake-up.
    const ssize_t n = read(Fd(handle_), &value, sizeof value);
    (void)n;
}

int sys::Wait(std::span<Waker *const> wakers, std::span<SocketWait> sockets, Deadline deadline, uint32_t *woken,
              net::SysError *error) {
    // Up to eight entries stay on the stack; 3 wakers and 6 sockets make 9 and go to the heap.
    pollfd local[8];
    std::vector<pollfd> heap;
    const std::size_t count = wakers.size() + sockets.size();
    pollfd *fds = local;
    if (count > sizeof local / sizeof local[0]) {
        heap.resize(count);
        fds = heap.data();
    }
    std::size_t n = 0;
    // poll skips an entry with descriptor -1 and reports no events for it. Unusable wakers and
    // unwatched sockets therefore keep their slots, and results map back by index.
    for (Waker *w : wakers) fds[n++] = pollfd{w && w->Valid() ? Fd(w->Handle()) : -1, POLLIN, 0};
    for (const SocketWait &s : sockets) {
        short events = 0;
        if (s.interest & net::kReadable) events |= POLLIN;
        if (s.interest & net::kWritable) events |= POLLOUT;
        const bool watched = s.socket != net::kNoSocket && s.interest != 0;
        fds[n++] = pollfd{watched ? static_cast<int>(static_cast<uintptr_t>(s.socket)) : -1, events, 0};
    }
    for (;;) {
        const int r = poll(fds, static_cast<nfds_t>(n), MsUntil(deadline));
        // A signal interrupted the wait. The time-out is worked out anew from the deadline, so
        // interruptions do not lengthen it.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            if (error) *error = static_cast<net::SysError>(errno);
            return -1;
        }
        if (r == 0) return 0;
        break;
    }
    int ready = 0;
    for (std::size_t i = 0; i < wakers.size(); ++i) {
        if (fds[i].revents & POLLIN) {
            // The mask has 32 bits; a waker beyond that still counts in ready but leaves no bit.
            if (woken && i < 32) *woken |= 1u << i;
            ++ready;
        }
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const short re = fds[wakers.size() + i].revents;
        uint32_t flags = 0;
        if (re & POLLIN) flags |= net::kReadable;
        if (re & POLLOUT) flags |= net::kWritable;
        // poll reports these conditions even when they were not asked for, so a socket can come
        // back with kHangup alone.
        if (re & (POLLERR | POLLHUP | POLLNVAL)) flags |= net::kHangup;
        sockets[i].ready = flags;
        if (flags) ++ready;
    }
    // A deadline that passed while poll() reported nothing new counts as
    // passed.
    return ready;
}

} // namespace cddb::platform
