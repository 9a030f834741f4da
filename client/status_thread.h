// The status window's thread and dialog, and what a host sees of them.
#pragma once

#include "platform/dialog.h"
#include "platform/ui_thread.h"

#include <string>

namespace cddb {

class CCddbClient;

constexpr int kStatusTemplateId = 6000;
constexpr int kStatusLogId = 6000;
constexpr int kCloseButtonId = 2;
platform::DialogTemplate StatusDialogTemplate();

class CCddbStatusDialog : public platform::Dialog {
public:
    explicit CCddbStatusDialog(CCddbClient *owner) : owner_(owner) {}

protected:
    bool OnInitDialog() override;
    void OnCancel() override;

private:
    CCddbClient *owner_;
    platform::EditControl *log_ = nullptr;
    platform::Button *close_ = nullptr;
};

class CCddbConnectionThread : public platform::UiThread {
public:
    CCddbConnectionThread() = default;
    ~CCddbConnectionThread() override;
    // Host side of Close: runs OnCancel on this thread, waits a bounded time.
    void CloseFromHost();

protected:
    bool PreTranslateMessage(const platform::Message &message) override;
    int ExitInstance() override;

private:
    CCddbStatusDialog *dialog_ = nullptr;
};

// The drop function of a StatusMsgAppend text that is never appended.
void DropLogText(uint32_t message, uintptr_t wParam, intptr_t lParam);

// Host observer and the log as the host reads it.
void SetStatusObserver(void (*proc)(int32_t, const char *, void *), void *context);
int32_t CopyStatusLog(char *buffer, int32_t capacity, int32_t *visible);
// The window is gone (shutdown): what the host reads is hidden and empty, so
// the next window shows only its own lines. The observer stays.
void ClearStatusView();
void ResetStatusBoard();

} // namespace cddb
