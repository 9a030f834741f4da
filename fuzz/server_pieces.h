// What the server's reader targets share: the same bytes cut into pieces of
// random size, as reads of a socket would give them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace cddb::fuzz {

inline std::vector<std::string_view> Pieces(std::string_view bytes, uint32_t seed) {
    std::vector<std::string_view> pieces;
    while (!bytes.empty()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(bytes.size(), 1 + (seed >> 16) % 9);
        pieces.push_back(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    return pieces;
}

} // namespace cddb::fuzz
