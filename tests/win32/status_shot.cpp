// Shows the status dialog for the screenshot test: a request to a server
// that never answers keeps it on screen. Prints "ready X Y W H" (the
// dialog's screen rectangle) once it is visible, then waits until the file
// named on its command line exists, or at most 30 s.
#include "cddb.h"
#include "win32_test.h"

#include <cstdio>

using namespace win32test;

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    HostWindow host{FilterDllMsg};
    LoopbackServer silent({});
    CDDBSettings("127.0.0.1", silent.Port(), 0, nullptr, 0, "user", "example.org");
    if (!CDDBVer(host.Handle(), WM_APP + 1)) return 1;
    if (!WaitForLog(host, "Waiting for the response...", 10000)) {
        std::fprintf(stderr, "no progress; log:\n%s\n", StatusLog().c_str());
        return 1;
    }
    HWND dialog = StatusDialog();
    if (!dialog || !IsWindowVisible(dialog)) {
        std::fprintf(stderr, "the status dialog is not on screen\n");
        return 1;
    }
    host.Pump(500, false); // let it paint
    RECT r;
    GetWindowRect(dialog, &r);
    std::printf("ready %ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    std::fflush(stdout);
    const ULONGLONG end = GetTickCount64() + 30000;
    while (GetTickCount64() < end && GetFileAttributesA(argv[1]) == INVALID_FILE_ATTRIBUTES) host.Pump(50, false);
    CDDBShutdown();
    return 0;
}
