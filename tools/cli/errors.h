// The ways a command fails: the user's input (exit status 2), no match for
// the disc (3) and everything else (1).
#pragma once

#include <stdexcept>
#include <string>

namespace cddb::cli {

struct UsageError : std::runtime_error {
    explicit UsageError(const std::string &what) : std::runtime_error(what) {}
};

struct Failure : std::runtime_error {
    // cause: the library's CDDB_OUTCOME_* when a request ended so, else 0.
    explicit Failure(const std::string &what, int cause = 0) : std::runtime_error(what), cause(cause) {}
    int cause;
};

// The disc is known to no one asked (exit status 3).
struct NoMatch : Failure {
    explicit NoMatch(const std::string &what) : Failure(what) {}
};

} // namespace cddb::cli
