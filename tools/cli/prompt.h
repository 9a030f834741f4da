// Asking the user at the terminal which of several matches to read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace cddb::cli {

// Standard input and standard error are both a terminal.
bool AtTerminal();

// Shows the numbered list on standard error and reads the answer from
// standard input: a number, Enter (or the end of input) for the first, "a"
// for all (nullopt). Asks again after an answer it cannot use; gives up on a
// signal (the caller checks PendingSignal) or after ten minutes of silence,
// taking the first.
std::optional<std::size_t> AskWhichMatch(const std::string &list, std::size_t count);

// The answer's meaning: an index, nullopt for all; false when unusable.
bool ReadChoice(const std::string &answer, std::size_t count, std::optional<std::size_t> &choice);

} // namespace cddb::cli
