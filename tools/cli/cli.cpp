// Commands of the cddb program and the settings they give the library.
#include "cli.h"

#include "cddb.h"
#include "device.h"
#include "errors.h"
#include "library_host.h"
#include "local_server.h"
#include "output.h"
#include "signals.h"
#include "status_log.h"
#include "text.h"
#include "toc.h"
#include "xmcd_file.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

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
    std::string server, proxy, proxyUser, user, host, db;
    bool local = false, json = false, quiet = false, all = false;
    double timeout = 30;
    std::vector<std::string> toc;
    std::string device;
    std::string category, discid; // read
    std::string file;             // submit
    std::string submitCategory;
};

struct HostPort {
    std::string host;
    int port = 80;
};

HostPort ParseHostPort(const std::string &text, const std::string &option) {
    HostPort hp;
    std::size_t colon = text.rfind(':');
    hp.host = text.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = text.substr(colon + 1);
        bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
        hp.port = digits ? std::stoi(port) : 0;
        if (hp.port < 1 || hp.port > 65535) throw UsageError(option + ": \"" + port + "\" is not a port number");
    }
    if (hp.host.empty() || hp.host.find_first_of(" \t\r\n@/") != std::string::npos)
        throw UsageError(option + ": expected HOST[:PORT], got \"" + text + "\"");
    return hp;
}

// Never from the command line, where other users could read it.
std::string ProxyPassword(const std::string &user) {
    if (const char *env = std::getenv("CDDB_PROXY_PASSWORD")) return env;
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) throw UsageError("--proxy-user: set CDDB_PROXY_PASSWORD, or run at a terminal to be asked");
    auto say = [tty](const std::string &text) { return ::write(tty, text.data(), text.size()) >= 0; };
    say("Password for proxy user " + user + ": ");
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

Toc ResolveToc(const Options &o) {
    if (!o.device.empty()) {
        if (!o.toc.empty()) throw UsageError("give a TOC or --device, not both");
        return ReadDriveToc(o.device);
    }
    if (o.toc.empty()) throw UsageError("give the TOC as \"first last lead-out offset...\" in frames, or --device PATH");
    return ParseToc(o.toc);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError(path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Print(const std::string &text) { std::cout << text << std::flush; }
void PrintJson(const Json &doc) { Print(doc.dump(2) + "\n"); }

// Requests through the library, each to its end.
class Client {
public:
    // target names where requests go, for failure messages.
    Client(const Options &o, std::string target, Clock::time_point deadline)
        : options_(o), target_(std::move(target)), host_(o.quiet, deadline) {}

    std::vector<Match> Query(const Toc &toc) {
        CddbToc table;
        FillLibraryToc(toc, table);
        Exchange e = Run([&](CddbWindow w, uint32_t m) { return CDDBQuery(w, m, table); },
                         [](uintptr_t p) { CDDBFreeQuery(reinterpret_cast<CddbQueryResult *>(p)); });
        auto *result = reinterpret_cast<CddbQueryResult *>(e.wParam);
        std::vector<Match> matches = CopyMatches(*result);
        CDDBFreeQuery(result);
        if (matches.empty()) throw Failure("the server listed no match");
        return matches;
    }

    DiscRecord Read(const std::string &category, const std::string &discid) {
        std::string c = category, d = discid;
        CddbReadArgs args{c.data(), d.data()};
        Exchange e = Run([&](CddbWindow w, uint32_t m) { return CDDBRead(w, m, &args); },
                         [](uintptr_t p) { CDDBFreeRead(reinterpret_cast<CddbReadResult *>(p)); });
        auto *result = reinterpret_cast<CddbReadResult *>(e.wParam);
        DiscRecord disc = CopyDisc(*result);
        CDDBFreeRead(result);
        return disc;
    }

    // ver, motd, help, lscat, sites and stat.
    std::string Text(int32_t (*request)(CddbWindow, uint32_t), void (*release)(char *)) {
        Exchange e = Run([&](CddbWindow w, uint32_t m) { return request(w, m); },
                         [release](uintptr_t p) { release(reinterpret_cast<char *>(p)); });
        auto *text = reinterpret_cast<char *>(e.wParam);
        std::string copy = text;
        release(text);
        return copy;
    }

    WhomInfo Whom() {
        Exchange e = Run([](CddbWindow w, uint32_t m) { return CDDBWhom(w, m); },
                         [](uintptr_t p) { CDDBFreeWhom(reinterpret_cast<CddbWhomResult *>(p)); });
        auto *result = reinterpret_cast<CddbWhomResult *>(e.wParam);
        WhomInfo whom = CopyWhom(*result);
        CDDBFreeWhom(result);
        return whom;
    }

    // Reads a record only so that the library numbers the next revision of
    // it; a disc the server does not have is no failure here.
    void ReadForRevision(const std::string &category, const std::string &discid) {
        std::string c = category, d = discid;
        CddbReadArgs args{c.data(), d.data()};
        auto release = [](uintptr_t p) { CDDBFreeRead(reinterpret_cast<CddbReadResult *>(p)); };
        Exchange e = host_.Run([&](CddbWindow w, uint32_t m) { return CDDBRead(w, m, &args); }, release, false);
        Check(e);
        if (e.delivered && e.wParam) release(e.wParam);
    }

    // The server's verdict, when it accepted the record.
    std::string Submit(const CddbSubmitRecord *record) {
        Exchange e = host_.Run([&](CddbWindow w, uint32_t m) { return CDDBSubmit(w, m, record); },
                               [](uintptr_t) {}, true);
        Check(e);
        if (e.delivered && e.lParam == 1)
            throw Failure("the proxy asks for credentials (HTTP 407): give --proxy-user");
        std::optional<std::string> verdict = SubmissionVerdict(e.log);
        if (!verdict) throw Failure(Reason(e.log, target_));
        if (!IsAcceptedVerdict(*verdict)) throw Failure(*verdict);
        return *verdict;
    }

private:
    Exchange Run(const std::function<int32_t(CddbWindow, uint32_t)> &start,
                 const std::function<void(uintptr_t)> &release) {
        Exchange e = host_.Run(start, release, false);
        Check(e);
        if (!e.delivered || !e.wParam) throw Failure(Reason(e.log, target_));
        return e;
    }

    void Check(const Exchange &e) {
        if (e.signal) throw Interrupted{e.signal};
        if (!e.queued) throw Failure("the library did not take the request");
        if (e.timedOut) {
            g_abandon = true;
            std::string last = FailureMessage(e.log);
            std::ostringstream seconds;
            seconds << options_.timeout;
            throw Failure("no answer within " + seconds.str() + " seconds" +
                          (last.empty() ? std::string() : " (last: " + Latin1ToUtf8(last) + ")"));
        }
    }

    static std::string Reason(const std::vector<std::string> &log, const std::string &target) {
        std::string message = FailureMessage(log);
        return message.empty() ? "the exchange ended without an answer" : Latin1ToUtf8(ExplainFailure(message, target));
    }

    const Options &options_;
    std::string target_;
    LibraryHost host_;
};

void Note(const Options &o, const std::string &line) {
    if (!o.quiet) LibraryHost::Report(line);
}

std::string Target(const HostPort &server, const std::optional<HostPort> &proxy, bool local) {
    if (local) return "the local server";
    std::string target = server.host + ":" + std::to_string(server.port);
    if (proxy) target += " through the proxy " + proxy->host + ":" + std::to_string(proxy->port);
    return target;
}

// Settings for the library; none at all keeps every default of its own.
// Gives where the requests go.
std::string ApplySettings(const Options &o, const std::string &password, const std::optional<ListenAddress> &local,
                          bool submission, bool sites) {
    if (o.server.empty() && o.proxy.empty() && o.user.empty() && o.host.empty() && !local)
        return Target(HostPort{CDDB_CLI_LIBRARY_SERVER, 80}, std::nullopt, false);
    HostPort server{CDDB_CLI_LIBRARY_SERVER, 80};
    if (!o.server.empty()) server = ParseHostPort(o.server, "--server");
    if (local) server = HostPort{local->host, local->port};

    std::optional<HostPort> proxy;
    if (!o.proxy.empty()) proxy = ParseHostPort(o.proxy, "--proxy");
    // The library always asks its built-in server for the site list; the
    // local server stands in for it as a proxy would.
    if (local && sites) proxy = server;

    std::string proxyText;
    if (proxy) {
        // The GET transport reads credentials from the proxy text, the
        // submission only from CDDBAuthenticate and a bare host.
        proxyText = proxy->host + ":" + std::to_string(proxy->port);
        if (submission) proxyText = proxy->host;
        else if (!o.proxyUser.empty()) proxyText = o.proxyUser + ":" + password + "@" + proxyText;
    }
    const std::string user = o.user.empty() ? CDDB_CLI_LIBRARY_USER_NAME : o.user;
    const std::string host = o.host.empty() ? CDDB_CLI_LIBRARY_HOST_NAME : o.host;
    CDDBSettings(server.host.c_str(), server.port, proxy ? 1 : 0, proxy ? proxyText.c_str() : nullptr,
                 proxy ? proxy->port : 0, user.c_str(), host.c_str());
    if (!o.proxyUser.empty()) CDDBAuthenticate(1, o.proxyUser.c_str(), password.c_str());
    // The site list comes from the built-in server, on the port set.
    return Target(sites ? HostPort{CDDB_CLI_LIBRARY_SERVER, server.port} : server, proxy, local.has_value());
}

void CheckReadArgs(const Options &o) {
    if (o.category.empty() || o.category.find_first_of(" \t\r\n") != std::string::npos)
        throw UsageError("read: the category is one word, e.g. rock");
    if (o.discid.size() != 8 || o.discid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw UsageError("read: the disc id is 8 hexadecimal digits, got \"" + o.discid + "\"");
}

std::string SubmissionCategory(const Options &o) {
    std::string category = o.submitCategory;
    if (category.empty()) category = CategoryFromPath(o.file).value_or("");
    if (category.empty())
        throw UsageError("submit: give --category (blues, classical, country, data, folk, jazz, misc, newage, "
                         "reggae, rock or soundtrack)");
    if (category.find_first_of(" \t\r\n") != std::string::npos) throw UsageError("--category: one word, e.g. rock");
    return category;
}

int Execute(const Options &o, const std::string &command) {
    if (command == "discid") {
        Toc toc = ResolveToc(o);
        if (o.json) PrintJson(JsonOfToc(toc));
        else Print(DiscIdLine(toc) + "\n");
        return 0;
    }

    if (o.local && (!o.server.empty() || !o.proxy.empty()))
        throw UsageError("--local uses its own server: leave out --server and --proxy");
    if (!o.proxyUser.empty() && o.proxy.empty()) throw UsageError("--proxy-user needs --proxy");
    if (!o.db.empty() && !o.local) throw UsageError("--db goes with --local");
    if (!o.server.empty()) ParseHostPort(o.server, "--server");
    if (!o.proxy.empty()) ParseHostPort(o.proxy, "--proxy");
    // The hello fields are single words of the protocol.
    for (const auto &[value, name] : {std::pair{&o.user, "--user"}, std::pair{&o.host, "--host"}})
        if (!value->empty() && value->find_first_of(" \t\r\n") != std::string::npos)
            throw UsageError(std::string(name) + " must be one word, without spaces");

    // Everything from the user is checked before a server is started.
    std::optional<Toc> toc;
    if (command == "query" || command == "lookup") toc = ResolveToc(o);
    if (command == "read") CheckReadArgs(o);
    std::optional<SubmitDisc> disc;
    std::string category;
    if (command == "submit") {
        try {
            disc = ParseXmcdFile(ReadFile(o.file));
        } catch (const UsageError &e) {
            std::string what = e.what();
            throw UsageError(what.rfind(o.file, 0) == 0 ? what : o.file + ": " + what);
        }
        category = SubmissionCategory(o);
    }
    std::string password;
    if (!o.proxyUser.empty()) {
        password = ProxyPassword(o.proxyUser);
        // The GET transport finds the credentials in "user:password@host".
        if (command != "submit" && (o.proxyUser.find_first_of(":@/") != std::string::npos ||
                                    password.find_first_of("@/") != std::string::npos))
            throw UsageError("--proxy-user: for this command the user cannot hold \":\", \"@\" or \"/\", "
                             "nor the password \"@\" or \"/\"");
    }

    // The time-out runs from here: what the user types does not count.
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(std::llround(o.timeout * 1000)));

    LocalServer server;
    std::optional<ListenAddress> local;
    if (o.local) {
        std::string db = o.db.empty() ? FindSampleDatabase() : o.db;
        struct stat st {};
        if (::stat(db.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (!o.db.empty()) throw UsageError("--db: " + db + " is not a folder");
            throw Failure("the sample database " + db + " is missing; give --db DIR");
        }
        local = server.Start(FindServerBinary(), db, deadline);
    }
    const std::string target = ApplySettings(o, password, local, command == "submit", command == "sites");

    Client client(o, target, deadline);
    if (command == "query") {
        std::vector<Match> matches = client.Query(*toc);
        if (o.json) PrintJson({{"matches", JsonOfMatches(matches)}});
        else Print(TextOfMatches(matches));
    } else if (command == "read") {
        DiscRecord disc = client.Read(o.category, o.discid);
        if (o.json) PrintJson(JsonOfDisc(disc));
        else Print(TextOfDisc(disc));
    } else if (command == "lookup") {
        std::vector<Match> matches = client.Query(*toc);
        std::vector<DiscRecord> records;
        for (std::size_t i = 0; i < (o.all ? matches.size() : 1); ++i)
            records.push_back(client.Read(matches[i].category, matches[i].discid));
        if (o.json) {
            Json list = Json::array();
            for (const DiscRecord &r : records) list.push_back(JsonOfDisc(r));
            PrintJson({{"matches", JsonOfMatches(matches)}, {"records", list}});
        } else {
            std::string out;
            if (matches.size() > 1) out += TextOfMatches(matches) + "\n";
            for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "\n" : "") + TextOfDisc(records[i]);
            Print(out);
            if (matches.size() > 1 && !o.all)
                Note(o, std::to_string(matches.size()) + " matches; the first is shown (--all reads every one)");
        }
    } else if (command == "submit") {
        const std::string id = DiscIdHex(DiscId(disc->toc));
        bool listed = disc->discid.empty();
        for (std::size_t start = 0; !listed && start <= disc->discid.size();) {
            std::size_t comma = disc->discid.find(',', start);
            std::string one = disc->discid.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            listed = one == id;
            start = comma == std::string::npos ? disc->discid.size() + 1 : comma + 1;
        }
        if (!listed) Note(o, "cddb: note: the file's DISCID is " + disc->discid + "; its offsets give " + id + ", which is submitted");
        // The library numbers a submission from the revision it last read of
        // that disc in this process, so a correction reads the stored record first.
        if (disc->revision > 0) {
            Note(o, "cddb: reading the stored record, so that the correction gets the next revision");
            client.ReadForRevision(category, id);
        }
        SubmitRecord record(*disc, category);
        std::string verdict = client.Submit(record.Get());
        if (o.json) PrintJson({{"discid", id}, {"category", category}, {"verdict", Latin1ToUtf8(verdict)}});
        else Print(Latin1ToUtf8(verdict) + "\n");
    } else if (command == "whom") {
        WhomInfo whom = client.Whom();
        if (o.json) PrintJson(JsonOfWhom(whom));
        else Print(TextOfWhom(whom));
    } else {
        struct Kind {
            const char *name;
            int32_t (*request)(CddbWindow, uint32_t);
            void (*release)(char *);
        };
        static const Kind kKinds[] = {{"motd", CDDBMotd, CDDBFreeMotd},   {"help", CDDBHelp, CDDBFreeHelp},
                                      {"lscat", CDDBLscat, CDDBFreeLscat}, {"sites", CDDBSites, CDDBFreeSites},
                                      {"stat", CDDBStat, CDDBFreeStat},   {"ver", CDDBVer, CDDBFreeVer}};
        for (const Kind &k : kKinds) {
            if (command != k.name) continue;
            std::string text = client.Text(k.request, k.release);
            if (o.json) PrintJson(JsonOfServerText(text));
            else Print(TextOfServerText(text));
        }
    }
    return 0;
}

const char *const kExamples = R"(
Examples:
  cddb discid 1 10 190575 150 18597 33502 56972 71064 91826 108566 131172 145795 165174
  cddb --local lookup 1 10 190575 150 18597 33502 56972 71064 91826 108566 131172 145795 165174
  cddb --local query --json "1 9 154425 150 15268 32759 46820 66623 83104 101542 116397 137135"
  cddb lookup --device /dev/cdrom
  cddb --local read rock 8a09eb0a
  cddb --server cddb.example.org:8880 motd
  cddb --local --db /tmp/mydb submit --category folk examples/new-disc.xmcd

A TOC is "first last lead-out offset..." in frames from the start of the
disc (lead-in included), as libdiscid and MusicBrainz write it.
Exit status: 0 success, 1 the server or the transfer failed, 2 usage error.
)";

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
    app.add_option("--server", o.server, "CDDB server, HOST[:PORT] (default: the library's)");
    app.add_option("--proxy", o.proxy, "HTTP proxy, HOST[:PORT]");
    app.add_option("--proxy-user", o.proxyUser, "proxy user; the password comes from CDDB_PROXY_PASSWORD or is asked for");
    app.add_option("--user", o.user, "user name sent to the server");
    app.add_option("--host", o.host, "host name sent to the server");
    app.add_flag("--local", o.local, "start the bundled server on loopback and use it");
    app.add_option("--db", o.db, "database folder for --local (default: the sample database)");
    app.add_flag("--json", o.json, "print one JSON document");
    app.add_flag("-q,--quiet", o.quiet, "do not stream the status log to standard error");
    app.add_option("--timeout", o.timeout, "give up after SECONDS (default 30)")->check(CLI::Range(0.1, 86400.0));

    auto tocCommand = [&](const char *name, const char *what) {
        CLI::App *sub = app.add_subcommand(name, what);
        sub->add_option("toc", o.toc, "first last lead-out offset... (frames)");
        sub->add_option("--device", o.device, "read the TOC from this CD drive");
        return sub;
    };
    tocCommand("discid", "print the disc id line as cd-discid does");
    tocCommand("query", "list the matches for a disc");
    tocCommand("lookup", "query, then read the match (or every match with --all)")
        ->add_flag("--all", o.all, "read every match");
    CLI::App *read = app.add_subcommand("read", "read one disc record");
    read->add_option("category", o.category, "category, e.g. rock")->required();
    read->add_option("discid", o.discid, "disc id, 8 hexadecimal digits")->required();
    CLI::App *submit = app.add_subcommand("submit", "submit an xmcd file");
    submit->add_option("file", o.file, "xmcd file with its track offsets and disc length")->required();
    submit->add_option("--category", o.submitCategory, "category, when the file's folder does not name one");
    app.add_subcommand("motd", "the server's message of the day");
    app.add_subcommand("help", "the server's help text");
    app.add_subcommand("lscat", "the server's categories");
    app.add_subcommand("sites", "the list of server sites");
    app.add_subcommand("stat", "the server's status");
    app.add_subcommand("ver", "the server's version");
    app.add_subcommand("whom", "the users connected to the server");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << "cddb: " << e.what() << "\n(cddb --help lists the commands and options)\n";
        return 2;
    }
    const std::string command = app.get_subcommands().front()->get_name();

    try {
        return Execute(o, command);
    } catch (const UsageError &e) {
        LibraryHost::Report(std::string("cddb: ") + e.what());
        return 2;
    } catch (const Failure &e) {
        LibraryHost::Report(std::string("cddb: ") + e.what());
        if (PendingSignal()) {
            g_abandon = true;
            return 128 + PendingSignal();
        }
        return 1;
    } catch (const Interrupted &i) {
        LibraryHost::Report("cddb: interrupted");
        g_abandon = true;
        return 128 + i.signal;
    }
}

} // namespace cddb::cli
