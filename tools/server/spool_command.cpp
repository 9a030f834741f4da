// The spool subcommand of cddb-server: an operator's review of spooled
// submissions.
#include "spool.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <ctime>

namespace cddb::server {

// Returns 0 on success, 1 when the work itself fails and 2 for wrong usage. The parser takes
// argv[0] as the program's name, so the action must not stand there. Every action but list reads
// the entry first, so a wrong id ends here before anything is changed or the database is opened.
int RunSpoolCommand(int argc, char **argv) {
    CLI::App app{"cddb-server spool: lists, shows, accepts or rejects spooled submissions"};
    std::string spool, dbPath, action, id;
    app.add_option("--spool", spool, "The review folder the server spools submissions into")
        ->required()
        ->check(CLI::ExistingDirectory);
    // Not required here, because list, show and reject never touch the database; accept is tested
    // for it below.
    app.add_option("--db", dbPath, "Database folder an accepted record is stored in")->check(CLI::ExistingDirectory);
    app.add_option("ACTION", action, "list, show ID, accept ID or reject ID")
        ->required()
        ->check(CLI::IsMember({"list", "show", "accept", "reject"}));
    app.add_option("ID", id, "An entry, as list names it");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // exit prints the help or the error and returns 0 for --help; its various error codes all
        // become 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    const auto usage = [](const char *what) {
        std::fprintf(stderr, "cddb-server spool: %s\n", what);
        return 2;
    };
    // These rules depend on the action's value, so they are tested by hand after the parse.
    if (action != "list" && id.empty()) return usage("show, accept and reject name an entry");
    if (action == "list" && !id.empty()) return usage("list takes no entry");
    if (action == "accept" && dbPath.empty()) return usage("accept needs --db");
    std::string error;
    if (action == "list") {
        const auto entries = ListSpool(spool, &error);
        if (!entries) {
            std::fprintf(stderr, "cddb-server: %s\n", error.c_str());
            return 1;
        }
        for (const SpoolEntry &e : *entries) {
            // Read anew from the text, since the entry file has no title header. A record that
            // does not parse is still listed, with an empty title, so that it can be shown or
            // rejected.
            const auto facts = ReadRecordFacts(e.text);
            std::tm tm{};
            // The time is printed in UTC, whatever the operator's time zone.
            gmtime_r(&e.received, &tm);
            char when[32];
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
            std::printf("%s  %s  %s  %s\n", e.id.c_str(), when, Echo(e.email).c_str(),
                        facts ? facts->dtitle.c_str() : "");
        }
        return 0;
    }
    const auto entry = ReadSpoolEntry(spool, id, &error);
    if (!entry) {
        std::fprintf(stderr, "cddb-server: %s\n", error.c_str());
        return 1;
    }
    if (action == "show") {
        // Rebuilds the file's text from the parsed entry: header lines SpoolFileText does not
        // write are not shown.
        std::fputs(SpoolFileText(*entry).c_str(), stdout);
        return 0;
    }
    if (action == "reject") {
        if (!RemoveSpoolEntry(spool, entry->id, &error)) {
            std::fprintf(stderr, "cddb-server: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s: rejected\n", entry->id.c_str());
        return 0;
    }
    DatabaseOptions options;
    options.checkInterval = std::chrono::milliseconds(0);
    std::vector<std::string> warnings;
    Database db(dbPath, &warnings, options);
    bool ok = false;
    const std::string outcome = AcceptSpoolEntry(db, spool, *entry, &ok);
    std::printf("%s\n", outcome.c_str());
    // An entry that was stored but could not be removed also ends in 1.
    return ok ? 0 : 1;
}

} // namespace cddb::server
