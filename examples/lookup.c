/* TOC in, artist and title out: the smallest useful host of the library.
 *   lookup HOST PORT FIRST LAST LEADOUT OFFSET...   (frames, as cd-discid and MusicBrainz write them)
 * Prints the artist and the title of the disc's first match, one a line, and
 * exits 0. With outcome notices on, every request ends in exactly one
 * message, so no match (or any failure) ends the program at once: the
 * library's reason goes to standard error and the exit status is 1.
 * It waits on the library's queue descriptor with poll, as a GTK, Qt or
 * libuv main loop would.
 */
#include <cddb.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

enum { QUERY_DONE = 0x500 }; /* the message number this host chose */

static int status = -1; /* until the query has ended */

static void on_message(CddbWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam, void *context) {
    (void)window;
    (void)context;
    if (message != QUERY_DONE) return;
    if (lParam == 2) { /* a notice: how the request ended */
        CddbOutcome *outcome = (CddbOutcome *)wParam;
        fprintf(stderr, "lookup: %s\n", outcome->text);
        CDDBFreeOutcome(outcome);
        status = 1;
        return;
    }
    CddbQueryResult *r = (CddbQueryResult *)wParam;
    printf("%s\n%s\n", r->artists[0], r->titles[0]);
    CDDBFreeQuery(r);
    status = 0;
}

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s HOST PORT FIRST LAST LEADOUT OFFSET...\n", argv[0]);
        return 2;
    }
    int first = atoi(argv[3]), last = atoi(argv[4]);
    int tracks = last - first + 1;
    if (tracks < 1 || tracks > 99 || argc != 6 + tracks) {
        fprintf(stderr, "lookup: bad table of contents\n");
        return 2;
    }
    CddbToc toc = {0}; /* [0] tracks, [1..] starts, [101] lead-out, in frames without the lead-in */
    toc[0] = tracks;
    for (int i = 0; i < tracks; i++) toc[1 + i] = atoi(argv[6 + i]) - 150;
    toc[101] = atoi(argv[5]) - 150;

    CDDBSetOutcomeNotices(1);
    CddbWindow window = CDDBCreateWindow(on_message, NULL);
    CDDBSettings(argv[1], atoi(argv[2]), 0, NULL, 0, "example", "localhost");
    if (!window || !CDDBQuery(window, QUERY_DONE, toc)) return 1;
    struct pollfd queue = {CDDBGetQueueFd(), POLLIN, 0};
    /* The library bounds every transfer; this bounds the wait for its end. */
    for (int waited = 0; status < 0 && waited < 120; waited++) {
        if (poll(&queue, 1, 1000) <= 0) continue;
        CddbMessage m;
        while (CDDBGetMessage(&m, 0))
            if (!FilterDllMsg(&m)) CDDBDispatchMessage(&m);
    }
    CDDBDestroyWindow(window);
    return status < 0 ? 1 : status;
}
