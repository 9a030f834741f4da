// Dialog model: state changes on the owner thread, observed by the host.
#include "platform/dialog.h"

#include <algorithm>

namespace cddb::platform {

// Both ends are clamped to the text and swapped when reversed, so selStart_ <= selEnd_ <= size
// holds; ReplaceSel depends on this for its unsigned length.
void EditControl::SetSel(int start, int end) {
    const std::size_t size = text_.size();
    if (start < 0) {
        selStart_ = selEnd_ = size;
        return;
    }
    selStart_ = std::min<std::size_t>(static_cast<std::size_t>(start), size);
    selEnd_ = end < 0 ? size : std::min<std::size_t>(static_cast<std::size_t>(end), size);
    if (selEnd_ < selStart_) std::swap(selStart_, selEnd_);
}

// An empty selection makes this a plain insertion at the caret, which then sits behind the new
// text.
void EditControl::ReplaceSel(const std::string &text) {
    text_.replace(selStart_, selEnd_ - selStart_, text);
    selStart_ = selEnd_ = selStart_ + text.size();
}

std::size_t OldestLinesOver(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return 0;
    // With limit 10 and 14 bytes, over is 4 and the search starts at index 3: a line end there
    // cuts exactly 4, one at index 6 cuts 7. Without any, the cut falls inside a line.
    const std::size_t over = text.size() - limit;
    // The line end at or after the last byte that must go ends the cut.
    const std::size_t end = text.find('\n', over - 1);
    return end == std::string_view::npos ? over : end + 1;
}

void EditControl::DropFront(std::size_t count) {
    count = std::min(count, text_.size());
    text_.erase(0, count);
    // An offset inside the dropped part becomes 0; later ones keep pointing at the same character.
    selStart_ = selStart_ > count ? selStart_ - count : 0;
    selEnd_ = selEnd_ > count ? selEnd_ - count : 0;
}

void EditControl::SetWindowText(const std::string &text) {
    text_ = text;
    selStart_ = selEnd_ = 0;
}

Dialog::~Dialog() { NativeDialogDestroy(native_); }

bool Dialog::Create(const DialogTemplate &tmpl) {
    if (created_) return false;
    template_ = tmpl;
    for (const ControlTemplate &c : tmpl.controls) {
        if (c.kind == ControlTemplate::Kind::Edit) {
            EditControl edit;
            edit.SetWindowText(c.text);
            edits_.emplace_back(c.id, edit);
        } else {
            buttons_.push_back(Button{c.id, c.text});
        }
    }
    // Set before OnInitDialog runs, so that a Hide called from an override gets past its created_
    // check.
    created_ = true;
    native_ = NativeDialogCreate(tmpl, this);
    if (!OnInitDialog()) return false;
    if (tmpl.visible) Show();
    return true;
}

void Dialog::Show() {
    visible_ = true;
    NativeDialogShow(native_, true);
    Publish();
    if (observer_) observer_->OnShow(template_.caption);
}

void Dialog::Hide() {
    if (!created_) return;
    visible_ = false;
    NativeDialogShow(native_, false);
    Publish();
    if (observer_) observer_->OnHide();
}

// The pointer goes into edits_, which grows only in Create, and that fills it just once.
EditControl *Dialog::Edit(int id) {
    for (auto &entry : edits_)
        if (entry.first == id) return &entry.second;
    return nullptr;
}

Button *Dialog::FindButton(int id) {
    for (Button &b : buttons_)
        if (b.id == id) return &b;
    return nullptr;
}

void Dialog::ClearEdit(int id) {
    EditControl *edit = Edit(id);
    if (!edit) return;
    edit->SetWindowText("");
    NativeDialogSetText(native_, id, "");
    Publish();
    if (observer_) observer_->OnClear();
}

void Dialog::AppendToEdit(int id, const std::string &text) {
    EditControl *edit = Edit(id);
    if (!edit) return;
    const std::size_t old = edit->Text().size();
    // Measured on the joined text, so drop can reach into the new part. With 100 old bytes and
    // 30050 new ones without a line end, drop is 150: all 100 old bytes go and skip leaves out the
    // first 50 new ones.
    std::size_t drop = OldestLinesOver(edit->Text() + text, kEditTextLimit);
    // Text that alone passes the limit keeps only its own newest lines.
    const std::size_t skip = drop > old ? drop - old : 0;
    drop = std::min(drop, old);
    if (drop > 0) {
        edit->DropFront(drop);
        NativeDialogDropFront(native_, id, drop);
        if (observer_) observer_->OnDropFront(drop);
    }
    const std::string added = skip ? text.substr(skip) : text;
    edit->SetSel(-1, -1);
    edit->ScrollCaret();
    edit->ReplaceSel(added);
    NativeDialogAppend(native_, id, added);
    Publish();
    if (observer_) observer_->OnAppend(added);
}

// Callers publish before OnShow, OnHide, OnClear and OnAppend, with the lock released again, so an
// observer can take a Snapshot there and see the new state. Only the first edit control is copied.
void Dialog::Publish() {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    snapshotText_ = edits_.empty() ? std::string() : edits_.front().second.Text();
    snapshotVisible_ = visible_;
}

void Dialog::Snapshot(std::string &text, bool &visible) const {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    text = snapshotText_;
    visible = snapshotVisible_;
}

} // namespace cddb::platform
