// Entry point of the cddb program.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

// Runs the command line; when AbandonOnExit says so, flushes output and exits without running
// static destructors.
int main(int argc, char **argv) {
    int status = cddb::cli::RunCli(argc, argv);
    if (cddb::cli::AbandonOnExit()) {
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
