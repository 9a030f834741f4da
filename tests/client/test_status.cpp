// The status window's template and dialog behaviour.
#include "cddb.h"
#include "client/status_thread.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace cddb
