// cddb-server: serves a freedb-layout database folder over HTTP until
// SIGTERM or SIGINT.
#include "database.h"
#include "http_server.h"
#include "import.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <pthread.h>
#include <thread>

int main(int argc, char **argv) {
    if (argc > 1 && std::string_view(argv[1]) == "import") return cddb::server::RunImportCommand(argc - 1, argv + 1);
    CLI::App app{"cddb-server: a freedb-compatible CDDB server over HTTP"};
    std::string db;
    std::string bind = "127.0.0.1";
    int port = 8880;
    app.add_option("--db", db, "Database folder: one folder per category, a file per disc ID")
        ->required()
        ->check(CLI::ExistingDirectory);
    app.add_option("--bind", bind, "Address to listen on")->capture_default_str();
    app.add_option("--port", port, "Port to listen on; 0 takes a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    // Signals are taken by one thread with sigwait; every other thread,
    // started below, inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> warnings;
    cddb::server::Database database(db, &warnings);
    for (const std::string &w : warnings) std::fprintf(stderr, "cddb-server: %s\n", w.c_str());

    cddb::server::HttpServer server(database);
    const int bound = server.Bind(bind, port);
    if (bound < 0) {
        std::fprintf(stderr, "cddb-server: cannot listen on %s port %d\n", bind.c_str(), port);
        return 1;
    }
    const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
    std::printf("listening on http://%s:%d/~cddb/cddb.cgi\n", host.c_str(), bound);
    std::fflush(stdout);

    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.Stop();
    });
    const bool ok = server.Serve();
    // When Serve ended on its own, the waiter still waits: wake it.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return ok ? 0 : 1;
}
