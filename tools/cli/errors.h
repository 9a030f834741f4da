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
    explicit Failure(const std::string &what) : std::runtime_error(what) {}
};

} // namespace cddb::cli
