// The fuzzy matcher on a table of cases, the comment-block reader, the
// character sets, and the soundness of the sample database.
#include "charset.h"
#include "database.h"
#include "fuzzy.h"
#include "harness.h"
#include "record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace cddb::server {
namespace {

// Ten tracks of 200 s each after the lead-in; the lead-out at 2002 s.
DiscShape Base() {
    // Offsets run 150, 15150, ... 135150, and the lead-out falls at 2002 * 75 = 150150 frames. The
    // last length is thus 15000 frames like the others, and a shift in a case shows up as exactly
    // its own size.
    DiscShape d;
    for (int i = 0; i < 10; ++i) d.offsets.push_back(150 + i * 15000);
    d.lengthSeconds = 2002;
    return d;
}

// A case is a change made to a copy of Base(). Moving one offset changes two lengths, the one
// before it and the one after; an added second lengthens the last track by 75 frames.
struct FuzzyCase {
    const char *name;
    std::vector<std::pair<int, int>> moves; // offset index, frames added
    int secondsAdded;
    bool matches;
};

TEST(ServerFuzzyMatch, TableOfCases) {
    // Two limits are probed from both sides: 900 frames for a single length and 225 for the mean.
    // The means divide by 11, ten tracks plus the stretch before the first: 4 * 600 / 11 = 218
    // passes, 4 * 650 / 11 = 236 does not. With one second added, (1200 + 1210 + 75) / 11 = 225.9
    // still passes and (1200 + 1212 + 75) / 11 = 226.1 fails.
    const std::vector<FuzzyCase> cases = {
        {"identical", {}, 0, true},
        {"one offset 900 frames on: two gaps off 900 each", {{5, 900}}, 0, true},
        {"one offset 901 frames on: a gap beyond 900", {{5, 901}}, 0, false},
        {"lead-out 12 s on: the last length off 900", {}, 12, true},
        {"lead-out 13 s on: the last length off 975", {}, 13, false},
        {"all offsets 900 on: the first length is offset 1 itself",
         {{0, 900}, {1, 900}, {2, 900}, {3, 900}, {4, 900}, {5, 900}, {6, 900}, {7, 900}, {8, 900}, {9, 900}}, 0, true},
        {"all offsets 901 on", {{0, 901}, {1, 901}, {2, 901}, {3, 901}, {4, 901}, {5, 901}, {6, 901}, {7, 901}, {8, 901}, {9, 901}}, 0, false},
        {"small errors, mean 218", {{2, 600}, {4, 600}}, 0, true},
        {"each within 900 but mean 236", {{2, 650}, {4, 650}}, 0, false},
        {"mean 225.9 truncates to 225", {{2, 600}, {5, 605}}, 1, true},
        {"mean 226.1", {{2, 600}, {5, 606}}, 1, false},
    };
    for (const FuzzyCase &c : cases) {
        DiscShape query = Base();
        for (auto [index, frames] : c.moves) query.offsets[static_cast<std::size_t>(index)] += frames;
        query.lengthSeconds += c.secondsAdded;
        EXPECT_EQ(FuzzyMatch(query, Base()), c.matches) << c.name;
        // The answer may not depend on which table is the query and which is the stored one.
        EXPECT_EQ(FuzzyMatch(Base(), query), c.matches) << c.name << " (swapped)";
    }
}

TEST(ServerFuzzyMatch, TrackCountAndEmptyTables) {
    DiscShape fewer = Base();
    fewer.offsets.pop_back();
    EXPECT_FALSE(FuzzyMatch(fewer, Base()));
    // Two empty tables are equal, yet they must not match.
    EXPECT_FALSE(FuzzyMatch(DiscShape{}, DiscShape{}));
}

// The tolerance is 3 * (tracks + 1) seconds, as n tracks make n + 1 lengths: 3 * 11 = 33 for ten.
TEST(ServerFuzzyMatch, DiscLengthToleranceIsThreeSecondsPerLength) {
    EXPECT_EQ(DiscLengthTolerance(1), 6);
    EXPECT_EQ(DiscLengthTolerance(10), 33);
    EXPECT_EQ(DiscLengthTolerance(99), 300);
}

TEST(ServerXmcdComments, ReadsTheVariantsWritersUse) {
    struct Case {
        const char *name;
        const char *text;
        std::vector<int32_t> offsets;
        // Empty when the line is absent, which differs from a zero: "Revision: 0" must come back
        // as 0.
        std::optional<int32_t> length, revision;
    };
    // The rows vary the white space, the line ends and the word after the length. They also fix
    // where the offset list starts and stops: a number without the heading is no offset, and "# 7
    // tracks" closes the list, so the 9000 after it is not taken.
    const std::vector<Case> cases = {
        {"tabs", "# xmcd\n#\n# Track frame offsets:\n#\t150\n#\t20000\n#\n# Disc length: 800 seconds\n#\n# Revision: 4\nDISCID=1\n",
         {150, 20000}, 800, 4},
        {"spaces, CR LF, secs", "# xmcd\r\n# Track frame offsets:\r\n#       150\r\n#   9000  \r\n# Disc length: 321 secs\r\n",
         {150, 9000}, 321, std::nullopt},
        {"empty comment under the heading", "# xmcd\n# Track frame offsets:\n#\n#\t150\n#\n# Revision: 0\n", {150}, std::nullopt, 0},
        {"offsets end at the first other line", "# xmcd\n# Track frame offsets:\n#\t150\n# 7 tracks\n#\t9000\n", {150}, std::nullopt,
         std::nullopt},
        {"no heading", "# xmcd\n#\t150\n# Disc length: 10 seconds\n", {}, 10, std::nullopt},
    };
    for (const Case &c : cases) {
        const XmcdComments got = ParseXmcdComments(c.text);
        // Each text above opens with "# xmcd", so the signature is expected in every row.
        EXPECT_TRUE(got.signature) << c.name;
        EXPECT_EQ(got.offsets, c.offsets) << c.name;
        EXPECT_EQ(got.discLength, c.length) << c.name;
        EXPECT_EQ(got.revision, c.revision) << c.name;
    }
}

TEST(ServerCharset, ConversionsBothWays) {
    EXPECT_EQ(Latin1ToUtf8("\xC5g\xE5rd"), "Ågård");
    // The star has no Latin-1 form and turns into "?", while the Polish letters outside the set
    // fall back to L and z. The literal is split because the escape would otherwise swallow the
    // "d" as another hex digit.
    EXPECT_EQ(Utf8ToLatin1("Ågård ★ Łódź"), "\xC5g\xE5rd ? L\xF3" "dz");
    EXPECT_EQ(Utf8ToLatin1("a\xC3z"), "a?z"); // a broken sequence
    EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));      // an overlong "/"
    EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_TRUE(IsValidUtf8("Ωmega"));
    // Declared as UTF-8, a lone 0xE9 is an error and not guessed at; the stored text below, with
    // no declared set, is read as Latin-1 instead.
    EXPECT_EQ(ToUtf8("\xE9", Charset::Utf8), std::nullopt);
    EXPECT_EQ(StoredToUtf8("caf\xE9"), "café");
    EXPECT_EQ(ParseCharsetName("iso-8859-1"), Charset::Latin1);
    EXPECT_EQ(ParseCharsetName("UTF8"), Charset::Utf8);
    EXPECT_EQ(ParseCharsetName("KOI8-R"), std::nullopt);
}

// Every shipped record must be one the server would accept as a submission.
TEST(ServerSampleDatabase, EveryRecordIsWellFormedAndFiledUnderItsOwnId) {
    std::set<std::string> categories;
    std::size_t records = 0, latin1Accents = 0;
    bool ninetyNine = false;
    for (std::string_view category : kCategories) {
        const auto dir = test::SampleDb() / category;
        // Not every category needs a folder; the count at the end demands at least six with
        // records.
        if (!std::filesystem::exists(dir)) continue;
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream raw;
            raw << in.rdbuf();
            const std::string text = raw.str();
            // Fatal, because the character set conversions further down start from valid UTF-8.
            ASSERT_TRUE(IsValidUtf8(text)) << name;
            EXPECT_EQ(FindRecordProblem(text), std::nullopt) << category << "/" << name;
            const auto facts = ReadRecordFacts(text);
            ASSERT_TRUE(facts) << name;
            ASSERT_EQ(facts->discids.size(), 1u) << name;
            EXPECT_EQ(facts->discids[0], name);
            // The two fallbacks differ on purpose: if neither id can be worked out, 0 against 1
            // still fails.
            EXPECT_EQ(ComputedDiscId(facts->comments).value_or(0), ParseDiscId8(name).value_or(1)) << name;
            ninetyNine |= facts->comments.offsets.size() == 99;
            // Counts records whose accents fit Latin-1. A "?" may mark a lost character, the round
            // trip catches letters reduced to their base, and 0xC3 is the lead byte of U+00C0 to
            // U+00FF.
            if (Utf8ToLatin1(text).find('?') == std::string::npos && Latin1ToUtf8(Utf8ToLatin1(text)) == text &&
                text.find("\xC3") != std::string::npos)
                ++latin1Accents;
            categories.insert(std::string(category));
            ++records;
        }
    }
    // These floors keep the loop from passing on an empty or thinned out folder, and ninetyNine
    // asks for a record with the 99 tracks a CD can hold at most.
    EXPECT_GE(records, 20u);
    EXPECT_GE(categories.size(), 6u);
    EXPECT_TRUE(ninetyNine);
    EXPECT_GE(latin1Accents, 3u);
    EXPECT_TRUE(std::filesystem::is_regular_file(test::SampleDb() / "motd"));
    EXPECT_TRUE(std::filesystem::is_regular_file(test::SampleDb() / "sites"));
}

} // namespace
} // namespace cddb::server
