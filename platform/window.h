// Notification windows: a procedure owned by one thread. Posting to a window
// queues on its owner's queue; dispatch calls the procedure on that thread.
// Handles are registry ids, so a stale handle fails a post instead of
// touching freed memory.
#pragma once

#include "platform/message_queue.h"

#include <cstdint>
#include <functional>

namespace cddb::platform {

using WindowProc = std::function<void(uintptr_t window, uint32_t message, uintptr_t wParam,
                                      intptr_t lParam)>;

// Owned by the calling thread (its queue is created if needed). 0 on failure.
uintptr_t CreateWindow(WindowProc proc);
// Messages still queued for it are dropped.
void DestroyWindow(uintptr_t window);
bool IsWindow(uintptr_t window);
// False when the window is gone or its queue is full; the caller keeps the
// payload then.
bool PostToWindow(uintptr_t window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                  DropFn drop = nullptr);
// Calls the procedure; a message for a destroyed window is dropped.
void DispatchWindowMessage(const Message &message);
// The next message for one of the calling thread's windows within timeoutMs
// (negative: no limit); messages of windows already destroyed are dropped.
bool GetWindowMessage(Message &out, int timeoutMs);
// Destroys every window (library unload).
void DestroyAllWindows();

} // namespace cddb::platform
