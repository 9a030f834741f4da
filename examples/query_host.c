/* A minimal C host of the library: queries one disc and prints the matches.
 *   query_host HOST PORT TOC...   (TOC: first last lead-out offset..., frames)
 */
#include <cddb.h>

#include <stdio.h>
#include <stdlib.h>

enum { QUERY_DONE = 0x500 };

static void on_message(CddbWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam, void *context) {
    (void)window;
    (void)lParam;
    if (message != QUERY_DONE || !wParam) return;
    CddbQueryResult *r = (CddbQueryResult *)wParam;
    for (int i = 0; i < r->count; i++)
        printf("%s %s %s / %s\n", r->categories[i], r->discids[i], r->artists[i], r->titles[i]);
    CDDBFreeQuery(r);
    *(int *)context = 1;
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

    int done = 0;
    CddbWindow window = CDDBCreateWindow(on_message, &done);
    CDDBSettings(argv[1], atoi(argv[2]), 0, NULL, 0, "example", "localhost");
    if (!CDDBQuery(window, QUERY_DONE, toc)) return 1;

    /* A failure posts nothing: it ends in the status log, so wait a bounded time. */
    for (int waited = 0; !done && waited < 100; waited++) {
        CddbMessage m;
        if (CDDBGetMessage(&m, 100) && !FilterDllMsg(&m)) CDDBDispatchMessage(&m);
    }
    if (!done) {
        char log[4096];
        CDDBGetStatusLog(log, sizeof log, NULL);
        fprintf(stderr, "no result; status log:\n%s\n", log);
    }
    CDDBDestroyWindow(window);
    return done ? 0 : 1;
}
