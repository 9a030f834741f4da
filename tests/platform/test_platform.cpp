#include "platform/dialog.h"
#include "platform/event.h"
#include "platform/message_queue.h"
#include "platform/ui_thread.h"
#include "platform/window.h"
#include "platform/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cddb::platform {
namespace {

std::atomic<int> g_dropped{0};
void CountDrop(uint32_t, uintptr_t, intptr_t) { ++g_dropped; }

TEST(MessageQueue, BoundedAndClosedQueuesRefusePostsAndDropWhatIsLeft) {
    g_dropped = 0;
    {
        MessageQueue q(2);
        EXPECT_TRUE(q.Post(Message{0, 1, 0, 0, CountDrop}));
        EXPECT_TRUE(q.Post(Message{0, 2, 0, 0, CountDrop}));
        EXPECT_FALSE(q.Post(Message{0, 3, 0, 0, CountDrop})); // full: the poster keeps it
        Message m;
        ASSERT_TRUE(q.Get(m, 0));
        EXPECT_EQ(m.message, 1u);
        q.Close();
        EXPECT_FALSE(q.Post(Message{0, 4, 0, 0, CountDrop}));
    } // message 2 was never delivered
    EXPECT_EQ(g_dropped.load(), 1);
}

TEST(MessageQueue, GetWaitsNoLongerThanItsBound) {
    MessageQueue q;
    Message m;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.Get(m, 50));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(45));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

TEST(Event, AutoResetWakesOneWaitAndManualStaysSet) {
    Event autoReset(false), manual(true);
    autoReset.Set();
    manual.Set();
    EXPECT_TRUE(autoReset.Wait(0));
    EXPECT_FALSE(autoReset.Wait(10));
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
}

class Recorder : public UiThread {
public:
    std::atomic<int> handled{0};
    std::atomic<bool> exited{false};
    std::atomic<int> timeouts{0};

protected:
    bool PreTranslateMessage(const Message &m) override {
        if (m.message == 0x8000) {
            ++handled;
            return true;
        }
        if (m.message == 0x8001) { // arm a watch that only times out
            int id = AddWatch(net::kNoSocket, 0, [this](uint32_t, bool timedOut) {
                if (timedOut) ++timeouts;
            });
            SetWatchDeadline(id, Clock::now() + std::chrono::milliseconds(20));
            return true;
        }
        return false;
    }
    int ExitInstance() override {
        exited = true;
        return 0;
    }
};

template <class F> bool WaitUntil(F f, int ms = 2000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(UiThread, PostsRightAfterStartAreHandledAndStopRunsExit) {
    g_dropped = 0;
    Recorder t;
    ASSERT_TRUE(t.Start());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.Post(0x8000, 0, 0));
    EXPECT_TRUE(WaitUntil([&] { return t.handled == 100; }));
    ASSERT_TRUE(t.Post(0x8001, 0, 0));
    EXPECT_TRUE(WaitUntil([&] { return t.timeouts == 1; }));
    t.RequestStop();
    t.Join();
    EXPECT_TRUE(t.exited);
    EXPECT_FALSE(t.Post(0x8000, 0, 0, CountDrop)); // gone: posting fails
    EXPECT_EQ(g_dropped.load(), 0);
}

TEST(UiThread, StartFailsCleanlyWhenNoThreadCanBeCreated) {
    SetThreadCreationFails(true);
    Recorder t;
    EXPECT_FALSE(t.Start());
    SetThreadCreationFails(false);
}

TEST(UiThread, SocketWatchDeliversReadiness) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    struct Reader : UiThread {
        int fd = -1;
        std::atomic<int> reads{0};
        bool InitInstance() override {
            AddWatch(static_cast<net::Socket>(fd), net::kReadable, [this](uint32_t ready, bool) {
                char c;
                if ((ready & net::kReadable) && read(fd, &c, 1) == 1) ++reads;
            });
            return true;
        }
    } reader;
    reader.fd = fds[0];
    ASSERT_TRUE(reader.Start());
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    EXPECT_TRUE(WaitUntil([&] { return reader.reads == 2; }));
    reader.RequestStop();
    reader.Join();
    close(fds[0]);
    close(fds[1]);
}

TEST(Window, PostsReachTheOwnerAndDestroyedWindowsDropThem) {
    g_dropped = 0;
    int calls = 0;
    uintptr_t w = CreateWindow([&](uintptr_t, uint32_t m, uintptr_t, intptr_t) { calls += m == 7; });
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(PostToWindow(w, 7, 0, 0, CountDrop));
    auto q = CurrentThreadQueue(false);
    ASSERT_TRUE(q);
    Message m;
    ASSERT_TRUE(q->Get(m, 100));
    DispatchWindowMessage(m);
    EXPECT_EQ(calls, 1);

    ASSERT_TRUE(PostToWindow(w, 7, 0, 0, CountDrop));
    DestroyWindow(w);
    EXPECT_EQ(g_dropped.load(), 1);
    EXPECT_FALSE(PostToWindow(w, 7, 0, 0, CountDrop));
    EXPECT_FALSE(IsWindow(w));
}

TEST(WorkerGroup, StopAndJoinEndsWorkersThatWaitOnTheStopFlag) {
    WorkerGroup group;
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(group.Spawn([&](const StopSignal &stop) {
            Waker *const wakers[] = {&stop.Wake()};
            net::SysError error = 0;
            while (!stop.Requested()) Wait(wakers, {}, Deadline::max(), nullptr, &error);
            ++finished;
        }));
    group.StopAndJoin();
    EXPECT_EQ(finished.load(), 4);
    EXPECT_FALSE(group.Spawn([](const StopSignal &) {}));
}

TEST(Wait, WakesForAWakerAReadySocketOrTheDeadlineAndFailsWhenTold) {
    net::ResetSeam();
    Waker a, b;
    Waker *const wakers[] = {&a, &b};
    uint32_t woken = 0;
    net::SysError error = 0;
    EXPECT_EQ(Wait(wakers, {}, DeadlineIn(20), &woken, &error), 0); // only the deadline
    b.Signal();
    EXPECT_EQ(Wait(wakers, {}, Deadline::max(), &woken, &error), 1);
    EXPECT_EQ(woken, 2u);
    EXPECT_EQ(Wait(wakers, {}, Deadline::max(), &woken, &error), 1); // a wait clears nothing
    b.Clear();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SocketWait s{static_cast<net::Socket>(fds[0]), net::kReadable, 0};
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(Wait(wakers, {&s, 1}, DeadlineIn(2000), &woken, &error), 1);
    EXPECT_EQ(s.ready & net::kReadable, net::kReadable);
    EXPECT_EQ(woken, 0u);
    net::FailCall(net::Call::Wait, 1, 12345);
    EXPECT_EQ(Wait(wakers, {&s, 1}, DeadlineIn(2000), &woken, &error), -1);
    EXPECT_EQ(error, 12345u);
    EXPECT_EQ(net::CallCount(net::Call::Wait), 5u);
    close(fds[0]);
    close(fds[1]);
    net::ResetSeam();
}

TEST(WorkerGroup, AParkedWorkerTakesTheNextWorkAndBusyWorkersAreNotShared) {
    net::ResetSeam();
    WorkerGroup group;
    std::atomic<int> ran{0};
    ASSERT_TRUE(group.Spawn([&](const StopSignal &) { ++ran; }));
    ASSERT_TRUE(WaitUntil([&] { return ran == 1 && group.Busy() == 0; }));
    ASSERT_TRUE(group.Spawn([&](const StopSignal &) { ++ran; }));
    ASSERT_TRUE(WaitUntil([&] { return ran == 2 && group.Busy() == 0; }));
    EXPECT_EQ(net::CallCount(net::Call::StartThread), 1u); // the same thread, twice
    // Work that is still running keeps its thread: the next one gets its own.
    std::atomic<bool> release{false};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(group.Spawn([&](const StopSignal &stop) {
            Waker *const wakers[] = {&stop.Wake()};
            net::SysError error = 0;
            while (!release && !stop.Requested()) Wait(wakers, {}, DeadlineIn(5), nullptr, &error);
            ++ran;
        }));
    EXPECT_EQ(net::CallCount(net::Call::StartThread), 2u);
    release = true;
    group.StopAndJoin();
    EXPECT_EQ(ran.load(), 4);
    net::ResetSeam();
}

TEST(UiThread, AWakerWatchRunsWhileItsWakerIsSignalled) {
    struct Watcher : UiThread {
        Waker waker;
        std::atomic<int> calls{0};
        bool InitInstance() override {
            AddWakerWatch(waker, [this](uint32_t ready, bool timedOut) {
                if ((ready & net::kReadable) && !timedOut) ++calls;
                waker.Clear();
            });
            return true;
        }
    } watcher;
    ASSERT_TRUE(watcher.Start());
    watcher.waker.Signal();
    EXPECT_TRUE(WaitUntil([&] { return watcher.calls == 1; }));
    watcher.waker.Signal();
    EXPECT_TRUE(WaitUntil([&] { return watcher.calls == 2; }));
    watcher.RequestStop();
    watcher.Join();
}

TEST(Dialog, AppendGoesToTheEndAndHideKeepsTheText) {
    struct Observer : DialogObserver {
        std::string events;
        void OnShow(const std::string &c) override { events += "S(" + c + ")"; }
        void OnHide() override { events += "H"; }
        void OnClear() override { events += "C"; }
        void OnAppend(const std::string &t) override { events += "A(" + t + ")"; }
        void OnDropFront(std::size_t n) override { events += "D" + std::to_string(n); }
    } observer;
    DialogTemplate t{1, "Caption", 10, 10, "f", 8, true, true, true, true,
                     {ControlTemplate{ControlTemplate::Kind::Edit, 5, "", 0, 0, 1, 1}}};
    Dialog d;
    d.SetObserver(&observer);
    ASSERT_TRUE(d.Create(t));
    d.AppendToEdit(5, "a");
    d.Edit(5)->SetSel(0, 0); // a stray selection does not move where text goes
    d.AppendToEdit(5, "b");
    d.Hide();
    std::string text;
    bool visible = true;
    d.Snapshot(text, visible);
    EXPECT_EQ(text, "ab");
    EXPECT_FALSE(visible);
    d.ClearEdit(5);
    EXPECT_EQ(observer.events, "S(Caption)A(a)A(b)HC");
}

TEST(Dialog, OldestLinesGoWhenTheLimitIsPassed) {
    struct Case {
        std::string_view text;
        std::size_t limit, drop;
    } cases[] = {
        {"ab\r\ncd\r\n", 8, 0},     // fits
        {"ab\r\ncd\r\n", 7, 4},     // the whole first line goes
        {"ab\r\ncd\r\nef", 5, 8},   // as many lines as it takes
        {"abcdef", 4, 2},             // no line end: only what is over
        {"ab\r\ncdefgh", 3, 7},     // the last line alone too long: its tail
    };
    for (const Case &c : cases) EXPECT_EQ(OldestLinesOver(c.text, c.limit), c.drop) << c.text << " " << c.limit;
}

} // namespace
} // namespace cddb::platform
