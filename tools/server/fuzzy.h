// Matching a queried table of contents against a stored one within the
// fuzzy bounds of freedb's server.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace cddb::server {

struct DiscShape {
    std::vector<int32_t> offsets; // absolute frames, lead-in included
    int32_t lengthSeconds = 0;
};

constexpr int32_t kFuzzyFactor = 900; // frames one track length may be off
constexpr int32_t kFuzzyDivisor = 4;  // the mean may be off a quarter of that
constexpr int32_t kFramesPerSecond = 75;

// Seconds the disc lengths of two n-track discs may differ: 3 (n + 1).
constexpr int32_t DiscLengthTolerance(int32_t n) {
    return kFuzzyFactor * (n + 1) / kFuzzyDivisor / kFramesPerSecond;
}

// Same track count, disc lengths within the tolerance, each of the n + 1
// lengths (first offset, gaps, lead-out minus last offset) within 900 frames
// and their mean difference within 225 frames (an integer mean, so 225.9
// still passes).
bool FuzzyMatch(const DiscShape &query, const DiscShape &record);
bool FuzzyMatch(std::span<const int32_t> queryOffsets, int32_t queryLength, std::span<const int32_t> recordOffsets,
                int32_t recordLength);

} // namespace cddb::server
