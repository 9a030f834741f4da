// No native window on POSIX: the dialog is its model, which the host
// observes through the library's status interface.
#include "platform/dialog.h"

namespace cddb::platform {

uintptr_t NativeDialogCreate(const DialogTemplate &, Dialog *) { return 0; }
void NativeDialogShow(uintptr_t, bool) {}
void NativeDialogSetText(uintptr_t, int, const std::string &) {}
void NativeDialogAppend(uintptr_t, int, const std::string &) {}
void NativeDialogDropFront(uintptr_t, int, std::size_t) {}
void NativeDialogDestroy(uintptr_t) {}

} // namespace cddb::platform
