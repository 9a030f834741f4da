// cddb-server: serves a freedb-layout database folder over HTTP and the
// line protocol until SIGTERM or SIGINT.
#include "config_file.h"
#include "access_options.h"
#include "database.h"
#include "event_log.h"
#include "export.h"
#include "import.h"
#include "spool.h"
#include "network.h"
#include "operations.h"
#include "service_manager.h"
#include "search_index.h"

#include <CLI/CLI.hpp>

#include <cddb_config.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

namespace {

// Idle clients cost a descriptor each: take all the system allows.
void RaiseDescriptorLimit() {
    // The soft limit goes up to the hard one, which an unprivileged process may do. A failure is
    // ignored: the engine's FitDescriptors reads the limit again when serving starts and lowers
    // the connection cap to what fits.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

// Runs in a fixed order: options, signal mask, inherited sockets, access log, database, search
// index, listening sockets, then Serve on this thread while a second one waits for signals. Later
// objects refer to earlier ones (the server to the database and ops, the search index to the
// database), so their order of declaration is also what destroys them in the right order.
int main(int argc, char **argv) {
    using cddb::server::LogEvent;
    using cddb::server::LogLevel;
    // A subcommand counts only as the first argument and is taken before the server's own parser
    // exists, so the server's required --db does not apply to it. Shifting argv by one leaves the
    // subcommand's name where a program name is expected.
    if (argc > 1 && std::string_view(argv[1]) == "import") return cddb::server::RunImportCommand(argc - 1, argv + 1);
    if (argc > 1 && std::string_view(argv[1]) == "export") return cddb::server::RunExportCommand(argc - 1, argv + 1);
    if (argc > 1 && std::string_view(argv[1]) == "spool") return cddb::server::RunSpoolCommand(argc - 1, argv + 1);
    CLI::App app{"cddb-server: a freedb-compatible CDDB server over HTTP and CDDBP"};
    app.set_version_flag("--version", "cddb-server " CDDB_VERSION);
    app.footer("Subcommands (each with its own --help):\n"
               "  cddb-server import --db DIR ARCHIVE...   load freedb dump archives into the folder\n"
               "  cddb-server export --db DIR [--since YYYY-MM-DD] FILE\n"
               "                                           write the folder's records as a freedb-style archive\n"
               "  cddb-server spool --spool DIR [--db DIR] list|show ID|accept ID|reject ID\n"
               "                                           review submissions spooled by --submissions spool\n"
               "Options may also come from a TOML file (--config, default /etc/cddb-server.conf): each key is a\n"
               "long option without its dashes, a repeated option an array; the command line wins.\n"
               "Exit status: 0 after a clean stop, 1 when serving failed, 2 for usage errors.");
    // Shared because the parser keeps it as its config formatter while main still needs it after
    // parsing, to word errors and to build the access policy.
    auto optionFile = std::make_shared<cddb::server::TomlOptionFile>(app);
    const std::string configPath = cddb::server::ConfigPathIn(argc, argv);
    optionFile->SetPath(configPath);
    app.config_formatter(optionFile);
    // The default file may be absent; one named with --config must exist.
    // Asking for help or the version reads no file: its values may name a
    // folder that the service makes only when it starts.
    bool onlyAsking = false;
    // A plain scan of the raw arguments, since the choice of how to register --config has to be
    // made before the parser runs.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        onlyAsking |= a == "--help" || a == "-h" || a == "--version";
    }
    std::string configNamed;
    // When only asking, --config is an ordinary option: still accepted and listed in the help, but
    // no file is opened for it.
    if (onlyAsking) app.add_option("--config", configNamed, "TOML file of options");
    else app.set_config("--config", cddb::server::kDefaultConfigFile, "TOML file of options", false);
    std::string db;
    std::string bind = "127.0.0.1";
    int port = 8080;
    int cddbpPort = 8880;
    cddb::server::ServerLimits limits;
    std::string accessLogPath;
    double drainSeconds = 5;
    app.add_option("--db", db, "Database folder: one folder per category, a file per disc ID")
        ->required()
        ->check(CLI::ExistingDirectory);
    app.add_option("--bind", bind, "Address to listen on")->capture_default_str();
    app.add_option("--port", port, "HTTP port; 0 takes a free one")->check(CLI::Range(0, 65535))->capture_default_str();
    app.add_option("--cddbp-port", cddbpPort, "CDDBP port; 0 takes a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    // No range check here: 0 is resolved in the engine's constructor, which clamps the core count
    // to 1 to 8, so a 32-core machine gets 8 loops.
    app.add_option("--threads", limits.ioThreads, "Threads serving connections; 0: one per core, at most 8")
        ->capture_default_str();
    app.add_option("--workers", limits.workers, "Threads running commands")
        ->check(CLI::Range(1, 1024))
        ->capture_default_str();
    app.add_option("--max-connections", limits.maxConnections, "Open connections at most; more get a fast refusal")
        ->check(CLI::Range(1, 1 << 20))
        ->capture_default_str();
    app.add_option("--max-per-address", limits.maxPerAddress, "Open connections from one address at most")
        ->check(CLI::Range(1, 1 << 20))
        ->capture_default_str();
    // Three states: "on", "off", and empty for not given. Only the empty one lets the disk space
    // decide below, so it must not get a default value.
    std::string search;
    app.add_option("--search", search,
                   "Full-text search pages and API: on, or off; by default on where its index fits on the disk")
        ->check(CLI::IsMember({"on", "off"}));
    app.add_option("--access-log", accessLogPath,
                   "A line per HTTP request and CDDBP command to FILE (- for standard output); reopened on SIGUSR1");
    app.add_option("--drain-timeout", drainSeconds,
                   "Seconds that requests under way may take to finish after SIGTERM")
        ->check(CLI::Range(0.0, 600.0))
        ->capture_default_str();
    cddb::server::AccessOptions access;
    cddb::server::AddAccessOptions(app, access);
    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so their
        // handlers must stand before the ParseError one; otherwise --help would end as a usage
        // error with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        const std::vector<std::string> given(argv + 1, argv + argc);
        // An empty answer from Blame means it has no better wording, and the parser's own message
        // is printed instead.
        std::string text = optionFile->Blame(e.what(), given);
        if (text.empty()) text = e.what();
        std::fprintf(stderr, "cddb-server: %s\nRun with --help for more information.\n", text.c_str());
        return 2;
    }
    // Yields a message when the access options cannot be used. It receives limits.access to fill,
    // so it has to run before the server is constructed: that takes limits by value.
    if (const auto wrong = cddb::server::MakeAccessPolicy(app, access, db, limits.access, optionFile.get())) {
        std::fprintf(stderr, "cddb-server: %s\nRun with --help for more information.\n", wrong->c_str());
        return 2;
    }

    // Signals are taken by one thread with sigwait; every other thread,
    // started below, inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);  // rescans the folder
    sigaddset(&stopSignals, SIGUSR1); // reopens the access log
    // Must come before any thread is started. A blocked signal stays pending, so a SIGTERM that
    // arrives while the database loads is not lost: the waiter below takes it as soon as it runs.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Otherwise writing to a connection the client has closed could end the whole process instead
    // of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    // Taken before anything could open a descriptor the service manager's
    // would be confused with.
    const std::vector<cddb::server::InheritedSocket> inherited = cddb::server::InheritedSockets();

    cddb::server::Operations ops;
    // Opened before the database is read, so a bad path ends the start early.
    if (!accessLogPath.empty() && !ops.accessLog.Open(accessLogPath)) {
        LogEvent(LogLevel::Error, ops.accessLog.ErrorText());
        return 1;
    }

    std::vector<std::string> warnings;
    // Problems found while loading are collected and logged as warnings; they do not stop the
    // server.
    cddb::server::Database database(db, &warnings);
    for (const std::string &w : warnings) LogEvent(LogLevel::Warning, w);

    // Search is on unless turned off, or, when not asked for, the disk has
    // no room for its index; a small folder's index is kept in memory.
    std::unique_ptr<cddb::server::SearchIndex> searchIndex;
    std::string searchLine = "search off (--search off)";
    if (search != "off") {
        cddb::server::SearchOptions options;
        std::size_t records = 0;
        for (std::size_t n : database.Counts()) records += n;
        const std::filesystem::path file = database.Root() / ".cddb-search";
        std::string why;
        // The size check matters only when the choice is automatic, the folder is large enough for
        // an index on disk and no index file exists yet. With --search on the first test fails and
        // the index is built regardless.
        if (search.empty() && records >= options.persistFrom && !std::filesystem::exists(file) &&
            !cddb::server::SearchIndexFits(file, records, &why)) {
            searchLine = "search off: " + why + " (--search on builds it all the same)";
        } else {
            searchIndex = std::make_unique<cddb::server::SearchIndex>(database, options);
            searchLine = "search on: " + std::string(records < options.persistFrom && !std::filesystem::exists(file)
                                                         ? "index in memory"
                                                         : "index " + file.string()) +
                         ", " + std::to_string(records) + " records";
        }
    }
    LogEvent(LogLevel::Notice, searchLine);

    cddb::server::NetworkServer server(database, limits, &ops);
    std::string reason;
    std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
    int httpBound = -1;
    int cddbpBound = -1;
    if (inherited.empty()) {
        // Returns the port really bound, or a negative number on failure. With --port 0 that is
        // the port the system chose, which is why the lines below print httpBound and not port.
        httpBound = server.BindHttp(bind, port, &reason);
        if (httpBound < 0) {
            LogEvent(LogLevel::Error, "cannot listen on " + bind + " port " + std::to_string(port) + ": " + reason);
            return 1;
        }
        cddbpBound = server.BindCddbp(bind, cddbpPort, &reason);
        if (cddbpBound < 0) {
            LogEvent(LogLevel::Error,
                     "cannot listen on " + bind + " port " + std::to_string(cddbpPort) + ": " + reason);
            return 1;
        }
    } else {
        // Socket activation: the unit's sockets, told apart by name, else by
        // the CDDBP port.
        for (const auto &s : inherited) {
            // The name wins over the port: a socket named "http" is HTTP even on port 8880. One
            // with another name or none is CDDBP when its port equals --cddbp-port, else HTTP.
            const bool cddbp = s.name == "cddbp" || (s.name != "http" && s.port == cddbpPort);
            const int bound = cddbp ? server.AdoptCddbp(s.fd, &reason) : server.AdoptHttp(s.fd, &reason);
            if (bound < 0) {
                LogEvent(LogLevel::Error, "cannot serve the socket passed as descriptor " + std::to_string(s.fd) +
                                              ": " + reason);
                return 1;
            }
            (cddbp ? cddbpBound : httpBound) = bound;
        }
        // The inherited sockets may listen on addresses other than --bind, so that address is not
        // printed.
        host = "*";
    }
    std::printf("listening on http://%s:%d/~cddb/cddb.cgi cddbp://%s:%d\n", host.c_str(), httpBound, host.c_str(),
                cddbpBound);
    // Standard output is buffered in full when it is a pipe or file; without the flush, a program
    // waiting for this line to learn the port would not see it while Serve blocks.
    std::fflush(stdout);
    const std::string started = "serving " + db + " (" + std::to_string(database.RecordCount()) + " records, " +
                                std::to_string(database.IndexedCount()) + " in the index file) on HTTP port " +
                                std::to_string(httpBound) + " and CDDBP port " + std::to_string(cddbpBound) +
                                (inherited.empty() ? "" : " (sockets from the service manager)") +
                                (accessLogPath.empty() ? "" : "; access log " + accessLogPath);
    LogEvent(LogLevel::Info, started);
    // Sent once the sockets listen: clients that connect from now on wait in the kernel's queue
    // until Serve accepts them.
    cddb::server::NotifyReady(started);

    // Tells the waiter that Serve has already returned, so that the signal waking it is not taken
    // for a request to stop.
    std::atomic<bool> served{false};
    // Written by the waiter and read by main only after the join, so it needs no atomic.
    bool drained = true;
    std::thread waiter([&] {
        int signal = 0;
        // SIGHUP and SIGUSR1 are handled here and the wait goes on; SIGTERM and SIGINT leave the
        // loop. A rescan runs on this thread, so a stop signal that comes meanwhile is served
        // after it.
        while (sigwait(&stopSignals, &signal) == 0 && !served.load()) {
            if (signal == SIGHUP) {
                LogEvent(LogLevel::Info, "SIGHUP: rescanning the folder");
                database.Rescan();
            } else if (signal == SIGUSR1) {
                ops.accessLog.Reopen();
            } else {
                break;
            }
        }
        if (served.load()) return;
        cddb::server::NotifyStopping();
        LogEvent(LogLevel::Info, std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                     ": accepting no more connections, finishing " +
                                     std::to_string(server.OpenConnections()) + " open");
        // Whole milliseconds: 2.5 seconds become 2500, and a fraction of a millisecond is cut off.
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(drainSeconds));
        // Drain ends by stopping the loops, whether or not all connections finished in time, and
        // that is what makes Serve return in the main thread.
        drained = server.Drain(bound);
    });
    const bool ok = server.Serve();
    // Set before the signal is sent: in the other order the waiter could wake, see false and begin
    // a drain. If the waiter is already past its loop, the extra SIGTERM stays blocked in it and
    // does nothing.
    served = true;
    // When Serve ended on its own, the waiter still waits: wake it.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    // Serve has joined its loops and stopped its pools by now, and the waiter, which may rescan
    // the database, has been joined too.
    searchIndex.reset();
    // After the join, since the waiter may reopen this log on SIGUSR1.
    ops.accessLog.Close();
    LogEvent(drained ? LogLevel::Info : LogLevel::Warning,
             drained ? "stopped" : "stopped with connections still open after the drain time");
    // A drain that ran out of time changes the last log line and its level, not the exit status.
    return ok ? 0 : 1;
}
