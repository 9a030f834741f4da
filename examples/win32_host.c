/* A plain Win32 host of cddb.dll: a window of its own class, a GetMessage
 * loop that offers every message to FilterDllMsg, a query and then a read of
 * the first match, both printed.
 *   win32_host HOST PORT FIRST LAST LEADOUT OFFSET...   (frames, with lead-in)
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cddb.h>

#include <stdio.h>
#include <stdlib.h>

enum { QUERY_DONE = WM_APP + 1, READ_DONE = WM_APP + 2, GIVE_UP = 1 };

static int g_status = 1;

static LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case QUERY_DONE: {
        CddbQueryResult *r = (CddbQueryResult *)wParam;
        if (!r) break;
        for (int i = 0; i < r->count; i++)
            printf("%s %s %s / %s\n", r->categories[i], r->discids[i], r->artists[i], r->titles[i]);
        CddbReadArgs args = {r->categories[0], r->discids[0]};
        /* The arguments are copied by the call: the record can go at once. */
        int queued = CDDBRead(window, READ_DONE, &args);
        CDDBFreeQuery(r);
        if (!queued) PostQuitMessage(1);
        return 0;
    }
    case READ_DONE: {
        CddbReadResult *r = (CddbReadResult *)wParam;
        if (!r) break;
        printf("read %s %s: %s / %s, %d tracks, first \"%s\"\n", r->category, r->discid, r->artist, r->title,
               (int)r->count, r->ttitles[0]);
        CDDBFreeRead(r);
        g_status = 0;
        PostQuitMessage(0);
        return 0;
    }
    case WM_TIMER:
        if (wParam == GIVE_UP) {
            char log[4096];
            CDDBGetStatusLog(log, sizeof log, NULL);
            fprintf(stderr, "no result in time; status log:\n%s\n", log);
            PostQuitMessage(1);
            return 0;
        }
        break;
    }
    (void)lParam;
    return DefWindowProcA(window, message, wParam, lParam);
}

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s HOST PORT FIRST LAST LEADOUT OFFSET...\n", argv[0]);
        return 2;
    }
    int first = atoi(argv[3]), last = atoi(argv[4]);
    int tracks = last - first + 1;
    if (tracks < 1 || tracks > 99 || argc != 6 + tracks) {
        fprintf(stderr, "bad table of contents\n");
        return 2;
    }
    CddbToc toc = {0};
    toc[0] = tracks;
    for (int i = 0; i < tracks; i++) toc[1 + i] = atoi(argv[6 + i]) - 150; /* the table leaves out the lead-in */
    toc[101] = atoi(argv[5]) - 150;

    WNDCLASSA wc = {0};
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "Win32CddbHost";
    if (!RegisterClassA(&wc)) return 1;
    HWND window = CreateWindowA("Win32CddbHost", "cddb host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, NULL, NULL,
                                wc.hInstance, NULL);
    if (!window) {
        fprintf(stderr, "cannot create a window (no display?)\n");
        return 1;
    }
    SetTimer(window, GIVE_UP, 20000, NULL);

    CDDBSettings(argv[1], atoi(argv[2]), 0, NULL, 0, "example", "localhost");
    if (!CDDBQuery(window, QUERY_DONE, toc)) return 1;

    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        if (FilterDllMsg(&msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    DestroyWindow(window);
    CDDBShutdown();
    return g_status;
}
