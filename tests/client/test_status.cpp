// The status window's template and dialog behaviour.
#include "cddb.h"
#include "client/messages.h"
#include "client/status_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#endif

namespace cddb {
namespace {

TEST(StatusDialog, TemplateProperties) {
    platform::DialogTemplate t = StatusDialogTemplate();
    EXPECT_EQ(t.id, 6000);
    EXPECT_EQ(t.caption, "Accessing freedb...");
    EXPECT_EQ(t.width, 223);
    EXPECT_EQ(t.height, 100);
    EXPECT_TRUE(t.visible && t.topmost && t.centred);
    ASSERT_EQ(t.controls.size(), 2u);
    const auto &close = t.controls[0];
    EXPECT_EQ(close.id, 2);
    EXPECT_EQ(close.text, "Close");
    EXPECT_EQ(std::vector<int>({close.x, close.y, close.width, close.height}), std::vector<int>({85, 79, 50, 14}));
    const auto &log = t.controls[1];
    EXPECT_EQ(log.id, 6000);
    EXPECT_TRUE(log.multiLine && log.readOnly && log.vScrollBar);
    EXPECT_EQ(std::vector<int>({log.x, log.y, log.width, log.height}), std::vector<int>({7, 7, 209, 56}));
}

TEST(StatusDialog, CancelHidesAndKeepsTheDialogForTheNextShow) {
    // One thread with a status window at a time: Wine's edit controls share
    // their text-layout cache between threads without a lock, and a second
    // thread's window beside the library's corrupts it.
    CDDBShutdown();
    CCddbStatusDialog dialog(nullptr);
    ASSERT_TRUE(dialog.Create(StatusDialogTemplate()));
    EXPECT_TRUE(dialog.IsVisible());
    dialog.AppendToEdit(kStatusLogId, "Connecting...");
    dialog.AppendToEdit(kStatusLogId, "Connected.\r\n");
    EXPECT_EQ(dialog.Edit(kStatusLogId)->Text(), "Connecting...Connected.\r\n");
    EXPECT_TRUE(dialog.Edit(kStatusLogId)->CaretInView());
    dialog.PressCancel();
    EXPECT_FALSE(dialog.IsVisible());
    EXPECT_TRUE(dialog.IsCreated());
}

// A long session's verdict must still show: the oldest lines make room.
TEST(StatusDialog, TheLogKeepsTheNewestLines) {
    CDDBShutdown(); // one window-owning thread at a time (see above)
    CCddbStatusDialog dialog(nullptr);
    ASSERT_TRUE(dialog.Create(StatusDialogTemplate()));
    std::string all;
    for (int i = 0; all.size() < 3 * platform::kEditTextLimit; ++i) {
        const std::string line = "Line " + std::to_string(i) + std::string(300, '.') + "\r\n";
        dialog.AppendToEdit(kStatusLogId, line);
        all += line;
    }
    dialog.AppendToEdit(kStatusLogId, "Connection closed.\r\n");
    all += "Connection closed.\r\n";
    const std::string &text = dialog.Edit(kStatusLogId)->Text();
    EXPECT_LE(text.size(), platform::kEditTextLimit);
    EXPECT_GT(text.size(), platform::kEditTextLimit - 400);
    EXPECT_TRUE(all.ends_with(text));
    EXPECT_TRUE(text.starts_with("Line ")) << text.substr(0, 40); // whole lines only
    EXPECT_EQ(all[all.size() - text.size() - 1], '\n');
#ifdef _WIN32
    // The real edit control shows the same text.
    if (HWND hwnd = reinterpret_cast<HWND>(dialog.NativeHandle())) {
        std::string shown(platform::kEditTextLimit + 1, '\0');
        shown.resize(GetDlgItemTextA(hwnd, kStatusLogId, shown.data(), static_cast<int>(shown.size())));
        EXPECT_EQ(shown, text);
    }
#endif
}

// What the host reads drops the same lines as the window.
TEST(StatusDialog, TheHostsCopyKeepsTheNewestLinesToo) {
    CDDBShutdown();
    CCddbConnectionThread thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Post(StatusMsgShow, 0, 0));
    std::string all;
    for (int i = 0; all.size() < 2 * platform::kEditTextLimit; ++i) {
        const std::string line = "Line " + std::to_string(i) + std::string(300, '.') + "\r\n";
        ASSERT_TRUE(thread.Post(StatusMsgAppend, reinterpret_cast<uintptr_t>(new std::string(line)), 0, DropLogText));
        all += line;
    }
    ASSERT_TRUE(thread.Post(StatusMsgAppend, reinterpret_cast<uintptr_t>(new std::string("The end.\r\n")), 0,
                            DropLogText));
    all += "The end.\r\n";
    auto hostCopy = [] {
        std::string copy(static_cast<std::size_t>(CopyStatusLog(nullptr, 0, nullptr)), '\0');
        CopyStatusLog(copy.data(), static_cast<int32_t>(copy.size() + 1), nullptr);
        return copy;
    };
    std::string log;
    for (int i = 0; i < 1000 && !(log = hostCopy()).ends_with("The end.\r\n"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(log.size(), platform::kEditTextLimit);
    EXPECT_TRUE(log.starts_with("Line ") && all.ends_with(log)) << log.substr(0, 40);
    thread.RequestStop();
    thread.Join();
    CDDBShutdown();
}

} // namespace
} // namespace cddb
