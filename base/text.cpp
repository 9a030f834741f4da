/*
 * Formats 32-bit values as fixed-width hexadecimal and splits disc titles into views that borrow
 * the caller's text.
 */
#include "base/text.h"

namespace cddb {

std::string Hex8(uint32_t value) {
    static const char hex[] = "0123456789abcdef";
    std::string s(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) s[static_cast<std::size_t>(i)] = hex[value & 15];
    return s;
}

DiscTitle SplitDiscTitle(std::string_view text) {
    std::size_t slash = text.find(" / ");
    // Moves from the leading space to the slash itself: in "AC/DC / Back" the match at 5 becomes
    // 6.
    if (slash != std::string_view::npos) ++slash;
    else slash = text.find('/');
    if (slash == std::string_view::npos) return {text, text};
    std::string_view artist = text.substr(0, slash);
    std::string_view title = text.substr(slash + 1);
    while (!artist.empty() && artist.back() == ' ') artist.remove_suffix(1);
    while (!title.empty() && title.front() == ' ') title.remove_prefix(1);
    return {artist, title};
}

} // namespace cddb
