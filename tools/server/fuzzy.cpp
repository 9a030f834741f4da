// The fuzzy matcher.
#include "fuzzy.h"

#include <cstdlib>

namespace cddb::server {

namespace {

int64_t TrackLength(const DiscShape &d, std::size_t i) {
    const std::size_t n = d.offsets.size();
    if (i == 0) return d.offsets[0];
    if (i < n) return int64_t{d.offsets[i]} - d.offsets[i - 1];
    return int64_t{d.lengthSeconds} * kFramesPerSecond - d.offsets[n - 1];
}

} // namespace

bool FuzzyMatch(const DiscShape &query, const DiscShape &record) {
    const std::size_t n = query.offsets.size();
    if (n == 0 || n != record.offsets.size()) return false;
    const int32_t tracks = static_cast<int32_t>(n);
    if (std::llabs(int64_t{query.lengthSeconds} - record.lengthSeconds) > DiscLengthTolerance(tracks))
        return false;
    int64_t total = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        const int64_t diff = std::llabs(TrackLength(query, i) - TrackLength(record, i));
        if (diff > kFuzzyFactor) return false;
        total += diff;
    }
    return total / (tracks + 1) <= kFuzzyFactor / kFuzzyDivisor;
}

} // namespace cddb::server
