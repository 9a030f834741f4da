// Commands of the cddb program and the settings they give the library.
#include "cli.h"

#include "cddb.h"
#include "cache.h"
#include "cddb_config.h"
#include "config.h"
#include "device.h"
#include "errors.h"
#include "library_host.h"
#include "local_server.h"
#include "prompt.h"
#include "suggest.h"
#include "musicbrainz.h"
#include "output.h"
#include "signals.h"
#include "status_log.h"
#include "text.h"
#include "toc.h"
#include "xmcd_file.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace cddb::cli {

namespace {

bool g_abandon = false;

struct Interrupted {
    int signal;
};

struct Options {
    std::string server, proxy, proxyUser, user, host, db, email, configFile;
    bool local = false, json = false, quiet = false, all = false, first = false;
    bool noCache = false, refresh = false, offline = false, musicbrainz = false;
    double timeout = 30;
    int level = 6; // UTF-8 both ways
    std::vector<std::string> toc;
    std::string device;
    bool deviceGiven = false; // --device, with or without a path
    Settings settings;        // what is in force and where it came from
    RecordCache cache;        // off unless in force
    std::string category, discid; // read
    std::string file;             // submit
    std::string submitCategory;

    Charset ServerCharset() const { return CharsetOfLevel(level); }
};

// What a command takes from the user, checked before any server starts.
struct Input {
    std::optional<Toc> toc;
    std::optional<SubmitDisc> disc;
    std::string category;      // of a submission
    std::string user, host;    // of the submission's address
    std::string proxyPassword;
};

// Never from the command line, where other users could read it.
std::string ProxyPassword(const std::string &user) {
    if (const char *env = std::getenv("CDDB_PROXY_PASSWORD")) return env;
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) throw UsageError("--proxy-user: set CDDB_PROXY_PASSWORD, or run at a terminal to be asked");
    auto say = [tty](const std::string &text) { return ::write(tty, text.data(), text.size()) >= 0; };
    say("Password for proxy user " + TerminalSafe(user) + ": ");
    termios saved{};
    bool echoOff = ::tcgetattr(tty, &saved) == 0;
    if (echoOff) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    std::string password;
    char c;
    ssize_t n;
    while ((n = ::read(tty, &c, 1)) == 1 && c != '\n') password += c;
    if (echoOff) ::tcsetattr(tty, TCSAFLUSH, &saved);
    say("\n");
    ::close(tty);
    if (PendingSignal()) throw Interrupted{PendingSignal()};
    if (n < 0) throw UsageError("--proxy-user: could not read the password");
    return password;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError(path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Results on standard output: text made safe for a terminal, JSON as it is
// (its strings escape control characters themselves).
void Print(const std::string &text) { std::cout << TerminalSafe(text) << std::flush; }
// Bytes that are not UTF-8 cannot be JSON text: they become U+FFFD.
void PrintJson(const Json &doc) { std::cout << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush; }

void Note(const Options &o, const std::string &line) {
    if (!o.quiet) LibraryHost::Report(line);
}

// A match's disc id, in whatever case the server wrote its hexadecimal digits.
bool IsDiscId(const std::string &text, uint32_t id) {
    if (text.size() != 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    return std::stoul(text, nullptr, 16) == id;
}

// Requests through the library, each to its end.
class Client {
public:
    // target names where requests go, for failure messages.
    Client(const Options &o, std::string target, Clock::time_point deadline)
        : options_(o), target_(std::move(target)), host_(o.quiet, o.ServerCharset(), deadline) {}

    // Each match says whether it is the disc's own record: the server lists
    // other disc ids only as inexact matches.
    std::vector<Match> Query(const Toc &toc) {
        CddbToc table;
        FillLibraryToc(toc, table);
        Exchange e = Run([&](CddbWindow w, uint32_t m) { return CDDBQuery(w, m, table); },
                         [](uintptr_t p) { CDDBFreeQuery(reinterpret_cast<CddbQueryResult *>(p)); });
        auto *result = reinterpret_cast<CddbQueryResult *>(e.wParam);
        std::vector<Match> matches = CopyMatches(*result, TextCharset());
        CDDBFreeQuery(result);
        if (matches.empty()) throw NoMatch("the server listed no match");
        for (Match &m : matches) m.exact = IsDiscId(m.discid, DiscId(toc));
        return matches;
    }

    DiscRecord Read(const std::string &category, const std::string &discid) {
        std::string c = category, d = discid;
        CddbReadArgs args{c.data(), d.data()};
        Exchange e = Run([&](CddbWindow w, uint32_t m) { return CDDBRead(w, m, &args); },
                         [](uintptr_t p) { CDDBFreeRead(reinterpret_cast<CddbReadResult *>(p)); });
        auto *result = reinterpret_cast<CddbReadResult *>(e.wParam);
        DiscRecord disc = CopyDisc(*result, TextCharset());
        CDDBFreeRead(result);
        return disc;
    }

    const std::string &Target() const { return target_; }
    void Postpone(Clock::duration by) { host_.Postpone(by); }

    // ver, motd, help, lscat, sites and stat, in UTF-8.
    std::string TextOf(int32_t (*request)(CddbWindow, uint32_t), void (*release)(char *)) {
        Exchange e = Run([&](CddbWindow w, uint32_t m) { return request(w, m); },
                         [release](uintptr_t p) { release(reinterpret_cast<char *>(p)); });
        auto *text = reinterpret_cast<char *>(e.wParam);
        std::string copy = ToUtf8(text, TextCharset());
        release(text);
        return copy;
    }

    WhomInfo Whom() {
        Exchange e = Run([](CddbWindow w, uint32_t m) { return CDDBWhom(w, m); },
                         [](uintptr_t p) { CDDBFreeWhom(reinterpret_cast<CddbWhomResult *>(p)); });
        auto *result = reinterpret_cast<CddbWhomResult *>(e.wParam);
        WhomInfo whom = CopyWhom(*result, TextCharset());
        CDDBFreeWhom(result);
        return whom;
    }

    // Reads a record only so that the library numbers the next revision of
    // it; a disc the server does not have is no failure here.
    void ReadForRevision(const std::string &category, const std::string &discid) {
        std::string c = category, d = discid;
        CddbReadArgs args{c.data(), d.data()};
        auto release = [](uintptr_t p) { CDDBFreeRead(reinterpret_cast<CddbReadResult *>(p)); };
        Exchange e = host_.Run([&](CddbWindow w, uint32_t m) { return CDDBRead(w, m, &args); }, release);
        Check(e);
        if (e.IsNotice()) CDDBFreeOutcome(e.Outcome());
        else if (e.wParam) release(e.wParam);
    }

    // The server's verdict in UTF-8, when it accepted the record: the
    // submission's result is an outcome of its own.
    std::string Submit(const CddbSubmitRecord *record) {
        auto release = [](uintptr_t p) { CDDBFreeOutcome(reinterpret_cast<CddbOutcome *>(p)); };
        Exchange e = Run([&](CddbWindow w, uint32_t m) { return CDDBSubmit(w, m, record); }, release);
        std::string verdict = ToUtf8(e.Outcome() ? e.Outcome()->text : "", TextCharset());
        release(e.wParam);
        return verdict;
    }

private:
    Charset TextCharset() const { return options_.ServerCharset(); }

    // A request that ended in a notice is a failure with its words.
    Exchange Run(const std::function<int32_t(CddbWindow, uint32_t)> &start,
                 const std::function<void(uintptr_t)> &release) {
        Exchange e = host_.Run(start, release);
        Check(e);
        if (e.IsNotice()) ThrowFailure(e.Outcome());
        if (!e.wParam) throw Failure("the exchange ended without an answer");
        return e;
    }

    void Check(const Exchange &e) {
        if (e.signal) throw Interrupted{e.signal};
        if (!e.queued) throw Failure("the library did not take the request");
        if (e.timedOut) {
            g_abandon = true;
            std::ostringstream seconds;
            seconds << options_.timeout;
            throw Failure("no answer within " + seconds.str() + " seconds", CDDB_OUTCOME_TIMED_OUT);
        }
    }

    // Releases the outcome. The server's words (a refusal, no match) come in
    // its character set; the library's own are ASCII.
    [[noreturn]] void ThrowFailure(CddbOutcome *outcome) const {
        const int cause = outcome->cause;
        const int32_t code = outcome->code;
        std::string text = ToUtf8(outcome->text ? outcome->text : "", TextCharset());
        CDDBFreeOutcome(outcome);
        if (cause == CDDB_OUTCOME_PROXY_AUTH) text = ProxyRefusal();
        const bool systemError = cause == CDDB_OUTCOME_UNREACHABLE || cause == CDDB_OUTCOME_CUT_SHORT;
        if (systemError && code > 0 && code < 4096) text += ": " + std::string(std::strerror(code));
        if (cause == CDDB_OUTCOME_NO_MATCH) throw NoMatch(text);
        throw Failure(text, cause);
    }

    std::string ProxyRefusal() const {
        return options_.proxyUser.empty() ? "the proxy asks for credentials (HTTP 407): give --proxy-user"
                                          : "the proxy refused the credentials of " + options_.proxyUser + " (HTTP 407)";
    }

    const Options &options_;
    std::string target_;
    LibraryHost host_;
};

// ---- Commands ---------------------------------------------------------------

struct Command {
    const char *name;
    // Takes what the command needs from the user; null for nothing more.
    void (*check)(const Options &, Input &);
    // client is null for a command that asks no server.
    void (*run)(const Command &, const Options &, const Input &, Client *);
    bool asksServer = true;
    int32_t (*request)(CddbWindow, uint32_t) = nullptr; // the server's texts
    void (*release)(char *) = nullptr;
};

void CheckToc(const Options &o, Input &in) {
    if (o.deviceGiven) {
        if (!o.toc.empty()) throw UsageError("give a TOC or --device, not both");
        // Without a path, the system's drive, as cd-discid finds it.
        in.toc = ReadDriveToc(o.device.empty() ? DefaultDrive() : o.device);
    } else if (o.toc.empty()) {
        throw UsageError("give the TOC as \"first last lead-out offset...\" in frames, or --device PATH");
    } else {
        in.toc = ParseToc(o.toc);
    }
}

void CheckRead(const Options &o, Input &) {
    if (o.category.empty() || o.category.find_first_of(" \t\r\n") != std::string::npos)
        throw UsageError("read: the category is one word, e.g. rock");
    if (o.discid.size() != 8 || o.discid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw UsageError("read: the disc id is 8 hexadecimal digits, got \"" + o.discid + "\"");
}

// The submission's User-Email: servers refuse made-up addresses, so none is
// made up.
void TakeEmail(const Options &o, Input &in) {
    if (o.settings.email.value.empty())
        throw UsageError("submit: give your e-mail address with --email ADDRESS or in $EMAIL (or as email in " +
                         (o.settings.configPath.empty() ? std::string("the configuration file") : o.settings.configPath) +
                         "); the server records it with the submission");
    const std::optional<Address> parsed = ParseAddress(o.settings.email.value);
    if (!parsed)
        throw UsageError(o.settings.email.source + ": \"" + o.settings.email.value +
                         "\" is not an address of the form name@domain");
    // The library writes the address as user name "@" host name.
    const Address address = *parsed;
    in.user = address.user;
    in.host = address.host;
}

void CheckSubmit(const Options &o, Input &in) {
    try {
        in.disc = ParseXmcdFile(ReadFile(o.file), o.ServerCharset());
    } catch (const UsageError &e) {
        std::string what = e.what();
        throw UsageError(what.rfind(o.file, 0) == 0 ? what : o.file + ": " + what);
    }
    in.category = o.submitCategory;
    if (in.category.empty()) in.category = CategoryFromPath(o.file).value_or("");
    if (in.category.empty())
        throw UsageError("submit: give --category (blues, classical, country, data, folk, jazz, misc, newage, "
                         "reggae, rock or soundtrack)");
    if (in.category.find_first_of(" \t\r\n") != std::string::npos) throw UsageError("--category: one word, e.g. rock");
    TakeEmail(o, in);
}

Json JsonOfMusicBrainz(const Toc &toc) {
    return {{"id", MusicBrainzId(toc)}, {"toc", MusicBrainzToc(toc)}, {"url", MusicBrainzLookupUrl(toc)}};
}

void RunDiscid(const Command &, const Options &o, const Input &in, Client *) {
    if (o.json) {
        Json doc = JsonOfToc(*in.toc);
        if (o.musicbrainz) doc["musicbrainz"] = JsonOfMusicBrainz(*in.toc);
        PrintJson(doc);
    } else if (o.musicbrainz) {
        Print(MusicBrainzId(*in.toc) + "\n" + MusicBrainzToc(*in.toc) + "\n");
    } else {
        Print(DiscIdLine(*in.toc) + "\n");
    }
}

// The records the cache holds for the disc id, as matches.
std::vector<Match> CachedMatches(const Options &o, const Toc &toc) {
    std::vector<Match> matches;
    const std::string id = DiscIdHex(DiscId(toc));
    for (const std::string &category : o.cache.CategoriesOf(id)) {
        if (std::optional<std::string> text = o.cache.Load(category, id)) {
            DiscRecord r = RecordFromXmcd(*text, category);
            matches.push_back(Match{category, id, r.artist, r.title, true});
        }
    }
    return matches;
}

std::vector<Match> FindMatches(const Options &o, const Toc &toc, Client *client) {
    if (!o.offline) return client->Query(toc);
    std::vector<Match> matches = CachedMatches(o, toc);
    if (matches.empty()) throw NoMatch("the cache holds no record of disc " + DiscIdHex(DiscId(toc)) + " (--offline)");
    return matches;
}

// From the cache when it holds the record, else from the server, which then
// fills the cache. toc is the disc's when the command has it: its offsets
// and length go into the cached file and the record.
DiscRecord ReadRecord(const Options &o, const std::string &category, const std::string &discid, Client *client,
                      const Toc *toc = nullptr) {
    const std::string id = AsciiLower(discid);
    auto withToc = [toc](DiscRecord d) {
        if (toc) AddToc(d, *toc);
        return d;
    };
    if (!o.refresh) {
        if (std::optional<std::string> text = o.cache.Load(category, id)) {
            Note(o, "cddb: from the cache: " + o.cache.Folder() + "/" + category + "/" + id);
            return withToc(RecordFromXmcd(*text, category));
        }
    }
    if (o.offline) throw Failure("the cache holds no record " + category + "/" + id + " (--offline)");
    DiscRecord disc = withToc(client->Read(category, discid));
    // A file of the freedb layout carries the disc's offsets and length,
    // which a read without the disc's TOC does not know: such a record is
    // not cached rather than cached as a file other programs would refuse.
    if (o.cache.On() && !disc.offsets.empty() && disc.seconds) {
        const std::string why = o.cache.Store(category, id, XmcdOfRecord(disc));
        if (!why.empty()) Note(o, "cddb: note: not cached: " + why);
    }
    return disc;
}

void RunQuery(const Command &, const Options &o, const Input &in, Client *client) {
    std::vector<Match> matches = FindMatches(o, *in.toc, client);
    if (o.json) PrintJson({{"matches", JsonOfMatches(matches)}});
    else Print(TextOfMatches(matches));
}

void RunRead(const Command &, const Options &o, const Input &, Client *client) {
    DiscRecord disc = ReadRecord(o, o.category, o.discid, client);
    if (o.json) PrintJson(JsonOfDisc(disc));
    else Print(TextOfDisc(disc));
}

// Which matches to read: every one with --all, the first with --first or
// without a terminal, else the one the user picks.
std::vector<std::size_t> Chosen(const Options &o, const std::vector<Match> &matches, Client *client) {
    std::vector<std::size_t> all(matches.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    if (o.all) return all;
    if (matches.size() == 1 || o.first || o.json || !AtTerminal()) return {0};
    const auto asked = Clock::now();
    const std::optional<std::size_t> pick = AskWhichMatch(TextOfMatches(matches), matches.size());
    if (PendingSignal()) throw Interrupted{PendingSignal()};
    // What the user types does not count against the time-out.
    if (client) client->Postpone(Clock::now() - asked);
    if (!pick) return all;
    return {*pick};
}

void RunLookup(const Command &, const Options &o, const Input &in, Client *client) {
    // A disc the cache holds needs no server at all.
    std::vector<Match> matches = o.refresh ? std::vector<Match>() : CachedMatches(o, *in.toc);
    if (matches.empty()) matches = FindMatches(o, *in.toc, client);
    const std::vector<std::size_t> chosen = Chosen(o, matches, client);
    std::vector<DiscRecord> records;
    // An inexact match is another disc: the TOC is not its own.
    for (std::size_t i : chosen)
        records.push_back(ReadRecord(o, matches[i].category, matches[i].discid, client,
                                     matches[i].exact ? &*in.toc : nullptr));
    if (o.json) {
        Json list = Json::array();
        for (const DiscRecord &r : records) list.push_back(JsonOfDisc(r));
        PrintJson({{"matches", JsonOfMatches(matches)}, {"records", list}, {"musicbrainz", JsonOfMusicBrainz(*in.toc)}});
        return;
    }
    std::string out;
    if (matches.size() > 1) out += TextOfMatches(matches) + "\n";
    for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "\n" : "") + TextOfDisc(records[i]);
    out += "\nMusicBrainz: " + MusicBrainzLookupUrl(*in.toc) + "\n";
    Print(out);
    if (matches.size() > 1 && chosen.size() == 1 && (o.first || !AtTerminal()))
        Note(o, std::to_string(matches.size()) + " matches; the first is shown (--all reads every one)");
    if (!matches[chosen[0]].exact)
        Note(o, "cddb: note: the match is inexact: " + matches[chosen[0]].discid + " is not the disc's id " +
                    DiscIdHex(DiscId(*in.toc)));
}

void RunSubmit(const Command &, const Options &o, const Input &in, Client *client) {
    const SubmitDisc &disc = *in.disc;
    const std::string id = DiscIdHex(DiscId(disc.toc));
    bool listed = disc.discid.empty();
    for (std::size_t start = 0; !listed && start <= disc.discid.size();) {
        std::size_t comma = disc.discid.find(',', start);
        std::string one = disc.discid.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        listed = one == id;
        start = comma == std::string::npos ? disc.discid.size() + 1 : comma + 1;
    }
    if (!listed) Note(o, "cddb: note: the file's DISCID is " + disc.discid + "; its offsets give " + id + ", which is submitted");
    // The library numbers a submission from the revision it last read of
    // that disc in this process, so a correction reads the stored record first.
    if (disc.revision > 0) {
        Note(o, "cddb: reading the stored record, so that the correction gets the next revision");
        client->ReadForRevision(in.category, id);
    }
    SubmitRecord record(disc, in.category);
    std::string verdict = client->Submit(record.Get());
    if (o.json) PrintJson({{"discid", id}, {"category", in.category}, {"verdict", verdict}});
    else Print(Shown(verdict) + "\n");
}

void RunWhom(const Command &, const Options &o, const Input &, Client *client) {
    WhomInfo whom = client->Whom();
    if (o.json) PrintJson(JsonOfWhom(whom));
    else Print(TextOfWhom(whom));
}

void RunText(const Command &c, const Options &o, const Input &, Client *client) {
    std::string text = client->TextOf(c.request, c.release);
    if (o.json) PrintJson(JsonOfServerText(text));
    else Print(TextOfServerText(text));
}

// The library asks its built-in server for the site list, whatever server
// is set; the program says which one it was.
void RunSites(const Command &c, const Options &o, const Input &, Client *client) {
    Note(o, "cddb: the site list comes from the built-in server " + client->Target());
    std::string text = client->TextOf(c.request, c.release);
    if (!o.json) return Print(TextOfServerText(text));
    Json doc = JsonOfServerText(text);
    doc["server"] = client->Target();
    PrintJson(doc);
}

// What is in force and where each value came from.
void RunConfig(const Command &, const Options &o, const Input &, Client *) {
    const Settings &s = o.settings;
    const std::string file = s.configPath.empty() ? "(no home folder)" : s.configPath + (s.configPresent ? "" : " (not present)");
    const std::string cache = s.cacheFolder.empty() ? "(no home folder)" : s.cacheFolder;
    const std::optional<Address> address = ParseAddress(s.email.value);
    const std::string user = o.user.empty() ? (address ? address->user : CDDB_CLI_LIBRARY_USER_NAME) : o.user;
    const std::string host = o.host.empty() ? (address ? address->host : CDDB_CLI_LIBRARY_HOST_NAME) : o.host;
    std::ostringstream timeout;
    timeout << s.timeout.value;
    const std::string server = s.server.value.empty() ? std::string(CDDB_CLI_LIBRARY_SERVER) + ":80" : s.server.value;
    const std::pair<const char *, std::pair<std::string, std::string>> rows[] = {
        {"server", {server, s.server.source}},
        {"proxy", {s.proxy.value.empty() ? "(none)" : s.proxy.value, s.proxy.source}},
        {"email", {s.email.value.empty() ? "(none)" : s.email.value, s.email.source}},
        {"proto", {std::to_string(s.proto.value), s.proto.source}},
        {"timeout", {timeout.str(), s.timeout.source}},
        {"cache", {s.cache.value ? "true" : "false", s.cache.source}},
    };
    if (o.json) {
        Json doc = {{"file", s.configPath}, {"file_present", s.configPresent}, {"cache_folder", s.cacheFolder},
                    {"hello", {{"user", user}, {"host", host}}}};
        for (const auto &[key, row] : rows) doc["settings"][key] = {{"value", row.first}, {"from", row.second}};
        return PrintJson(doc);
    }
    std::string out = "config file:  " + file + "\ncache folder: " + cache + "\n";
    for (const auto &[key, row] : rows)
        out += std::string(key) + std::string(9 - std::strlen(key), ' ') + row.first +
               std::string(row.first.size() < 28 ? 28 - row.first.size() : 1, ' ') + "from " + row.second + "\n";
    out += "hello    " + user + " " + host + "\n";
    Print(out);
}

const Command kCommands[] = {
    {"config", nullptr, RunConfig, false},
    {"discid", CheckToc, RunDiscid, false},
    {"query", CheckToc, RunQuery},
    {"read", CheckRead, RunRead},
    {"lookup", CheckToc, RunLookup},
    {"submit", CheckSubmit, RunSubmit},
    {"whom", nullptr, RunWhom},
    {"motd", nullptr, RunText, true, CDDBMotd, CDDBFreeMotd},
    {"help", nullptr, RunText, true, CDDBHelp, CDDBFreeHelp},
    {"lscat", nullptr, RunText, true, CDDBLscat, CDDBFreeLscat},
    {"sites", nullptr, RunSites, true, CDDBSites, CDDBFreeSites},
    {"stat", nullptr, RunText, true, CDDBStat, CDDBFreeStat},
    {"ver", nullptr, RunText, true, CDDBVer, CDDBFreeVer},
};

bool IsSubmit(const Command &c) { return std::strcmp(c.name, "submit") == 0; }
bool IsSites(const Command &c) { return std::strcmp(c.name, "sites") == 0; }
bool IsCacheCommand(const Command &c) {
    return std::strcmp(c.name, "query") == 0 || std::strcmp(c.name, "lookup") == 0 || std::strcmp(c.name, "read") == 0;
}

// ---- Where requests go ------------------------------------------------------

// The options that say where requests go and as whom.
void CheckServerOptions(const Options &o, const Command &c, Input &in) {
    if (o.local && (!o.server.empty() || !o.proxy.empty()))
        throw UsageError("--local uses its own server: leave out --server and --proxy");
    if (!o.proxyUser.empty() && o.proxy.empty()) throw UsageError("--proxy-user needs --proxy");
    if (o.offline && !IsCacheCommand(c)) throw UsageError("--offline answers query, lookup and read from the cache; " + std::string(c.name) + " needs a server");
    if (o.offline && !o.cache.On()) throw UsageError("--offline needs the cache, which " + (o.local ? std::string("--local does not use") : "is off (" + o.settings.cache.source + ")"));
    if (!o.db.empty() && !o.local) throw UsageError("--db goes with --local");
    if (!o.server.empty()) ParseHostPort(o.server, o.settings.server.source);
    if (!o.proxy.empty()) ParseHostPort(o.proxy, o.settings.proxy.source);
    // The hello fields are single words of the protocol.
    for (const auto &[value, name] : {std::pair{&o.user, "--user"}, std::pair{&o.host, "--host"}})
        if (!value->empty() && value->find_first_of(" \t\r\n") != std::string::npos)
            throw UsageError(std::string(name) + " must be one word, without spaces");
    // Asked for last, so that a mistake elsewhere costs no typing.
    if (o.proxyUser.empty()) return;
    // An http_proxy address may carry the password; never the command line.
    in.proxyPassword = o.settings.proxyUser.empty() ? ProxyPassword(o.proxyUser) : o.settings.proxyPassword;
    // The GET transport finds the credentials in "user:password@host".
    if (!IsSubmit(c) && (o.proxyUser.find_first_of(":@/") != std::string::npos ||
                         in.proxyPassword.find_first_of("@/") != std::string::npos))
        throw UsageError("--proxy-user: for this command the user cannot hold \":\", \"@\" or \"/\", "
                         "nor the password \"@\" or \"/\"");
}

std::string Target(const HostPort &server, const std::optional<HostPort> &proxy, bool local) {
    if (local) return "the local server";
    std::string target = Text(server);
    if (proxy) target += " through the proxy " + Text(*proxy);
    return target;
}

// Settings for the library; none at all keeps every default of its own but
// the protocol level. Gives where the requests go.
std::string ApplySettings(const Options &o, const Input &in, const std::optional<ListenAddress> &local,
                          const Command &c) {
    if (!CDDBSetProtocolLevel(o.level)) throw UsageError("--proto: the library refused level " + std::to_string(o.level));
    const bool submission = IsSubmit(c), sites = IsSites(c);
    std::string user = submission ? in.user : o.user, host = submission ? in.host : o.host;
    // Who is asking: --user and --host, else the address in force.
    if (const std::optional<Address> address = ParseAddress(o.email); address && !submission) {
        if (user.empty()) user = address->user;
        if (host.empty()) host = address->host;
    }
    if (o.server.empty() && o.proxy.empty() && user.empty() && host.empty() && !local)
        return Target(HostPort{CDDB_CLI_LIBRARY_SERVER, 80}, std::nullopt, false);
    HostPort server{CDDB_CLI_LIBRARY_SERVER, 80};
    if (!o.server.empty()) server = ParseHostPort(o.server, o.settings.server.source);
    // The library asks its built-in server for the site list on the port
    // set: that server's own, not one meant for another server.
    if (sites) server = HostPort{CDDB_CLI_LIBRARY_SERVER, 80};
    if (local) server = HostPort{local->host, local->port};

    std::optional<HostPort> proxy;
    if (!o.proxy.empty()) proxy = ParseHostPort(o.proxy, o.settings.proxy.source);
    // The library always asks its built-in server for the site list; the
    // local server stands in for it as a proxy would.
    if (local && sites) proxy = server;

    std::string proxyText;
    if (proxy) {
        // The GET transport reads credentials from the proxy text, the
        // submission only from CDDBAuthenticate and a bare host.
        proxyText = Text(*proxy);
        if (submission) proxyText = proxy->host;
        else if (!o.proxyUser.empty()) proxyText = o.proxyUser + ":" + in.proxyPassword + "@" + proxyText;
    }
    if (user.empty()) user = CDDB_CLI_LIBRARY_USER_NAME;
    if (host.empty()) host = CDDB_CLI_LIBRARY_HOST_NAME;
    CDDBSettings(server.host.c_str(), server.port, proxy ? 1 : 0, proxy ? proxyText.c_str() : nullptr,
                 proxy ? proxy->port : 0, user.c_str(), host.c_str());
    if (!o.proxyUser.empty()) CDDBAuthenticate(1, o.proxyUser.c_str(), in.proxyPassword.c_str());
    if (!sites) return Target(server, proxy, local.has_value());
    // The site list comes from the built-in server, on the port set.
    const HostPort builtIn{CDDB_CLI_LIBRARY_SERVER, server.port};
    if (local) return Text(builtIn) + ", with the local server standing in for it";
    return Target(builtIn, proxy, false);
}

ListenAddress StartLocalServer(const Options &o, LocalServer &server, Clock::time_point deadline) {
    std::string db = o.db.empty() ? FindSampleDatabase() : o.db;
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (!o.db.empty()) throw UsageError("--db: " + db + " is not a folder");
        throw Failure("the sample database " + db + " is missing; give --db DIR");
    }
    if (o.db.empty()) return server.StartOnCopy(FindServerBinary(), db, deadline);
    return server.Start(FindServerBinary(), db, deadline);
}

int Execute(const Options &o, const Command &c) {
    Input in;
    // Everything from the user is checked before a server is started.
    if (c.asksServer) CheckServerOptions(o, c, in);
    if (c.check) c.check(o, in);
    if (!c.asksServer || o.offline) {
        c.run(c, o, in, nullptr);
        return 0;
    }
    // The time-out runs from here: what the user types does not count.
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(std::llround(o.timeout * 1000)));
    LocalServer server;
    std::optional<ListenAddress> local;
    if (o.local) local = StartLocalServer(o, server, deadline);
    const std::string target = ApplySettings(o, in, local, c);
    Client client(o, target, deadline);
    c.run(c, o, in, &client);
    return 0;
}

// ---- Program ------------------------------------------------------------------

// The loaded library's release as it says itself, and the file the loader
// took it from.
std::string LibraryVersion() {
    const char *text = nullptr;
    CDDBGetVersion(&text);
    std::string version = text ? text : "unknown";
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&CDDBGetVersion), &info) == 0 || !info.dli_fname) return version;
    std::string path = info.dli_fname;
    if (char *real = ::realpath(info.dli_fname, nullptr)) {
        path = real;
        std::free(real);
    }
    return version + " (" + path + ")";
}

std::string VersionText() {
    return std::string("cddb ") + CDDB_VERSION + "\nlibrary: libcddb-client " + LibraryVersion();
}

// --timeout: a number of seconds a clock can count; NaN passes every range check.
std::string CheckSeconds(const std::string &text) {
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0.1 || value > 86400.0)
        return "\"" + text + "\" is not a number of seconds from 0.1 to 86400";
    return {};
}

const char *const kExamples = R"(
Examples:
  cddb discid 1 10 190575 150 18597 33502 56972 71064 91826 108566 131172 145795 165174
  cddb discid --musicbrainz 1 10 190575 150 18597 33502 56972 71064 91826 108566 131172 145795 165174
  cddb --local lookup 1 10 190575 150 18597 33502 56972 71064 91826 108566 131172 145795 165174
  cddb --local query --json "1 9 154425 150 15268 32759 46820 66623 83104 101542 116397 137135"
  cddb --email me@example.org lookup --device
  cddb --local read rock 8a09eb0a
  cddb --server cddb.example.org:8080 motd
  cddb --local --db /tmp/mydb submit --email me@example.org --category folk examples/new-disc.xmcd
  cddb config

A TOC is "first last lead-out offset..." in frames from the start of the
disc (lead-in included), as libdiscid and MusicBrainz write it; --device
without a path reads /dev/cdrom, else the first /dev/sr*.

Who is asking: servers know a client by the user and host of its hello,
and public servers ask for a real e-mail address. They come from --user and
--host, else --email, else $EMAIL, else email in the configuration file,
else the built-in default; a submission needs a real address.

The configuration file ($XDG_CONFIG_HOME/cddb/config.toml, else
~/.config/cddb/config.toml; --config FILE names another) may set server,
proxy, email, proto, timeout and cache; options win over it. Without a proxy
from either, http_proxy or HTTP_PROXY is used. "cddb config" shows what is in
force and where each value came from.

lookup and read answer from the cache ($XDG_CACHE_HOME/cddb/CATEGORY/DISCID,
else ~/.cache/cddb/...) when it holds the record; --refresh asks the server
again, --no-cache leaves the cache alone, --offline asks no server at all.
With several matches lookup asks which to read at a terminal; --first and
--all never ask, and neither does a run without a terminal.
"sites" always asks the library's built-in server on its own port.
Exit status: 0 found, 1 the server or the transfer failed, 2 usage error,
3 no match.
)";

// With --json a failure is also a JSON document on standard output.
int Fail(bool json, const std::string &message, int status) {
    LibraryHost::Report("cddb: " + message);
    if (json) PrintJson({{"error", message}, {"status", status}});
    return status;
}

bool AsksForJson(int argc, char **argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

const char *Env(const char *name) { return std::getenv(name); }

// The options given, the environment, the configuration file and the
// defaults, into what is in force.
void Resolve(const CLI::App &app, Options &o) {
    if (o.local && (app.count("--server") || app.count("--proxy")))
        throw UsageError("--local uses its own server: leave out --server and --proxy");
    for (const CLI::App *sub : app.get_subcommands())
        if (sub->get_option_no_throw("--device") && sub->count("--device")) o.deviceGiven = true;
    GivenOptions given;
    if (app.count("--server")) given.server = o.server;
    if (app.count("--proxy")) given.proxy = o.proxy;
    if (app.count("--email")) given.email = o.email;
    if (app.count("--proto")) given.proto = o.level;
    if (app.count("--timeout")) given.timeout = o.timeout;
    given.noCache = o.noCache;
    given.local = o.local;
    given.builtInServer = CDDB_CLI_LIBRARY_SERVER;
    const ConfigFile file = LoadConfig(ConfigPath(o.configFile, Env), !o.configFile.empty());
    o.settings = ResolveSettings(given, file, Env);
    const Settings &s = o.settings;
    // --local brings its own server, on this machine.
    o.server = o.local ? "" : s.server.value;
    o.proxy = o.local ? "" : s.proxy.value;
    o.email = s.email.value;
    o.level = s.proto.value;
    o.timeout = s.timeout.value;
    if (o.proxyUser.empty()) o.proxyUser = s.proxyUser;
    // An $EMAIL that is no address stops only a submission, which needs one;
    // other requests say who is asking by the default.
    if (!o.email.empty() && !ParseAddress(o.email) && s.email.source != "$EMAIL")
        throw UsageError(s.email.source + ": \"" + o.email + "\" is not an address of the form name@domain");
    if (o.first && o.all) throw UsageError("--first or --all, not both");
    if (o.refresh && (o.offline || o.noCache)) throw UsageError("--refresh asks the server and fills the cache: leave out --offline and --no-cache");
    // The cache holds records of the servers a user asks, not of a local
    // test database.
    if (s.cache.value && !o.local && !s.cacheFolder.empty()) o.cache = RecordCache(s.cacheFolder);
}

} // namespace

bool AbandonOnExit() { return g_abandon; }

int RunCli(int argc, char **argv) {
    InstallSignalHandlers();
    Options o;
    CLI::App app{"Looks up CDs in a CDDB database over HTTP."};
    app.name("cddb");
    app.footer(kExamples);
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", VersionText(), "print the program's and the library's versions");
    app.add_option("--server", o.server, "CDDB server, HOST[:PORT] (default: the library's)");
    app.add_option("--proxy", o.proxy, "HTTP proxy, HOST[:PORT]");
    app.add_option("--proxy-user", o.proxyUser, "proxy user; the password comes from CDDB_PROXY_PASSWORD or is asked for");
    app.add_option("--user", o.user, "user name sent to the server");
    app.add_option("--host", o.host, "host name sent to the server");
    app.add_flag("--local", o.local, "start the bundled server on loopback and use it");
    app.add_option("--db", o.db, "database folder for --local (default: the sample database)");
    app.add_flag("--json", o.json, "print one JSON document, also for a failure");
    app.add_flag("-q,--quiet", o.quiet, "do not stream the status log to standard error");
    app.add_option("--proto", o.level, "CDDB protocol level, 1 to 6 (default 6: UTF-8; below 6 ISO-8859-1)")
        ->check(CLI::Range(1, 6));
    app.add_option("--timeout", o.timeout, "give up after SECONDS (default 30)")
        ->check(CLI::Validator(CheckSeconds, "SECONDS"));

    app.add_option("--email", o.email, "your e-mail address: who is asking, and a submission's sender "
                                       "(default: $EMAIL, then the configuration file)");
    app.add_option("--config", o.configFile, "configuration file (default: $XDG_CONFIG_HOME/cddb/config.toml)");
    app.add_flag("--no-cache", o.noCache, "neither read nor fill the local cache of records");
    app.add_flag("--refresh", o.refresh, "read records from the server even when cached, and cache them anew");
    app.add_flag("--offline", o.offline, "ask no server: query, lookup and read from the cache alone");

    auto tocCommand = [&](const char *name, const char *what) {
        CLI::App *sub = app.add_subcommand(name, what);
        sub->add_option("toc", o.toc, "first last lead-out offset... (frames)");
        sub->add_option("--device", o.device, "read the TOC from this CD drive (no path: /dev/cdrom, else the first /dev/sr*)")
            ->expected(0, 1);
        return sub;
    };
    tocCommand("discid", "print the disc id line as cd-discid does")
        ->add_flag("--musicbrainz", o.musicbrainz, "print the MusicBrainz disc id and TOC string instead");
    tocCommand("query", "list the matches for a disc");
    CLI::App *lookup = tocCommand("lookup", "query, then read the first match listed (asks at a terminal when there are several)");
    lookup->add_flag("--all", o.all, "read every match");
    lookup->add_flag("--first", o.first, "read the first match without asking");
    app.add_subcommand("config", "print the settings in force and where each came from");
    CLI::App *read = app.add_subcommand("read", "read one disc record");
    read->add_option("category", o.category, "category, e.g. rock")->required();
    read->add_option("discid", o.discid, "disc id, 8 hexadecimal digits")->required();
    CLI::App *submit = app.add_subcommand("submit", "submit an xmcd file");
    submit->add_option("file", o.file, "xmcd file with its track offsets and disc length")->required();
    submit->add_option("--category", o.submitCategory, "category, when the file's folder does not name one");
    app.add_subcommand("motd", "the server's message of the day");
    app.add_subcommand("help", "the server's help text");
    app.add_subcommand("lscat", "the server's categories");
    app.add_subcommand("sites", "the list of server sites, always from the library's built-in server");
    app.add_subcommand("stat", "the server's status");
    app.add_subcommand("ver", "the server's version");
    app.add_subcommand("whom", "the users connected to the server");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::vector<std::string> names;
        for (const Command &c : kCommands) names.push_back(c.name);
        std::vector<std::string> flags;
        for (const CLI::Option *opt : app.get_options())
            if (opt->get_expected_max() == 0)
                for (const std::string &n : opt->get_lnames()) flags.push_back("--" + n);
        flags.insert(flags.end(), {"-q", "-h"});
        const std::string guess = app.get_subcommands().empty() ? SuggestCommand(argc, argv, names, flags) : "";
        Fail(AsksForJson(argc, argv), guess.empty() ? e.what() : guess, 2);
        std::cerr << "(cddb --help lists the commands and options)\n";
        return 2;
    }
    const std::string name = app.get_subcommands().front()->get_name();
    const Command *command = nullptr;
    for (const Command &c : kCommands)
        if (name == c.name) command = &c;

    try {
        Resolve(app, o);
        return Execute(o, *command);
    } catch (const NoMatch &e) {
        return Fail(o.json, e.what(), 3);
    } catch (const UsageError &e) {
        return Fail(o.json, e.what(), 2);
    } catch (const Failure &e) {
        if (PendingSignal()) {
            g_abandon = true;
            return Fail(o.json, e.what(), 128 + PendingSignal());
        }
        return Fail(o.json, e.what(), 1);
    } catch (const Interrupted &i) {
        g_abandon = true;
        return Fail(o.json, "interrupted", 128 + i.signal);
    }
}

} // namespace cddb::cli
