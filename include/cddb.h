/*
 * cddb.h - public interface of the cddb client library.
 *
 * Every request function copies its arguments and the current settings,
 * queues the request to the library's client thread and returns at once
 * (nonzero when queued). The answer arrives later as `message`, posted to
 * `window`: wParam carries the result record (release it with the matching
 * CDDBFree* function), lParam is 0. A submission answered with HTTP 407
 * posts wParam 0, lParam 1. Failures post nothing; they are shown in the
 * library's status window. With CDDBSetOutcomeNotices(1) every request
 * ends in exactly one message instead (see "Outcomes" below).
 *
 * The library serves one request at a time: a new request replaces the one
 * in progress, whose answer then never arrives (with notices on it ends in
 * a CDDB_OUTCOME_WITHDRAWN notice). A host that needs every answer makes
 * the next request once the previous one has ended.
 */
#ifndef CDDB_H
#define CDDB_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(CDDB_BUILDING_LIBRARY)
#    define CDDB_EXPORT __declspec(dllexport)
#  else
#    define CDDB_EXPORT __declspec(dllimport)
#  endif
#  define CDDB_CALL __cdecl
#else
#  define CDDB_EXPORT __attribute__((visibility("default")))
#  define CDDB_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Windows and messages ------------------------------------------- */

#if defined(_WIN32)
typedef void *CddbWindow; /* HWND */
struct tagMSG;
#else
typedef struct CddbWindowObject *CddbWindow;
#endif

/* ---- Records ---------------------------------------------------------- */

/* Table of contents: [0] track count N (0..100); [1..100] track starts in
 * frames (75 per second) after the 2-second lead-in; [101] lead-out. */
typedef int32_t CddbToc[102];

typedef struct CddbReadArgs {
    char *category; /* e.g. "rock" */
    char *discid;   /* 8 hexadecimal digits, as the query listed it */
} CddbReadArgs;

typedef struct CddbQueryResult {
    int32_t count; /* at least 1 */
    char **categories;
    char **discids;
    char **artists;
    char **titles;
} CddbQueryResult;

typedef struct CddbWhomResult {
    char *header1;
    char *header2;
    char *header3;
    int32_t count; /* multiple of 4 */
    char **entries;
} CddbWhomResult;

typedef struct CddbReadResult {
    int32_t count; /* highest TTITLE index + 1 */
    char *discid;
    char *category;
    char *artist;
    char *title;
    char *extd;
    char *year;
    char *genre;
    char **ttitles; /* always 100 strings */
    char **extts;   /* always 100 strings */
} CddbReadResult;

typedef struct CddbSubmitRecord {
    const int32_t *toc; /* a CddbToc */
    const char *category;
    const char *artist;
    const char *title;
    const char *extd;
    const char *year;
    const char *genre;
    const char *ttitle[100];
    const char *extt[100];
} CddbSubmitRecord;

/* ---- Settings ---------------------------------------------------------- */

/* Booleans are 32-bit integers of which only the low byte counts. */
CDDB_EXPORT void CDDB_CALL CDDBSettings(const char *serverHost, int32_t serverPort,
                                        int32_t useProxy, const char *proxyHost,
                                        int32_t proxyPort, const char *userName,
                                        const char *hostName);
CDDB_EXPORT void CDDB_CALL CDDBAuthenticate(int32_t enable, const char *user,
                                            const char *password);

/* The "proto" level of later requests, 1 to 6 (5 until set); at 6 a
 * submission is declared UTF-8 instead of ISO-8859-1. Returns 0 and changes
 * nothing for any other level. */
CDDB_EXPORT int32_t CDDB_CALL CDDBSetProtocolLevel(int32_t level);

/* ---- Requests ---------------------------------------------------------- */

CDDB_EXPORT int32_t CDDB_CALL CDDBWhom(CddbWindow window, uint32_t message);
CDDB_EXPORT int32_t CDDB_CALL CDDBVer(CddbWindow window, uint32_t message);
CDDB_EXPORT int32_t CDDB_CALL CDDBQuery(CddbWindow window, uint32_t message,
                                        const int32_t *toc);
CDDB_EXPORT int32_t CDDB_CALL CDDBRead(CddbWindow window, uint32_t message,
                                       const CddbReadArgs *args);
CDDB_EXPORT int32_t CDDB_CALL CDDBMotd(CddbWindow window, uint32_t message);
CDDB_EXPORT int32_t CDDB_CALL CDDBHelp(CddbWindow window, uint32_t message);
CDDB_EXPORT int32_t CDDB_CALL CDDBLscat(CddbWindow window, uint32_t message);
CDDB_EXPORT int32_t CDDB_CALL CDDBSites(CddbWindow window, uint32_t message);
CDDB_EXPORT int32_t CDDB_CALL CDDBStat(CddbWindow window, uint32_t message);
CDDB_EXPORT int32_t CDDB_CALL CDDBSubmit(CddbWindow window, uint32_t message,
                                         const CddbSubmitRecord *record);

/* ---- Release functions ------------------------------------------------- */

CDDB_EXPORT void CDDB_CALL CDDBFreeWhom(CddbWhomResult *result);
CDDB_EXPORT void CDDB_CALL CDDBFreeVer(char *text);
CDDB_EXPORT void CDDB_CALL CDDBFreeQuery(CddbQueryResult *result);
CDDB_EXPORT void CDDB_CALL CDDBFreeRead(CddbReadResult *result);
CDDB_EXPORT void CDDB_CALL CDDBFreeMotd(char *text);
CDDB_EXPORT void CDDB_CALL CDDBFreeHelp(char *text);
CDDB_EXPORT void CDDB_CALL CDDBFreeLscat(char *text);
CDDB_EXPORT void CDDB_CALL CDDBFreeSites(char *text);
CDDB_EXPORT void CDDB_CALL CDDBFreeStat(char *text);

/* ---- Outcomes ----------------------------------------------------------- */

/* How a request ended, for a host that opted in with CDDBSetOutcomeNotices.
 * With notices on, every request that was queued ends in exactly one message
 * to its window with its own message number:
 *   - a result: wParam the result record, lParam 0, as without notices; a
 *     submission the server accepted delivers a CddbOutcome with cause 0,
 *     code 200 and the server's verdict as text;
 *   - a notice: wParam a CddbOutcome, lParam 2.
 * Every CddbOutcome is released with CDDBFreeOutcome. Without notices the
 * library behaves as described at the top of this file. */
typedef struct CddbOutcome {
    int32_t cause; /* CDDB_OUTCOME_* */
    int32_t code;  /* the HTTP status, CDDB reply code or system error number; 0 if none */
    char *text;    /* one line for a person */
} CddbOutcome;

enum {
    CDDB_OUTCOME_REFUSED = 1,        /* the server (or proxy) refused the connection */
    CDDB_OUTCOME_UNREACHABLE = 2,    /* no connection could be made */
    CDDB_OUTCOME_NAME_NOT_FOUND = 3, /* the host name could not be resolved */
    CDDB_OUTCOME_TIMED_OUT = 4,      /* a time limit of the transfer passed */
    CDDB_OUTCOME_CUT_SHORT = 5,      /* the connection failed before the reply was whole */
    CDDB_OUTCOME_INVALID_REPLY = 6,  /* what came back is no HTTP or CDDB reply */
    CDDB_OUTCOME_HTTP_STATUS = 7,    /* an HTTP status other than success; code holds it */
    CDDB_OUTCOME_PROXY_AUTH = 8,     /* HTTP 407: the proxy wants (other) credentials */
    CDDB_OUTCOME_CDDB_REFUSAL = 9,   /* a CDDB error reply; code and text are the server's */
    CDDB_OUTCOME_NO_MATCH = 10,      /* a query answered 202: no match */
    CDDB_OUTCOME_WITHDRAWN = 11,     /* replaced by a newer request, closed, or shut down */
    CDDB_OUTCOME_OUT_OF_MEMORY = 12
};

/* Turns notices on (nonzero) or off for requests made afterwards; returns
 * the previous setting. Off until set. */
CDDB_EXPORT int32_t CDDB_CALL CDDBSetOutcomeNotices(int32_t enable);
CDDB_EXPORT void CDDB_CALL CDDBFreeOutcome(CddbOutcome *outcome);

/* (major << 16) | (minor << 8) | patch of the library that is loaded; when
 * text is not null, *text is set to the same as "major.minor.patch" (a
 * static string). */
CDDB_EXPORT uint32_t CDDB_CALL CDDBGetVersion(const char **text);

/* ---- Host interface ----------------------------------------------------- */

typedef void (*CddbWindowProc)(CddbWindow window, uint32_t message,
                               uintptr_t wParam, intptr_t lParam, void *context);
typedef struct CddbMessage {
    CddbWindow window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
} CddbMessage;

/* The window belongs to the calling thread: its messages arrive there. */
CDDB_EXPORT CddbWindow CDDB_CALL CDDBCreateWindow(CddbWindowProc proc, void *context);
/* Messages still queued for the window are dropped. */
CDDB_EXPORT void CDDB_CALL CDDBDestroyWindow(CddbWindow window);
/* Next message of the calling thread's queue: 1 = got one, 0 = none within
 * timeoutMs; timeoutMs < 0 waits without limit. */
CDDB_EXPORT int32_t CDDB_CALL CDDBGetMessage(CddbMessage *message, int32_t timeoutMs);
#if !defined(_WIN32)
/* A descriptor that is readable while the calling thread's message queue
 * holds a message, for a main loop to wait on (poll, g_unix_fd_add,
 * QSocketNotifier, libuv) before it calls CDDBGetMessage with timeout 0.
 * Owned by the library: never read, write or close it. -1 on failure. */
CDDB_EXPORT int CDDB_CALL CDDBGetQueueFd(void);
#endif
/* Calls the window's procedure. */
CDDB_EXPORT void CDDB_CALL CDDBDispatchMessage(const CddbMessage *message);
/* Nonzero: the library consumed the message; the host must not dispatch it. */
#if defined(_WIN32)
CDDB_EXPORT int32_t CDDB_CALL FilterDllMsg(struct tagMSG *message); /* MSG* */
#else
CDDB_EXPORT int32_t CDDB_CALL FilterDllMsg(CddbMessage *message);
#endif

/* The status window as seen by the host. */
enum { CDDB_STATUS_SHOW = 1, CDDB_STATUS_HIDE = 2, CDDB_STATUS_CLEAR = 3, CDDB_STATUS_APPEND = 4 };
typedef void (*CddbStatusProc)(int32_t event, const char *text, void *context);
/* Called on the status thread; SHOW carries the caption, APPEND the text. */
CDDB_EXPORT void CDDB_CALL CDDBSetStatusObserver(CddbStatusProc proc, void *context);
/* Copies the log (NUL-terminated, cut to capacity-1 bytes) and returns its
 * full length; stores 1 or 0 in *visible when visible is not null. */
CDDB_EXPORT int32_t CDDB_CALL CDDBGetStatusLog(char *buffer, int32_t capacity, int32_t *visible);
/* As the user pressing Close or Escape. */
CDDB_EXPORT void CDDB_CALL CDDBCloseStatusWindow(void);

/* ---- Shutdown ----------------------------------------------------------- */

/* Stops and joins every thread the library started, destroys the status
 * window and releases every request and message still queued inside the
 * library; returns within a few seconds. Call it from a host thread (not from
 * DllMain) before FreeLibrary: on Windows the library's threads keep the DLL
 * loaded until then. On Linux unloading does the same by itself. A later
 * request starts the threads again. */
CDDB_EXPORT void CDDB_CALL CDDBShutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* CDDB_H */
