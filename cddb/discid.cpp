// Digit-sum checksum, playing time and track count packed into 32 bits.
#include "cddb/discid.h"

namespace cddb {

uint32_t DigitSum(uint32_t value) {
    uint32_t sum = 0;
    do {
        sum += value % 10;
        value /= 10;
    } while (value);
    return sum;
}

uint32_t ComputeDiscId(const int32_t *toc) {
    const int32_t n = toc[0];
    uint32_t digits = 0;
    for (int32_t i = 0; i < n && i < kMaxTracks; ++i) {
        uint32_t a = static_cast<uint32_t>(toc[1 + i]) + 150u;
        digits += DigitSum(a / 75u);
    }
    uint32_t t = static_cast<uint32_t>(toc[101]) / 75u - static_cast<uint32_t>(toc[1]) / 75u;
    return ((digits % 255u) << 24) | (t << 8) | static_cast<uint32_t>(n);
}

CddbQueryBlock MakeQueryBlock(const int32_t *toc) {
    CddbQueryBlock block{};
    block[0] = static_cast<int32_t>(ComputeDiscId(toc));
    block[1] = toc[0];
    for (int i = 0; i < kMaxTracks; ++i)
        block[2 + i] = static_cast<int32_t>(static_cast<uint32_t>(toc[1 + i]) + 150u);
    block[102] = DiscLengthSeconds(toc);
    return block;
}

} // namespace cddb
