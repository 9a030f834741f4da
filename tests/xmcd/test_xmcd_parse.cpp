// Reading xmcd records: line splitting, escapes, joined fields, the disc
// title split, track slots, and the revision table.
#include "client/revisions.h"
#include "xmcd/xmcd.h"

#include "xmcd_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

namespace cddb {
namespace {

using test::ReadPtr;

// A line exists once its LF is found, and a CR directly before that LF goes with it. Escapes are
// undone here already: "\n" becomes CR LF, any other escape loses just its backslash, so "\t"
// gives "t", and a backslash at the end of a line disappears.
TEST(XmcdSplit, LineEndsCommentsAndEscapes) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\nc", {"a", "b"}},               // unended last piece is dropped
        {"a\nb\r\n", {"a", "b"}},                // LF before a later CR LF ends first
        {"a\r\r\n", {"a\r"}},                    // a lone CR stays in the line
        {"\n\r\n", {"", ""}},                    // empty lines are kept
        {"#c\n\rx\nk=v\n", {"k=v"}},             // comment and CR-led lines skipped
        {"a\\nb\\tc\\\\d\\\n", {"a\r\nbtc\\d"}}, // \n, other escapes, trailing backslash
        {"", {}},
        {"no end", {}},
    };
    // PrintToString shows CR and LF as escapes, so a failing text can be told from its neighbours.
    for (const Case &c : cases) EXPECT_EQ(SplitXmcdLines(c.text), c.lines) << testing::PrintToString(c.text);
}

TEST(XmcdLookup, JoinsMatchingLinesAndTellsAbsentFromEmpty) {
    // The near misses differ in one thing each: a longer index, another case, a leading space.
    // "TTITLE1==c" contributes "=c", because the value starts after the first "=".
    const std::vector<std::string> lines = {"TTITLE1=a", "TTITLE10=b", "TTITLE1==c", "ttitle1=d", " TTITLE1=e",
                                            "EXTD="};
    EXPECT_EQ(LookupXmcdValue(lines, "TTITLE1"), "a=c");
    EXPECT_EQ(LookupXmcdValue(lines, "TTITLE10"), "b");
    EXPECT_EQ(LookupXmcdValue(lines, "EXTD"), "");
    // Absent is nullopt while "EXTD=" gives an empty string. The track count depends on this
    // difference, since an empty TTITLE still counts as a track.
    EXPECT_EQ(LookupXmcdValue(lines, "DTITLE"), std::nullopt);
}

TEST(XmcdParse, FieldRules) {
    struct Case {
        const char *what;
        std::string text;
        // One more than the highest TTITLE index from 0 to 99, not the number of lines: TTITLE0
        // and TTITLE5 give 6.
        int count;
        std::string artist, title;
        // Slots at or past the count may be listed too: they hold empty strings, as {1, ""} with a
        // count of 0 checks.
        std::vector<std::pair<int, std::string>> titles; // slots to check
    } cases[] = {
        {"continued fields join without separator",
         "TTITLE0=Intro\r\nTTITLE1=Part one\r\nTTITLE1= continued\r\n", 2, "", "", {{0, "Intro"}, {1, "Part one continued"}}},
        {"count from highest index, gaps empty", "TTITLE0=a\nTTITLE5=f\n", 6, "", "",
         {{0, "a"}, {1, ""}, {4, ""}, {5, "f"}}},
        {"an empty value still counts", "TTITLE3=\n", 4, "", "", {{3, ""}}},
        {"artist / title", "DTITLE=Some Artist / Some Title\n", 0, "Some Artist", "Some Title", {}},
        {"no slash: both whole", "DTITLE=Solo\n", 0, "Solo", "Solo", {}},
        {"two slashes: first splits", "DTITLE=A / B / C\n", 0, "A", "B / C", {}},
        {"only inner spaces trimmed", "DTITLE=  A \t /  B  \n", 0, "  A \t", "B  ", {}},
        {"title joined before split", "DTITLE=Art\nDTITLE=ist/Title\n", 0, "Artist", "Title", {}},
        {"escapes", "TTITLE0=a\\nb\\tc\\\\d\\\n", 1, "", "", {{0, "a\r\nbtc\\d"}}},
        {"LF lines, lone CR kept", "TTITLE0=a\rb\nTTITLE1=c\n", 2, "", "", {{0, "a\rb"}, {1, "c"}}},
        {"unended last line ignored", "TTITLE0=a\nTTITLE1=b", 1, "", "", {{0, "a"}, {1, ""}}},
        {"key case matters", "ttitle0=x\ndtitle=y\n", 0, "", "", {{0, ""}}},
        {"key only at the line start", " TTITLE0=x\nXTTITLE0=y\n", 0, "", "", {{0, ""}}},
        {"track 1 is not track 10", "TTITLE10=ten\n", 11, "", "", {{1, ""}, {10, "ten"}}},
        {"no leading zeros", "TTITLE01=z\n", 0, "", "", {{1, ""}}},
        {"value after the first =", "TTITLE0==x=y\n", 1, "", "", {{0, "=x=y"}}},
        {"comment lines skipped", "#TTITLE0=x\n\rTTITLE1=y\n", 0, "", "", {{0, ""}, {1, ""}}},
        {"keys are matched after unescaping", "TTI\\TLE0=x\n", 1, "", "", {{0, "x"}}},
        {"index 100 is not read", "TTITLE100=x\nTTITLE99=y\n", 100, "", "", {{99, "y"}}},
        {"status and terminator lines match nothing", "210 rock 1 x\r\n.\r\n", 0, "", "", {}},
        {"empty text", "", 0, "", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReadPtr r(ParseXmcd(c.text));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->count, c.count);
        // The parser sees the text alone and takes no category from it, not even from a line such
        // as "210 rock 1 x".
        EXPECT_EQ(r->category, nullptr);
        EXPECT_STREQ(r->artist, c.artist.c_str());
        EXPECT_STREQ(r->title, c.title.c_str());
        for (const auto &[slot, value] : c.titles) EXPECT_STREQ(r->ttitles[slot], value.c_str()) << slot;
    }
}

TEST(XmcdParse, DiscFieldsAndEveryStringAllocated) {
    // The two EXTD lines join to "extended". EXTT100 lies past the last slot, 99, and is dropped.
    ReadPtr r(ParseXmcd("DISCID=06019002\nEXTD=ext\nEXTD=ended\nDYEAR=1999\nDGENRE=Rock\n"
                        "EXTT0=e0\nEXTT99=e99\nEXTT100=no\nPLAYORDER=3,2\n"));
    EXPECT_STREQ(r->discid, "06019002");
    EXPECT_STREQ(r->extd, "extended");
    EXPECT_STREQ(r->year, "1999");
    EXPECT_STREQ(r->genre, "Rock");
    EXPECT_STREQ(r->extts[0], "e0");
    EXPECT_STREQ(r->extts[99], "e99");
    // EXTT lines do not add to the count, even with index 99; TTITLE lines alone do.
    EXPECT_EQ(r->count, 0);
    // Every title and extension slot is allocated, whatever the count, so a reader can use all 100
    // without a null check.
    for (int i = 0; i < 100; ++i) {
        ASSERT_NE(r->ttitles[i], nullptr);
        ASSERT_NE(r->extts[i], nullptr);
    }
}

// The one-pass parser against the rules read literally: 205 lookups over the
// split lines, on texts made of the pieces where the rules bite.
TEST(XmcdParse, AgreesWithLookupOfEveryKey) {
    // Neighbouring pieces join into keys: "TTITLE", "1", "0" and "=" make track 10, while "01" and
    // "100" make indexes that must be refused.
    const char *pieces[] = {"TTITLE",  "EXTT", "1",  "0",  "10", "99", "100", "=",   "\n",    "\r\n", "\r",
                            "\\",      "n",    "#",  " ",  "/",  "x",  "DTITLE", "DISCID", "EXTD", "DYEAR",
                            "DGENRE", "ttitle", "01", "\t"};
    std::mt19937 rng(12345);
    // Both bounds are inclusive, hence the size less one. Length 0 gives the empty text.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), len(0, 60);
    for (int round = 0; round < 1500; ++round) {
        std::string text;
        for (std::size_t k = len(rng); k > 0; --k) text += pieces[pick(rng)];
        // Puts the generated text into the failure message, so that a mismatch can be turned into
        // a fixed case.
        SCOPED_TRACE(testing::PrintToString(text));
        const auto lines = SplitXmcdLines(text);
        // A missing key becomes "", as the parser leaves the fields of absent keys empty, not
        // null.
        auto value = [&](const std::string &key) { return LookupXmcdValue(lines, key).value_or(""); };
        ReadPtr r(ParseXmcd(text));
        EXPECT_EQ(r->discid, value("DISCID"));
        EXPECT_EQ(r->extd, value("EXTD"));
        EXPECT_EQ(r->year, value("DYEAR"));
        EXPECT_EQ(r->genre, value("DGENRE"));
        const std::string d = value("DTITLE");
        // Titles with a slash are left to the fixed cases in FieldRules, so that the split is not
        // written a second time here.
        if (d.find('/') == std::string::npos) {
            EXPECT_EQ(r->artist, d);
            EXPECT_EQ(r->title, d);
        }
        int count = 0;
        for (int i = 0; i < 100; ++i) {
            // Kept as an optional instead of going through value(): "TTITLE3=" raises the count to
            // 4, and a missing line must not.
            const auto t = LookupXmcdValue(lines, "TTITLE" + std::to_string(i));
            if (t) count = i + 1;
            ASSERT_EQ(r->ttitles[i], t.value_or("")) << i;
            ASSERT_EQ(r->extts[i], value("EXTT" + std::to_string(i))) << i;
        }
        EXPECT_EQ(r->count, count);
    }
}

class Revisions : public testing::Test {
protected:
    // The table is shared by the whole process, so each test starts from an empty one and leaves
    // none of its entries behind.
    void SetUp() override { ClearRevisions(); }
    void TearDown() override { ClearRevisions(); }
};

TEST_F(Revisions, CommentIsRememberedAndCountsUp) {
    // The blanks around 12 and the CR before the LF must not hinder reading the number.
    const std::string text = "# xmcd\n#\n# Revision:   12  \r\n#\nDISCID=0a0b0c0d\n";
    ReadPtr r(ParseXmcd(text));
    EXPECT_EQ(NextRevision(0x0a0b0c0du), 0); // parsing alone remembers nothing
    test::RememberRevisionOf(r->discid, text);
    // The step is stored as well as returned: 12 gives 13, and the next call 14.
    EXPECT_EQ(NextRevision(0x0a0b0c0du), 13);
    EXPECT_EQ(NextRevision(0x0a0b0c0du), 14);
    EXPECT_EQ(NextRevision(0x0a0b0c0eu), 0); // never read
    EXPECT_EQ(NextRevision(0x0a0b0c0eu), 0); // and nothing stored for it
}

TEST_F(Revisions, WhatIsReadFromTheText) {
    struct Case {
        const char *what;
        std::string discid, text;
        // One more than the stored revision, or 0 when nothing was stored. "Revision: abc" stores
        // 0 and so gives 1, which tells it from a text without the comment. The largest value
        // stays where it is and does not overflow.
        int32_t next; // NextRevision(0x1234abcd) afterwards
    } cases[] = {
        {"upper-case key", "1234abcd", "# REVISION: 3\n", 4},
        {"first occurrence anywhere", "1234abcd", "TTITLE0=revision: 9\n# Revision: 2\n", 10},
        {"CR before LF ends the value", "1234abcd", "# Revision: 7\r 99\n", 8},
        {"tab and digits then junk", "1234abcd", "# Revision:\t 3x5\n", 4},
        {"no digits store 0", "1234abcd", "# Revision: abc\n", 1},
        {"leading hex digits of the id", "1234ABCD,ffff", "# Revision: 1\n", 2},
        {"held at the largest value", "1234abcd", "# Revision: 99999999999\n", INT32_MAX},
        {"no LF after the colon", "1234abcd", "# Revision: 5\r", 0},
        {"no revision comment", "1234abcd", "# Revisio: 5\n", 0},
        {"id that reads as 0", "0", "# Revision: 5\n", 0},
        {"id without hex digits", "xyz", "# Revision: 5\n", 0},
        {"id beyond 32 bits", "11234abcd", "# Revision: 5\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole table of cases. Without this, a case that expects 0 would
        // count on from the case before it.
        ClearRevisions();
        // The id is read as leading hex digits in either case, so "1234ABCD,ffff" stands for
        // 0x1234abcd. "11234abcd" would become the same id if cut to 32 bits, and the expected 0
        // shows that it is refused.
        test::RememberRevisionOf(c.discid, c.text);
        EXPECT_EQ(NextRevision(0x1234abcdu), c.next);
    }
}

TEST_F(Revisions, LaterReadReplacesAndIdZeroLeavesTableAlone) {
    test::RememberRevisionOf("00000010", "# Revision: 4\n");
    // The later read wins even with a lower number: 2 replaces 4, so the next revision is 3 and
    // not 5.
    test::RememberRevisionOf("00000010", "# Revision: 2\n");
    test::RememberRevisionOf("00000000", "# Revision: 50\n");
    EXPECT_EQ(NextRevision(0x10u), 3);
    // Id 0 is not kept in the table: the 50 read for it above is gone, and the answer is 0.
    EXPECT_EQ(NextRevision(0u), 0);
}

TEST_F(Revisions, ConcurrentUseLosesNoStep) {
    // Without a stored revision NextRevision would return 0 each time and there would be no steps
    // to lose.
    test::RememberRevisionOf("00000001", "# Revision: 0\n");
    constexpr int kSteps = 20000;
    // One vector for each submitter, so the threads share the revision table and nothing else.
    std::vector<int32_t> seenA, seenB;
    auto submitter = [](std::vector<int32_t> &seen) {
        for (int i = 0; i < kSteps; ++i) seen.push_back(NextRevision(1u));
    };
    // Keeps writing another id meanwhile, so that the steps of id 1 are also tested against
    // changes elsewhere in the table.
    std::thread reader([] {
        for (int i = 0; i < kSteps; ++i) test::RememberRevisionOf("00000002", "# Revision: 1\n");
    });
    // std::thread copies its arguments; std::ref makes the submitter fill seenA itself.
    std::thread a(submitter, std::ref(seenA));
    // The test's own thread is the second submitter and runs alongside a.
    submitter(seenB);
    // The join must come before seenA is read below; until then the other thread may still be
    // appending to it.
    a.join();
    reader.join();
    std::vector<int32_t> all(seenA);
    all.insert(all.end(), seenB.begin(), seenB.end());
    std::sort(all.begin(), all.end());
    // Two submitters of 20000 steps from a stored 0 must see 1 to 40000 once each. Sorted, a lost
    // step shows as a number that appears twice.
    for (int i = 0; i < 2 * kSteps; ++i) ASSERT_EQ(all[i], i + 1);
}

} // namespace
} // namespace cddb
