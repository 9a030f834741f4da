// Status window: a dialog on its own thread, reached only through its queue.
#include "client/status_thread.h"

#include "client/client.h"
#include "client/messages.h"
#include "cddb.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace cddb {

namespace {

// Runs the status window on its own thread and keeps a copy of its state for the host. Other
// threads post messages, PreTranslateMessage applies them to the dialog, and the dialog reports
// its changes to the StatusBoard, its observer. The host-facing functions use only the board,
// under its mutex, and never touch the dialog. Heap arguments travel in wParam: the handler takes
// them over, and a drop function frees those of messages that are not handled. The board may be
// deleted only after the status thread has ended.
constexpr int kHostCloseWaitMs = 2000;

// What the host sees: the observer it set and a copy of the log.
struct StatusBoard : platform::DialogObserver {
    std::mutex mutex;
    void (*proc)(int32_t, const char *, void *) = nullptr;
    void *context = nullptr;
    std::string log;
    bool visible = false;

    // The observer is copied under the lock but called after its release, so it may call
    // CopyStatusLog or SetStatusObserver from inside the callback; with the lock held, that would
    // deadlock.
    void Notify(int32_t event, const std::string &text) {
        void (*p)(int32_t, const char *, void *);
        void *c;
        {
            std::lock_guard<std::mutex> lock(mutex);
            p = proc;
            c = context;
        }
        if (p) p(event, text.c_str(), c);
    }
    // The state changes before the observer hears of it, so a host that reads the board from its
    // callback already finds the window visible. The other events keep the same order.
    void OnShow(const std::string &caption) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            visible = true;
        }
        Notify(CDDB_STATUS_SHOW, caption);
    }
    void OnHide() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            visible = false;
        }
        Notify(CDDB_STATUS_HIDE, std::string());
    }
    void OnClear() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.clear();
        }
        Notify(CDDB_STATUS_CLEAR, std::string());
    }
    void OnAppend(const std::string &text) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            log += text;
        }
        Notify(CDDB_STATUS_APPEND, text);
    }
    // Keeps the copy in step when the control sheds its oldest text. The observer gets no event
    // for this.
    void OnDropFront(std::size_t count) override {
        std::lock_guard<std::mutex> lock(mutex);
        log.erase(0, std::min(count, log.size()));
    }
};

// Deleted at unload by ResetStatusBoard, after the status thread is gone.
std::atomic<StatusBoard *> g_board{nullptr};
std::mutex g_boardCreate;
// Creates the board on first use. The acquire load pairs with the release store, so a thread that
// sees the pointer also sees a finished board; the second look under the lock stops two first
// callers from making two.
StatusBoard &Board() {
    StatusBoard *board = g_board.load(std::memory_order_acquire);
    if (board) return *board;
    std::lock_guard<std::mutex> lock(g_boardCreate);
    board = g_board.load(std::memory_order_relaxed);
    if (!board) {
        board = new StatusBoard;
        g_board.store(board, std::memory_order_release);
    }
    return *board;
}

// Frees only the message's own reference; the event lives on while CloseFromHost still holds the
// other one.
void DropCancel(uint32_t, uintptr_t wParam, intptr_t) {
    delete reinterpret_cast<std::shared_ptr<platform::Event> *>(wParam);
}

} // namespace

void DropLogText(uint32_t, uintptr_t wParam, intptr_t) { delete reinterpret_cast<std::string *>(wParam); }

platform::DialogTemplate StatusDialogTemplate() {
    using K = platform::ControlTemplate::Kind;
    platform::DialogTemplate t{};
    t.id = kStatusTemplateId;
    t.caption = "Accessing freedb...";
    t.width = 223;
    t.height = 100;
    t.font = "MS Sans Serif";
    t.fontPoints = 8;
    t.visible = true;
    t.topmost = true;
    t.centred = true;
    t.sysMenu = true;
    platform::ControlTemplate close{K::PushButton, kCloseButtonId, "Close", 85, 79, 50, 14};
    close.tabStop = true;
    platform::ControlTemplate log{K::Edit, kStatusLogId, "", 7, 7, 209, 56};
    log.multiLine = log.readOnly = log.autoHScroll = log.autoVScroll = log.vScrollBar = true;
    log.tabStop = true;
    t.controls = {close, log};
    return t;
}

bool CCddbStatusDialog::OnInitDialog() {
    log_ = Edit(kStatusLogId);
    close_ = FindButton(kCloseButtonId);
    return true;
}

// The dialog is hidden, not destroyed, so the next StatusMsgShow can use it again.
void CCddbStatusDialog::OnCancel() {
    if (owner_) owner_->Post(ClientMsgClose, 0, 0);
    Hide();
}

// The thread is joined before dialog_ is touched, and here rather than in the base class, so that
// it never runs on a half-destroyed object. After a normal exit ExitInstance has already set
// dialog_ to null.
CCddbConnectionThread::~CCddbConnectionThread() {
    RequestStop();
    Join();
    delete dialog_;
}

bool CCddbConnectionThread::PreTranslateMessage(const platform::Message &m) {
    switch (m.message) {
    case StatusMsgShow:
        // Only the first show reads the client pointer in wParam; later ones clear the old lines
        // and keep the first owner.
        if (dialog_) {
            dialog_->ClearEdit(kStatusLogId);
            dialog_->Show();
        } else {
            dialog_ = new CCddbStatusDialog(reinterpret_cast<CCddbClient *>(m.wParam));
            // Set before Create, so that what the dialog reports while it is being made reaches
            // the board.
            dialog_->SetObserver(&Board());
            dialog_->Create(StatusDialogTemplate());
        }
        return true;
    case StatusMsgHide:
        if (dialog_) dialog_->Hide();
        return true;
    case StatusMsgAppend: {
        // Takes the text over before dialog_ is tested, so it is freed even when there is no
        // dialog.
        std::unique_ptr<std::string> text(reinterpret_cast<std::string *>(m.wParam));
        if (dialog_ && text) dialog_->AppendToEdit(kStatusLogId, *text);
        return true;
    }
    case StatusMsgCancel: {
        std::unique_ptr<std::shared_ptr<platform::Event>> done(
            reinterpret_cast<std::shared_ptr<platform::Event> *>(m.wParam));
        if (dialog_ && dialog_->IsVisible()) dialog_->PressCancel();
        // Set even when there was nothing to cancel, or CloseFromHost would sit out its whole time
        // limit.
        if (done && *done) (*done)->Set();
        return true;
    }
    default:
        return false;
    }
}

int CCddbConnectionThread::ExitInstance() {
    // Destroyed here, on its own thread: a window the system takes down at
    // the thread's end gets no WM_NCDESTROY, and the edit control's text
    // stayed allocated (about 20 KB per shutdown under Wine).
    if (dialog_) dialog_->SetObserver(nullptr);
    // With the observer detached, taking the dialog down sends the host no event.
    delete dialog_;
    dialog_ = nullptr;
    return 0;
}

// The event is shared by the waiter and the message, so if the wait runs out first, the status
// thread still sets a live event.
void CCddbConnectionThread::CloseFromHost() {
    auto done = std::make_shared<platform::Event>(true);
    auto arg = std::make_unique<std::shared_ptr<platform::Event>>(done);
    if (!Post(StatusMsgCancel, reinterpret_cast<uintptr_t>(arg.get()), 0, DropCancel)) return;
    arg.release();
    // On the status thread itself, as in an observer callback, a wait would block the loop that
    // has to handle the message.
    if (!IsCurrentThread()) done->Wait(kHostCloseWaitMs);
}

void SetStatusObserver(void (*proc)(int32_t, const char *, void *), void *context) {
    std::lock_guard<std::mutex> lock(Board().mutex);
    Board().proc = proc;
    Board().context = context;
}

// Returns the full length, not the copied one: a log of 10 characters with capacity 4 gives 3
// characters, a terminator and the result 10.
int32_t CopyStatusLog(char *buffer, int32_t capacity, int32_t *visible) {
    std::lock_guard<std::mutex> lock(Board().mutex);
    const std::string &log = Board().log;
    if (buffer && capacity > 0) {
        std::size_t n = std::min<std::size_t>(log.size(), static_cast<std::size_t>(capacity - 1));
        std::memcpy(buffer, log.data(), n);
        buffer[n] = '\0';
    }
    if (visible) *visible = Board().visible ? 1 : 0;
    return static_cast<int32_t>(std::min<std::size_t>(log.size(), INT32_MAX));
}

// Reads g_board directly, so that a shutdown does not create a board just to clear it.
void ClearStatusView() {
    StatusBoard *board = g_board.load(std::memory_order_acquire);
    if (!board) return;
    std::lock_guard<std::mutex> lock(board->mutex);
    board->log.clear();
    board->visible = false;
}

void ResetStatusBoard() {
    std::lock_guard<std::mutex> lock(g_boardCreate);
    delete g_board.exchange(nullptr);
}

} // namespace cddb
