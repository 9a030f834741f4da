// The status dialog's native window: a modeless dialog created from the
// template in the module's resources. The portable model keeps the log and
// visibility the host observes; this mirrors every change onto the real
// controls. Close, Escape and the close box all arrive as IDCANCEL.
#include "platform/dialog.h"
#include "platform/win32/system.h"

namespace cddb::platform {

namespace {
HWND Hwnd(uintptr_t h) { return reinterpret_cast<HWND>(h); }

INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL) {
            if (auto *owner = reinterpret_cast<Dialog *>(GetWindowLongPtrA(hwnd, DWLP_USER))) owner->PressCancel();
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        SetWindowLongPtrA(hwnd, DWLP_USER, 0);
        return FALSE;
    default:
        return FALSE;
    }
}
} // namespace

uintptr_t NativeDialogCreate(const DialogTemplate &tmpl, Dialog *owner) {
    // Without a display no window can be made; the model still runs.
    HWND hwnd = CreateDialogParamA(win32::ThisModule(), MAKEINTRESOURCEA(tmpl.id), nullptr, DialogProc,
                                   reinterpret_cast<LPARAM>(owner));
    // The model's limit, whatever the system's default: both drop alike.
    for (const ControlTemplate &c : tmpl.controls)
        if (hwnd && c.kind == ControlTemplate::Kind::Edit)
            SendDlgItemMessageA(hwnd, c.id, EM_SETLIMITTEXT, kEditTextLimit, 0);
    return reinterpret_cast<uintptr_t>(hwnd);
}

void NativeDialogShow(uintptr_t dialog, bool visible) {
    if (dialog) ShowWindow(Hwnd(dialog), visible ? SW_SHOWNORMAL : SW_HIDE);
}

void NativeDialogSetText(uintptr_t dialog, int id, const std::string &text) {
    if (dialog) SetDlgItemTextA(Hwnd(dialog), id, text.c_str());
}

void NativeDialogAppend(uintptr_t dialog, int id, const std::string &text) {
    if (!dialog) return;
    HWND edit = GetDlgItem(Hwnd(dialog), id);
    if (!edit) return;
    // Selection at the end, caret into view, then replace without undo.
    const LRESULT end = SendMessageA(edit, WM_GETTEXTLENGTH, 0, 0);
    SendMessageA(edit, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
    SendMessageA(edit, EM_SCROLLCARET, 0, 0);
    SendMessageA(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

void NativeDialogDropFront(uintptr_t dialog, int id, std::size_t count) {
    if (!dialog) return;
    HWND edit = GetDlgItem(Hwnd(dialog), id);
    if (!edit) return;
    SendMessageA(edit, EM_SETSEL, 0, static_cast<LPARAM>(count));
    SendMessageA(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
}

void NativeDialogDestroy(uintptr_t dialog) {
    if (dialog && GetWindowThreadProcessId(Hwnd(dialog), nullptr) == GetCurrentThreadId())
        ::DestroyWindow(Hwnd(dialog));
}

} // namespace cddb::platform
