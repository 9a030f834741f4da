// The fuzzy matcher.
#include "fuzzy.h"

#include <cstdlib>

namespace cddb::server {

namespace {

// Compares two discs as n + 1 lengths: TrackLength derives each one on demand, and FuzzyMatch sums
// their differences while walking them, giving up at the first one out of bounds.
int64_t TrackLength(std::span<const int32_t> offsets, int32_t lengthSeconds, std::size_t i) {
    const std::size_t n = offsets.size();
    if (i == 0) return offsets[0];
    if (i < n) return int64_t{offsets[i]} - offsets[i - 1];
    return int64_t{lengthSeconds} * kFramesPerSecond - offsets[n - 1];
}

} // namespace

bool FuzzyMatch(const DiscShape &query, const DiscShape &record) {
    return FuzzyMatch(query.offsets, query.lengthSeconds, record.offsets, record.lengthSeconds);
}

bool FuzzyMatch(std::span<const int32_t> qOffsets, int32_t qLength, std::span<const int32_t> rOffsets,
                int32_t rLength) {
    const std::size_t n = qOffsets.size();
    // An empty list stops here, as TrackLength reads offsets[0] and offsets[n - 1].
    if (n == 0 || n != rOffsets.size()) return false;
    const int32_t tracks = static_cast<int32_t>(n);
    if (std::llabs(int64_t{qLength} - rLength) > DiscLengthTolerance(tracks)) return false;
    int64_t total = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        const int64_t diff =
            std::llabs(TrackLength(qOffsets, qLength, i) - TrackLength(rOffsets, rLength, i));
        if (diff > kFuzzyFactor) return false;
        total += diff;
    }
    // With two tracks and differences of 300, 300 and 76 the total is 676, 676 / 3 gives 225, and
    // the discs match.
    return total / (tracks + 1) <= kFuzzyFactor / kFuzzyDivisor;
}

} // namespace cddb::server
