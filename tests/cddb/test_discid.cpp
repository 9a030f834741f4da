/*
 * Checks the disc identifier, the disc length and the query block computed from a table of
 * contents. A table holds the track count in slot 0, the starts from slot 1 and the lead-out in
 * slot 101, in frames of 1/75 second and 150 frames below the absolute positions the identifier is
 * built on.
 */
#include "cddb/discid.h"

#include <gtest/gtest.h>

namespace cddb {
namespace {

std::array<int32_t, kTocSize> Toc(std::initializer_list<int32_t> starts, int32_t leadout) {
    std::array<int32_t, kTocSize> toc{};
    toc[0] = static_cast<int32_t>(starts.size());
    int i = 1;
    for (int32_t s : starts) toc[i++] = s;
    toc[101] = leadout;
    return toc;
}

// First case: the tracks start at absolute seconds 2 and 202, with digit totals 2 + 4 = 6. From
// first start to lead-out are 400 seconds (0x190), and there are 2 tracks: 0x06019002. The length
// counts the 2 seconds before the first track too, hence 402.
TEST(DiscId, WorkedExamples) {
    struct Case {
        std::array<int32_t, kTocSize> toc;
        uint32_t id;
        int32_t length;
    } cases[] = {
        {Toc({0, 15000}, 30000), 0x06019002u, 402},
        {Toc({0}, 750), 0x02000a01u, 12},
        {Toc({}, 7500), 100u << 8, 102},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ComputeDiscId(c.toc.data()), c.id);
        EXPECT_EQ(DiscLengthSeconds(c.toc.data()), c.length);
    }
}

TEST(DiscId, TwentyTwoTrackDisc) {
    const int32_t absolute[] = {150,    9700,   25887,  39297,  53795,  63735,  77517,  94877,
                                107270, 123552, 135522, 148422, 161197, 174790, 192022, 205545,
                                218010, 228700, 239590, 255470, 266932, 288750};
    std::array<int32_t, kTocSize> toc{};
    toc[0] = 22;
    for (int i = 0; i < 22; ++i) toc[1 + i] = absolute[i] - 150;
    toc[101] = 303602 - 150;
    // The digit totals add up to 310, and 310 modulo 255 is 55 (0x37); modulo 256 would give 0x36.
    // The middle is 4048 - 2 = 4046 seconds (0xfce).
    EXPECT_EQ(ComputeDiscId(toc.data()), 0x370fce16u);
}

TEST(DiscId, DigitTotalsWrapModulo255) {
    EXPECT_EQ(DigitSum(0), 0u);
    EXPECT_EQ(DigitSum(4294967295u), 4u + 2 + 9 + 4 + 9 + 6 + 7 + 2 + 9 + 5);
    // 26 tracks starting at second first, 9, 18, ..., 225 (digit totals 9 or
    // 18 each, 252 together), on a 240-second disc.
    struct Case {
        int32_t firstSecond;
        uint32_t checksum; // digit total 252 + first
    } cases[] = {{2, 254}, {3, 0}, {4, 1}};
    for (const Case &c : cases) {
        std::array<int32_t, kTocSize> toc{};
        toc[0] = 26;
        toc[1] = c.firstSecond * 75 - 150;
        for (int i = 1; i < 26; ++i) toc[1 + i] = 9 * i * 75 - 150;
        toc[101] = 240 * 75;
        const uint32_t seconds = 240 - static_cast<uint32_t>(toc[1]) / 75;
        EXPECT_EQ(ComputeDiscId(toc.data()), c.checksum << 24 | seconds << 8 | 26u) << c.firstSecond;
    }
}

TEST(DiscId, QueryBlockCarriesAllHundredOffsets) {
    auto toc = Toc({0, 15000}, 30000);
    toc[50] = 1234; // beyond the count, still copied
    CddbQueryBlock block = MakeQueryBlock(toc.data());
    EXPECT_EQ(block[0], 0x06019002);
    EXPECT_EQ(block[1], 2);
    EXPECT_EQ(block[2], 150);
    EXPECT_EQ(block[3], 15150);
    // Slot n of the table lands in slot n + 1 of the block, 150 higher, so unused slots hold 150.
    EXPECT_EQ(block[51], 1384);
    EXPECT_EQ(block[101], 150);
    EXPECT_EQ(block[102], 402);
}

} // namespace
} // namespace cddb
