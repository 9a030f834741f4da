#include "base/text.h"

namespace cddb {

DiscTitle SplitDiscTitle(std::string_view text) {
    std::size_t slash = text.find(" / ");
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
