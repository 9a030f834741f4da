// The import subcommand of cddb-server.
#include "import.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <unistd.h>

namespace cddb::server {

// Parses the command line, opens one database and feeds it the archives in the order given, with a
// summary line per archive on stdout and all other messages on stderr. The hooks handed to each
// import and the code after it share a flag that tells whether a progress line stands unfinished
// on the terminal. The exit code is 0 when the archives all loaded and 1 once one did not; a
// command line that does not parse returns CLI11's code before the database is opened.
int RunImportCommand(int argc, char **argv) {
    CLI::App app{"cddb-server import: loads freedb dump archives into a database folder"};
    std::string dbPath;
    std::vector<std::string> files;
    app.add_option("--db", dbPath, "Database folder: one folder per category, a file per disc ID")
        ->required()
        ->check(CLI::ExistingDirectory);
    app.add_option("FILE", files, "freedb-complete-*.tar.bz2 or freedb-update-*.tar.bz2 archives")
        ->required()
        ->check(CLI::ExistingFile);
    CLI11_PARSE(app, argc, argv);

    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    bool lineOpen = false;
    // Erases an unfinished progress line so the next message does not run on from it. It writes no
    // escape codes unless progress was drawn, which keeps a redirected stderr plain.
    const auto clearLine = [&] {
        if (lineOpen) std::fputs("\r\033[K", stderr);
        lineOpen = false;
    };
    std::vector<std::string> warnings;
    DatabaseOptions options;
    options.checkInterval = std::chrono::milliseconds(0);
    Database db(dbPath, &warnings, options);
    for (const std::string &w : warnings) std::fprintf(stderr, "cddb-server: %s\n", w.c_str());

    int status = 0;
    for (const std::string &file : files) {
        ImportHooks hooks;
        hooks.skipped = [&](const std::string &what) {
            clearLine();
            std::fprintf(stderr, "cddb-server: skipped %s\n", what.c_str());
        };
        if (terminal)
            hooks.progress = [&](uint64_t done, uint64_t total, const ImportCounts &c) {
                // A total of 0 would divide by zero, so it shows 0.0; 50 of 200 bytes shows 25.0.
                const double percent = total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0;
                std::fprintf(stderr, "\r\033[K%s: %5.1f%%, %llu imported, %llu skipped", file.c_str(), percent,
                             static_cast<unsigned long long>(c.imported),
                             static_cast<unsigned long long>(c.duplicates + c.invalid + c.other));
                lineOpen = true;
            };
        const ImportResult r = ImportArchive(db, file, hooks);
        clearLine();
        std::printf("%s: %llu imported, %llu duplicates, %llu invalid, %llu other members skipped\n", file.c_str(),
                    static_cast<unsigned long long>(r.counts.imported),
                    static_cast<unsigned long long>(r.counts.duplicates),
                    static_cast<unsigned long long>(r.counts.invalid), static_cast<unsigned long long>(r.counts.other));
        std::fflush(stdout);
        // One failed archive leaves the exit code at 1 even when later ones load.
        if (!r.ok) {
            std::fprintf(stderr, "cddb-server: %s: %s\n", file.c_str(), r.error.c_str());
            status = 1;
            // A store that failed (a full disk) would fail for the next archive too.
            if (r.error.starts_with("cannot store")) break;
        }
    }
    return status;
}

} // namespace cddb::server
