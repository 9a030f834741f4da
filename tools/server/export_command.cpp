// The export subcommand of cddb-server.
#include "export.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace cddb::server {

// The exit status is 0 when the archive was written or help was asked for, 2 for a bad command
// line and 1 when the export itself fails.
int RunExportCommand(int argc, char **argv) {
    CLI::App app{"cddb-server export: writes a freedb-style archive of a database folder's records"};
    std::string dbPath, since, file;
    app.add_option("--db", dbPath, "Database folder: one folder per category, a file per disc ID")
        ->required()
        ->check(CLI::ExistingDirectory);
    app.add_option("--since", since, "Only records stored or changed on or after this day (YYYY-MM-DD, UTC)");
    app.add_option("FILE", file, "The archive: .tar.bz2 (freedb's form), .tar.gz, .tar.xz or .tar")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 throws for --help as well; exit() prints what is due and returns 0 in that case.
        // Its other codes are folded into 2, so its own numbering does not reach the shell.
        return app.exit(e) == 0 ? 0 : 2;
    }
    ExportOptions options;
    if (!since.empty()) {
        options.since = ParseDay(since);
        if (!options.since) {
            std::fprintf(stderr, "cddb-server export: --since %s: a day as YYYY-MM-DD expected\n", since.c_str());
            return 2;
        }
    }
    // Something reported here as left out does not by itself change the exit status, which depends
    // on r.ok alone.
    const ExportResult r = ExportArchive(dbPath, file, options, [](const std::string &what) {
        std::fprintf(stderr, "cddb-server: left out %s\n", what.c_str());
    });
    if (!r.ok) {
        std::fprintf(stderr, "cddb-server: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("%s: %llu records, %llu links, %llu refused\n", file.c_str(), static_cast<unsigned long long>(r.records),
                static_cast<unsigned long long>(r.links), static_cast<unsigned long long>(r.refused));
    return 0;
}

} // namespace cddb::server
