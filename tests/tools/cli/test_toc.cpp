// Tables of contents: accepted forms, the disc id line, and rejected input.
#include "errors.h"
#include "toc.h"

#include <gtest/gtest.h>

namespace cddb::cli {
namespace {

// ParseToc turns command line words into a Toc, and these tests check what is derived from it: the
// disc id line and the library's table. One string with spaces, separate words and "+" signs must
// all give the same line. The id can be checked by hand: offsets 150 and 15150 start at seconds 2
// and 202, whose digits sum to 6, the playing time is 402 - 2 = 400 seconds or hex 190, and there
// are 2 tracks, hence 06019002. Input that describes no possible disc must end in a UsageError.
TEST(CliToc, FormsGiveTheDiscIdLine) {
    struct Case {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"1 2 30150 150 15150"}, "06019002 2 150 15150 402"},
        {{"1", "2", "30150", "150", "15150"}, "06019002 2 150 15150 402"},
        {{"1+2+30150+150+15150"}, "06019002 2 150 15150 402"},
        {{"1 1 900 150"}, "02000a01 1 150 12"},
        // A first track after the lead-in, and a first track number above 1.
        {{"3 4 45000 300 22800"}, "0b025402 2 300 22800 600"},
        // Checked against another CDDB client's disc id.
        {{"1 12 212422 150 18265 36007 51440 71572 89692 106020 124210 139310 157345 176362 193650"},
         "aa0b0e0c 12 150 18265 36007 51440 71572 89692 106020 124210 139310 157345 176362 193650 2832"},
    };
    for (const Case &c : cases) EXPECT_EQ(DiscIdLine(ParseToc(c.args)), c.line) << c.args.front();
}

TEST(CliToc, TheLibraryTableCountsFromTheEndOfTheLeadIn) {
    CddbToc table;
    FillLibraryToc(ParseToc({"1 2 30150 150 15150"}), table);
    // Slot 0 holds the track count, the slots from 1 the track starts and slot 101 the lead-out.
    // Each position is 150 frames less than in the text: 15150 becomes 15000 and 30150 becomes
    // 30000. Slot 3, past the last track, reads zero.
    EXPECT_EQ(table[0], 2);
    EXPECT_EQ(table[1], 0);
    EXPECT_EQ(table[2], 15000);
    EXPECT_EQ(table[3], 0);
    EXPECT_EQ(table[101], 30000);
}

TEST(CliToc, BadInputIsAUsageErrorThatSaysWhy) {
    struct Case {
        const char *toc, *says;
    } cases[] = {
        {"", "got 0 numbers"},
        {"1 2 30150", "got 3 numbers"},
        {"1 2 30150 150 x", "\"x\" is not a frame number"},
        {"1 2 30150 150 -5", "\"-5\" is not a frame number"},
        {"0 1 900 150", "first track"},
        {"2 1 900 150", "last track"},
        {"1 100 900 150", "last track"},
        {"1 3 30150 150 15150", "need 3 offsets, got 2"},
        {"1 1 900 149", "begin at 150"},
        {"1 2 30150 15150 15150", "must increase"},
        {"1 2 15150 150 15150", "lead-out must come after"},
        {"1 1 450000 150", "beyond 99:59:74"},
    };
    // Several cases sit right at a limit: 149 is one frame too early, a lead-out equal to the last
    // offset is refused, and 450000 frames are 100 minutes, one frame past 99:59:74.
    for (const Case &c : cases) {
        try {
            ParseToc({c.toc});
            // Reached only when ParseToc returns. The failure is recorded and the loop goes on to
            // the next case.
            ADD_FAILURE() << "accepted: " << c.toc;
        } catch (const UsageError &e) {
            // Only a part of the message is compared, so its wording may change around that part.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.toc << ": " << e.what();
        }
    }
}

} // namespace
} // namespace cddb::cli
