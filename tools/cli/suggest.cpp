// Optimal string alignment distance between two short words.
#include "suggest.h"

#include <algorithm>

namespace cddb::cli {

std::size_t EditDistance(std::string_view a, std::string_view b) {
    // Cell d[i][j] holds the distance between the first i characters of a and the first j of b.
    // Row 0 and column 0 stand for an empty prefix, which costs one edit per character of the
    // other word.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap of neighbours reaches back two rows and columns, hence the guards on i and j.
            // "lsit" against "list" costs 1 here, where replacing both letters would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::string SuggestCommand(int argc, char **argv, const std::vector<std::string> &commands,
                           const std::vector<std::string> &flags) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word.empty() || word[0] == '-' || word.size() > 32) continue;
        // A value of an option ("--server HOST") is no command.
        const std::string_view before = argv[i - 1];
        if (i > 1 && before[0] == '-' && before.find('=') == std::string_view::npos &&
            std::find(flags.begin(), flags.end(), before) == flags.end())
            continue;
        std::string best;
        std::size_t bestDistance = 3; // more edits than this is another word
        for (const std::string &c : commands) {
            const std::size_t distance = EditDistance(word, c);
            // The strict comparison keeps the first of equally near commands and admits at most 2
            // edits. The second test refuses a match that shares nothing: "xy" is 2 edits from
            // "ls", which is all of that command.
            if (distance < bestDistance && distance < c.size()) {
                best = c;
                bestDistance = distance;
            }
        }
        if (best.empty()) return "unknown command \"" + std::string(word) + "\"";
        return "unknown command \"" + std::string(word) + "\"; did you mean \"" + best + "\"?";
    }
    return {};
}

} // namespace cddb::cli
