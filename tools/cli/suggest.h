// "did you mean ...?" for a mistyped command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cddb::cli {

// Edits (insert, delete, replace, swap of neighbours) from a to b.
std::size_t EditDistance(std::string_view a, std::string_view b);

// For the first argument that is neither an option nor an option's value
// (flags take none), the message naming the closest command when one is
// near; empty when every argument is an option.
std::string SuggestCommand(int argc, char **argv, const std::vector<std::string> &commands,
                           const std::vector<std::string> &flags);

} // namespace cddb::cli
