// The caller's table of contents: [0] track count, [1..100] track starts in
// frames after the lead-in, [101] the lead-out.
#pragma once

#include <cstdint>

namespace cddb {

constexpr int kMaxTracks = 100;
constexpr int kTocSize = 102;

// Disc length in seconds as queries and submissions give it.
constexpr int32_t DiscLengthSeconds(const int32_t *toc) {
    return static_cast<int32_t>(static_cast<uint32_t>(toc[101]) / 75u + 2u);
}

} // namespace cddb
