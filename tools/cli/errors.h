// The two ways a command fails: the user's input (exit status 2) and
// everything else (exit status 1).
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

} // namespace cddb::cli
