// Byte-string rules shared by every layer: ASCII letter case, hexadecimal
// and integer forms, and the disc title's artist and title.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cddb {

struct DiscTitle {
    std::string_view artist;
    std::string_view title;
};

// "artist / title". A title holding " / " splits at the first one, so that an
// artist with a slash of its own ("AC/DC / Back In Black") stays whole;
// otherwise at the first "/". Spaces are trimmed on the two inner sides
// only. No slash at all: the whole text is both.
DiscTitle SplitDiscTitle(std::string_view text);

} // namespace cddb
