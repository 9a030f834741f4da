// Torture of every command end to end: a clean run counts the command's
// calls through the platform seam and its allocations; then each call in
// turn fails with each error it can plausibly give, and, separately, each
// allocation in turn throws std::bad_alloc. Every run must end, within a
// bound, with the right result posted or with none and a log line naming the
// failure; the connection is closed, no sanitizer speaks, nothing leaks, and
// the library's threads live on for the next command.
#include "allocation.h"
#include "origin.h"

#include "api/settings.h"
#include "base/log_text.h"
#include "host.h"
#include "http/limits.h"
#include "platform/net.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netdb.h>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define CDDB_TORTURE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CDDB_TORTURE_LEAK_CHECK 1
#endif
#endif
#ifdef CDDB_TORTURE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace cddb {
namespace {

using Clock = std::chrono::steady_clock;
using net::Call;
using test::Received;
using test::StatusLog;
using test::TestHost;
using torture::Origin;

// The message a run's request ends with; with notices each run has its own,
// so that the late end of a run given up (a withdrawal, at the latest) is
// told from the next run's.
uint32_t g_message = 0x900;
const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kVerdict = "OK, submission has been sent.";

// ---- the commands -------------------------------------------------------

struct Command {
    const char *name;
    const char *cmd; // the cmd= word the server answers
    int32_t (*start)(CddbWindow window);
    std::string reply;
    std::string check;
    // "" when the result is the one expected; it is released either way.
    std::string (*verify)(uintptr_t result, const std::string &check);
    bool proxyOnly = false; // sites asks the built-in server: only named through a proxy
};

std::string Text(uintptr_t r, const std::string &check) {
    std::string got = reinterpret_cast<char *>(r);
    CDDBFreeMotd(reinterpret_cast<char *>(r));
    return got == check ? "" : "text \"" + got + "\"";
}

std::string Query(uintptr_t r, const std::string &check) {
    auto *q = reinterpret_cast<CddbQueryResult *>(r);
    std::string got = q->count == 2 ? std::string(q->categories[1]) + "|" + q->discids[1] + "|" + q->artists[1] + "|" +
                                          q->titles[1]
                                    : "count " + std::to_string(q->count);
    CDDBFreeQuery(q);
    return got == check ? "" : "query " + got;
}

std::string Read(uintptr_t r, const std::string &check) {
    auto *d = reinterpret_cast<CddbReadResult *>(r);
    std::string got = std::string(d->category) + "|" + d->discid + "|" + d->artist + "|" + d->title + "|" +
                      d->ttitles[1] + "|" + std::to_string(d->count);
    CDDBFreeRead(d);
    return got == check ? "" : "read " + got;
}

std::string Whom(uintptr_t r, const std::string &check) {
    auto *w = reinterpret_cast<CddbWhomResult *>(r);
    std::string got = std::string(w->header1) + "|" + std::to_string(w->count) + "|" + (w->count ? w->entries[3] : "");
    CDDBFreeWhom(w);
    return got == check ? "" : "whom " + got;
}

int32_t StartQuery(CddbWindow w) {
    int32_t toc[102] = {2, 0, 15000};
    toc[101] = 30000;
    return CDDBQuery(w, g_message, toc);
}

int32_t StartRead(CddbWindow w) {
    char category[] = "rock", discid[] = "06019002";
    CddbReadArgs args{category, discid};
    return CDDBRead(w, g_message, &args);
}

int32_t StartSubmit(CddbWindow w) {
    int32_t toc[102] = {2, 0, 15000};
    toc[101] = 30000;
    CddbSubmitRecord record{};
    record.toc = toc;
    record.category = "misc";
    record.artist = "Artist";
    record.title = "Title";
    record.extd = record.year = record.genre = "";
    const char *titles[] = {"One", "Two"};
    for (int i = 0; i < 2; ++i) {
        record.ttitle[i] = titles[i];
        record.extt[i] = "";
    }
    return CDDBSubmit(w, g_message, &record);
}

const Command kCommands[] = {
    {"whom", "whom", [](CddbWindow w) { return CDDBWhom(w, g_message); },
     "210 User list follows\r\nUser Host Connected\r\nanne host1 12:00 2\r\n.\r\n", "User|4|2", Whom},
    {"ver", "ver", [](CddbWindow w) { return CDDBVer(w, g_message); }, "200 cddbd v1.5.2 Copyright (c) 2026\r\n",
     "cddbd v1.5.2 Copyright (c) 2026\r\n", Text},
    {"query", "cddb+query", StartQuery,
     "211 close matches\r\nrock 06019002 A / B\r\nmisc 06019003 Some One / Second / Part\r\n.\r\n",
     "misc|06019003|Some One|Second / Part", Query},
    {"read", "cddb+read", StartRead,
     "210 rock 06019002 CD database entry follows\r\n# xmcd\r\n# Revision: 3\r\nDISCID=06019002\r\n"
     "DTITLE=Artist / Album\r\nTTITLE0=One\r\nTTITLE1=Two\r\n.\r\n",
     "rock|06019002|Artist|Album|Two|2", Read},
    {"motd", "motd", [](CddbWindow w) { return CDDBMotd(w, g_message); },
     "210 Last modified: 12/22/26 message follows\r\nHello.\r\nWelcome.\r\n.\r\n", "Hello.\r\nWelcome.\r\n", Text},
    {"help", "help", [](CddbWindow w) { return CDDBHelp(w, g_message); },
     "210 OK, help information follows\r\ncddb query\r\n.\r\n", "cddb query\r\n", Text},
    {"lscat", "cddb+lscat", [](CddbWindow w) { return CDDBLscat(w, g_message); },
     "210 OK, category list follows\r\nrock\r\nmisc\r\n.\r\n", "rock\r\nmisc\r\n", Text},
    {"sites", "sites", [](CddbWindow w) { return CDDBSites(w, g_message); },
     "210 OK, site list follows\r\nmirror.example http 80 /~cddb/cddb.cgi N000.00 W000.00 x\r\n.\r\n",
     "mirror.example http 80 /~cddb/cddb.cgi N000.00 W000.00 x\r\n", Text, true},
    {"stat", "stat", [](CddbWindow w) { return CDDBStat(w, g_message); },
     "210 OK, status information follows\r\nmax proto: 6\r\n.\r\n", "max proto: 6\r\n", Text},
    {"submit", nullptr, StartSubmit, "200 " + kVerdict + "\r\n", "", nullptr},
};

std::string ReplyTo(const std::string &path) {
    if (path.starts_with("/~cddb/submit.cgi")) return kOk + kCommands[9].reply;
    const std::string prefix = "/~cddb/cddb.cgi?cmd=";
    if (!path.starts_with(prefix)) return "HTTP/1.0 404 Not Found\r\n\r\n";
    const std::string cmd = path.substr(prefix.size());
    for (const Command &c : kCommands)
        if (c.cmd && cmd.starts_with(c.cmd) && (cmd.size() == std::strlen(c.cmd) || cmd[std::strlen(c.cmd)] == '&' ||
                                                cmd[std::strlen(c.cmd)] == '+'))
            return kOk + c.reply;
    return "HTTP/1.0 404 Not Found\r\n\r\n";
}

enum class Path { Direct, Proxy, Redirect };
const char *PathName(Path p) { return p == Path::Direct ? "direct" : p == Path::Proxy ? "proxy" : "redirect"; }

// ---- the faults ---------------------------------------------------------

constexpr std::array<Call, 8> kCalls = {Call::Socket, Call::Connect, Call::Send,  Call::Recv,
                                        Call::Wait,   Call::Close,   Call::Lookup, Call::StartThread};
const char *CallName(Call c) {
    static const char *const names[] = {"socket", "connect", "send", "recv", "wait", "close", "lookup", "thread"};
    return names[static_cast<int>(c)];
}

// The errors each kind of call can plausibly give.
std::vector<net::SysError> ErrorsOf(Call c) {
    switch (c) {
    case Call::Socket: return {EMFILE, ENOMEM};
    case Call::Connect: return {ECONNREFUSED, ETIMEDOUT, EAGAIN, ENOBUFS};
    case Call::Send: return {ECONNRESET, EAGAIN, ETIMEDOUT, ENOBUFS};
    case Call::Recv: return {ECONNRESET, EAGAIN, ETIMEDOUT, ENOMEM};
    case Call::Wait: return {EINTR, ENOMEM};
    case Call::Close: return {EIO};
    case Call::Lookup: return {static_cast<net::SysError>(EAI_AGAIN), static_cast<net::SysError>(EAI_MEMORY)};
    case Call::StartThread: return {0};
    case Call::Count: break;
    }
    return {};
}

struct Fault {
    bool seam = false;
    Call call = Call::Count;
    int nth = 0;
    net::SysError error = 0;
    uint64_t allocation = 0; // the nth allocation throws; 0 none

    std::string Name() const {
        char text[80];
        if (seam) std::snprintf(text, sizeof text, "%s #%d fails with %u", CallName(call), nth, error);
        else if (allocation) std::snprintf(text, sizeof text, "allocation #%llu throws",
                                           static_cast<unsigned long long>(allocation));
        else std::snprintf(text, sizeof text, "no fault");
        return text;
    }
};

struct Outcome {
    bool started = false;
    bool posted = false;
    std::string wrong; // what was wrong with a posted result
    bool ended = false;
    std::string log;
    std::map<Call, uint64_t> calls;
    uint64_t allocations = 0;
    bool allocationFailed = false;
    bool silent = false; // ended by nothing more happening, not by a last line
    int notices = 0;     // with outcome notices on: notices received
};

bool EndsWith(const std::string &s, std::string_view end) { return s.size() >= end.size() && s.ends_with(end); }

// The last line, with its CR LF, of the log.
std::string LastLine(const std::string &log) {
    std::string body = log;
    if (EndsWith(body, "\r\n")) body.resize(body.size() - 2);
    const std::size_t at = body.rfind("\r\n");
    return at == std::string::npos ? body : body.substr(at + 2);
}

// A line that names why a command failed.
bool NamesAFailure(const std::string &log) {
    for (std::string_view text : {logtext::kClosedWithError, logtext::kConnectFailed, logtext::kReceiveFailed,
                                  logtext::kSendFailed, logtext::kSocketFailed, logtext::kHttpError})
        if (log.find(text) != std::string::npos) return true;
    return false;
}

class Torture : public ::testing::Test {
protected:
    static constexpr int kEndBoundMs = 8000; // a run that has not ended by then hangs
    static constexpr int kLimitMs = 300;     // connecting, and silence of a connected server
    static constexpr int kQuietMs = 500;     // longer than those limits

    void SetUp() override {
        torture::WatchThisThread(false);
        ResetGlobalSettings();
        SetTimeoutsForTesting(kLimitMs, kLimitMs);
    }
    void TearDown() override {
        net::ResetSeam();
        ResetGlobalSettings();
        SetTimeoutsForTesting(0, 0);
    }

    void Configure(const Command &c, Path path) {
        origin_.SetRedirect(path == Path::Redirect);
        const std::string proxy = "cred:secret@127.0.0.1:" + std::to_string(origin_.Port());
        CDDBAuthenticate(0, nullptr, nullptr);
        if (!c.verify && path == Path::Proxy) {
            // The submission takes the proxy's port on its own, and its
            // credentials from the host.
            CDDBSettings("cddb.example", 80, 1, "127.0.0.1", origin_.Port(), "user", "example.org");
            CDDBAuthenticate(1, "cred", "secret");
        } else if (path == Path::Proxy || c.proxyOnly) {
            CDDBSettings("cddb.example", 8880, 1, proxy.c_str(), 0, "user", "example.org");
        } else {
            CDDBSettings("127.0.0.1", origin_.Port(), 0, nullptr, 0, "user", "example.org");
        }
    }

    bool Succeeded(const Command &c, const Outcome &o) const {
        if (notices_) return o.posted && o.wrong.empty();
        if (!c.verify) return EndsWith(o.log, kVerdict);
        return o.posted && o.wrong.empty();
    }

    Outcome RunOnce(const Command &c, const Fault &f) {
        net::ResetSeam();
        if (f.seam) net::FailCall(f.call, f.nth, f.error);
        if (notices_) g_message = 0x900 + (++runs_ % 0x100);
        torture::Arm(f.allocation);
        Outcome o;
        {
            torture::WatchedScope library;
            o.started = c.start(host_.Window()) != 0;
        }
        if (o.started) WaitForEnd(c, o);
        else o.ended = true;
        for (Call call : kCalls) o.calls[call] = net::CallCount(call);
        o.allocations = torture::Allocations();
        o.allocationFailed = torture::AllocationFailed();
        torture::Disarm();
        net::ResetSeam();
        return o;
    }

    void WaitForEnd(const Command &c, Outcome &o) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kEndBoundMs);
        Clock::time_point lastChange = Clock::now();
        uint64_t lastActivity = ~uint64_t{0};
        for (;;) {
            Received r{};
            if (notices_ && host_.WaitMessage(r, 10)) {
                TakeEnd(c, r, o);
                // The one message ends the run; a second one may not follow.
                for (const Received &late : host_.Drain(50)) TakeEnd(c, late, o);
                o.log = StatusLog();
                o.ended = true;
                break;
            }
            if (notices_) {
                r = Received{};
            } else if (host_.WaitMessage(r, 10)) {
                if (r.message == g_message && r.wParam && c.verify) {
                    const std::string wrong = c.verify(r.wParam, c.check);
                    if (o.posted && o.wrong.empty()) o.wrong = "posted twice";
                    else if (o.wrong.empty()) o.wrong = wrong;
                    o.posted = true;
                } else {
                    o.posted = true;
                    o.wrong = "message " + std::to_string(r.message) + " wParam " + std::to_string(r.wParam) +
                              " lParam " + std::to_string(r.lParam);
                }
            }
            o.log = StatusLog();
            const std::string last = LastLine(o.log);
            const bool success = c.verify ? o.posted && EndsWith(o.log, logtext::kClosed) : EndsWith(o.log, kVerdict);
            const bool failed = !o.posted && (c.verify ? last.starts_with(logtext::kClosedWithError) ||
                                                             (EndsWith(o.log, logtext::kClosed) && NamesAFailure(o.log))
                                                       : NamesAFailure(last));
            if (!notices_ && (success || failed)) {
                o.ended = true;
                break;
            }
            // Nothing more happens: the run is over whatever the log says.
            // (Waits do not count: the host's own message loop waits too.)
            uint64_t activity = torture::Allocations() + o.log.size();
            for (Call call : kCalls)
                if (call != Call::Wait) activity += net::CallCount(call);
            if (activity != lastActivity) {
                lastActivity = activity;
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange > std::chrono::milliseconds(kQuietMs)) {
                o.ended = true;
                o.silent = true;
                break;
            }
            if (Clock::now() > deadline) break;
        }
        // A result that arrives late still counts.
        for (const Received &r : host_.Drain(5)) {
            if (notices_) {
                TakeEnd(c, r, o);
                continue;
            }
            const std::string wrong = r.message == g_message && r.wParam && c.verify
                                          ? c.verify(r.wParam, c.check)
                                          : "late message " + std::to_string(r.message);
            if (o.posted && o.wrong.empty()) o.wrong = "posted twice";
            if (o.wrong.empty()) o.wrong = wrong;
            o.posted = true;
        }
    }

    // With notices on: a result (the verdict, for a submission) or a notice.
    void TakeEnd(const Command &c, const Received &r, Outcome &o) {
        if (r.message != g_message && r.message >= 0x900 && r.message < 0xA00 && r.wParam) {
            // The end of an earlier run's request.
            if (r.lParam == 2 /* a notice */ || !c.verify) CDDBFreeOutcome(reinterpret_cast<CddbOutcome *>(r.wParam));
            else c.verify(r.wParam, c.check);
            return;
        }
        const bool second = o.posted || o.notices > 0;
        std::string wrong;
        if (r.message != g_message || !r.wParam) {
            wrong = "message " + std::to_string(r.message) + " wParam " + std::to_string(r.wParam);
        } else if (r.lParam == 2 /* a notice */) {
            CDDBFreeOutcome(reinterpret_cast<CddbOutcome *>(r.wParam));
            ++o.notices;
        } else if (c.verify) {
            wrong = c.verify(r.wParam, c.check);
            o.posted = true;
        } else {
            auto *verdict = reinterpret_cast<CddbOutcome *>(r.wParam);
            if (verdict->cause != 0 || verdict->text != kVerdict) wrong = std::string("verdict ") + verdict->text;
            CDDBFreeOutcome(verdict);
            o.posted = true;
        }
        if (o.wrong.empty()) o.wrong = second ? "posted twice" : wrong;
    }

    // What a run must end with; "" when it held.
    std::string Judge(const Command &c, const Fault &f, const Outcome &o) {
        if (!o.ended) return "did not end within " + std::to_string(kEndBoundMs) + " ms";
        if (o.posted && !o.wrong.empty()) return "posted a wrong result: " + o.wrong;
        if (!o.started) return ""; // the export refused: the host knows, nothing runs
        if (notices_) {
            if (!o.wrong.empty()) return o.wrong;
            // A transfer that an allocation failure left stalled ends only
            // when a later request replaces it: the run ends in silence.
            if (!o.posted && o.notices == 0 && !(f.allocation && o.silent)) return "ended without its one message";
            if (!o.posted && o.notices == 0) return "";
            if (o.posted) return "";
        } else if (Succeeded(c, o)) {
            return "";
        }
        if (o.posted) return "posted a result but the log does not show success";
        if (!NamesAFailure(o.log) && !f.allocation) return "failed without a log line naming the failure";
        // The connection is given back, whatever happened.
        const Clock::time_point bound = Clock::now() + std::chrono::seconds(4);
        while (origin_.Open() > 0 && Clock::now() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (origin_.Open() > 0) return "left its connection open";
        return "";
    }

    struct Figures {
        uint64_t seamCalls = 0, allocations = 0, seamRuns = 0, allocationRuns = 0, failures = 0, silent = 0;
    };

    // Tortures one command on one path; false when some run did not hold.
    Figures Torment(const Command &c, Path path) {
        Configure(c, path);
        const std::string what = std::string(c.name) + " " + PathName(path);
        Figures figures;
        // A clean run gets a second try: a loaded machine may miss the
        // shortened limits once.
        Outcome clean = RunOnce(c, Fault{});
        if (!Succeeded(c, clean)) clean = RunOnce(c, Fault{});
        if (!Succeeded(c, clean)) {
            ADD_FAILURE() << what << ": the clean run failed\n" << clean.log;
            ++figures.failures;
            return figures;
        }
        const auto report = [&](const Fault &f, const Outcome &o) {
            if (o.silent) ++figures.silent;
            if (o.silent && std::getenv("CDDB_TORTURE_VERBOSE"))
                std::printf("%s, %s: ended in silence%s\n%s\n", what.c_str(), f.Name().c_str(),
                            o.posted ? " (posted)" : "", o.log.c_str());
            const std::string verdict = Judge(c, f, o);
            if (verdict.empty()) return;
            ++figures.failures;
            ADD_FAILURE() << what << ", " << f.Name() << ": " << verdict << "\n--- log ---\n" << o.log;
        };
        for (Call call : kCalls) {
            const int n = static_cast<int>(clean.calls.at(call));
            figures.seamCalls += static_cast<uint64_t>(n);
            for (net::SysError error : ErrorsOf(call)) {
                for (int nth = 1; nth <= n; ++nth) {
                    const Fault f{true, call, nth, error, 0};
                    report(f, RunOnce(c, f));
                    ++figures.seamRuns;
                }
            }
        }
        // Timing moves a few allocations between runs: a few more points.
        figures.allocations = clean.allocations;
        for (uint64_t nth = 1; nth <= clean.allocations + 4; ++nth) {
            const Fault f{false, Call::Count, 0, 0, nth};
            report(f, RunOnce(c, f));
            ++figures.allocationRuns;
        }
        // The library's threads live on.
        Outcome after = RunOnce(c, Fault{});
        if (!Succeeded(c, after)) after = RunOnce(c, Fault{});
        if (!Succeeded(c, after)) {
            ++figures.failures;
            ADD_FAILURE() << what << ": a clean run after the torture failed\n" << after.log;
        }
#ifdef CDDB_TORTURE_LEAK_CHECK
        if (__lsan_do_recoverable_leak_check() != 0) {
            ++figures.failures;
            ADD_FAILURE() << what << ": leaked (see the report above)";
        }
#endif
        std::printf("torture %-16s %3llu seam calls, %4llu allocations: %4llu seam faults and %4llu allocation faults "
                    "tried (%llu ended in silence), %s\n",
                    what.c_str(), static_cast<unsigned long long>(figures.seamCalls),
                    static_cast<unsigned long long>(figures.allocations),
                    static_cast<unsigned long long>(figures.seamRuns),
                    static_cast<unsigned long long>(figures.allocationRuns),
                    static_cast<unsigned long long>(figures.silent), figures.failures ? "SOME DID NOT HOLD" : "all held");
        std::fflush(stdout);
        return figures;
    }

    void TormentAll(std::initializer_list<const char *> names, std::initializer_list<Path> paths) {
        Figures total;
        int tortured = 0;
        for (const char *name : names) {
            const char *only = std::getenv("CDDB_TORTURE_ONLY");
            if (only && std::string(only) != name) continue;
            const Command *c = nullptr;
            for (const Command &k : kCommands)
                if (std::string(k.name) == name) c = &k;
            ASSERT_NE(c, nullptr) << name;
            for (Path path : paths) {
                if (c->proxyOnly && path == Path::Direct) continue;
                if (!c->verify && path == Path::Redirect) continue; // a POST is not redirected
                const Figures f = Torment(*c, path);
                total.seamRuns += f.seamRuns;
                total.allocationRuns += f.allocationRuns;
                total.failures += f.failures;
                ++tortured;
            }
        }
        std::printf("torture: %d command runs tortured, %llu failure points tried (%llu seam, %llu allocation), %s\n",
                    tortured, static_cast<unsigned long long>(total.seamRuns + total.allocationRuns),
                    static_cast<unsigned long long>(total.seamRuns),
                    static_cast<unsigned long long>(total.allocationRuns),
                    total.failures ? "SOME DID NOT HOLD" : "all held");
    }

    Origin origin_{ReplyTo};
    TestHost host_;
    bool notices_ = false; // the host asked for outcome notices
    uint32_t runs_ = 0;
};

TEST_F(Torture, TextCommands) {
    TormentAll({"ver", "motd", "help", "lscat", "stat", "sites"}, {Path::Direct, Path::Proxy, Path::Redirect});
}

TEST_F(Torture, WhomQueryRead) { TormentAll({"whom", "query", "read"}, {Path::Direct, Path::Proxy, Path::Redirect}); }

TEST_F(Torture, Submission) { TormentAll({"submit"}, {Path::Direct, Path::Proxy}); }

// With outcome notices on, every run ends in exactly one message: its result
// or a notice. The transports are the same for every command: one of each.
TEST_F(Torture, WithNoticesEveryRequestEndsInOneMessage) {
    notices_ = true;
    CDDBSetOutcomeNotices(1);
    TormentAll({"read", "submit"}, {Path::Direct});
}

} // namespace
} // namespace cddb
