// A modeless dialog model: template properties, an edit control with
// selection, caret and replace-selection, a button, and visibility. Only the
// owning thread changes it; a snapshot of the log and visibility can be read
// from any thread, and an observer sees each change as it happens.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::platform {

struct ControlTemplate {
    enum class Kind { PushButton, Edit };
    Kind kind;
    int id;
    std::string text;
    int x, y, width, height;
    bool multiLine = false;
    bool readOnly = false;
    bool autoHScroll = false;
    bool autoVScroll = false;
    bool vScrollBar = false;
    bool tabStop = false;
    bool visible = true;
};

struct DialogTemplate {
    int id;
    std::string caption;
    int width, height; // dialog units
    std::string font;
    int fontPoints;
    bool visible;  // shown as soon as it is created
    bool topmost;  // system-modal
    bool centred;
    bool sysMenu;
    std::vector<ControlTemplate> controls;
};

// What the host may watch.
class DialogObserver {
public:
    virtual ~DialogObserver() = default;
    virtual void OnShow(const std::string &caption) = 0;
    virtual void OnHide() = 0;
    virtual void OnClear() = 0;
    virtual void OnAppend(const std::string &text) = 0;
    // The oldest count bytes of the log went, to make room.
    virtual void OnDropFront(std::size_t count) = 0;
};

// What an edit control holds at most: the system's default for a Win32 edit
// control, set on the native control too, so both drop the same lines.
constexpr std::size_t kEditTextLimit = 30000;
// Bytes to drop from the front of text, whole lines where a line end allows,
// so that it fits in limit.
std::size_t OldestLinesOver(std::string_view text, std::size_t limit);

class EditControl {
public:
    const std::string &Text() const { return text_; }
    // -1 as start selects nothing and puts the caret at the end; -1 as end
    // means the end of the text.
    void SetSel(int start, int end);
    void ReplaceSel(const std::string &text);
    void SetWindowText(const std::string &text);
    void DropFront(std::size_t count);
    void ScrollCaret() { caretVisible_ = true; }
    std::size_t SelStart() const { return selStart_; }
    std::size_t SelEnd() const { return selEnd_; }
    bool CaretInView() const { return caretVisible_; }

private:
    std::string text_;
    std::size_t selStart_ = 0, selEnd_ = 0;
    bool caretVisible_ = true;
};

class Button {
public:
    int id = 0;
    std::string text;
};

class Dialog;

// The backend's window behind a dialog (0: none, as on POSIX, or when no
// window could be made); called on the dialog's own thread.
uintptr_t NativeDialogCreate(const DialogTemplate &tmpl, Dialog *owner);
void NativeDialogShow(uintptr_t dialog, bool visible);
void NativeDialogSetText(uintptr_t dialog, int id, const std::string &text);
void NativeDialogAppend(uintptr_t dialog, int id, const std::string &text);
void NativeDialogDropFront(uintptr_t dialog, int id, std::size_t count);
void NativeDialogDestroy(uintptr_t dialog);

class Dialog {
public:
    virtual ~Dialog();

    // Builds the controls from the template; shows at once when the template
    // says visible. Calls OnInitDialog.
    bool Create(const DialogTemplate &tmpl);
    bool IsCreated() const { return created_; }
    void Show();
    void Hide();
    bool IsVisible() const { return visible_; }
    const DialogTemplate &Template() const { return template_; }
    uintptr_t NativeHandle() const { return native_; } // 0: none

    // The log behind the dialog's edit control, and what the host sees.
    EditControl *Edit(int id);
    Button *FindButton(int id);
    void ClearEdit(int id);
    // Appends; the oldest lines go when the text would pass kEditTextLimit.
    void AppendToEdit(int id, const std::string &text);

    // The user's Close button, Escape key or close box.
    void PressCancel() { OnCancel(); }

    void SetObserver(DialogObserver *observer) { observer_ = observer; }
    // Thread-safe copy of the edit control's text and the visibility.
    void Snapshot(std::string &text, bool &visible) const;

protected:
    virtual bool OnInitDialog() { return true; }
    virtual void OnCancel() { Hide(); }

private:
    void Publish();

    DialogTemplate template_{};
    bool created_ = false;
    bool visible_ = false;
    std::vector<std::pair<int, EditControl>> edits_;
    std::vector<Button> buttons_;
    DialogObserver *observer_ = nullptr;
    uintptr_t native_ = 0;
    mutable std::mutex snapshotMutex_;
    std::string snapshotText_;
    bool snapshotVisible_ = false;
};

} // namespace cddb::platform
