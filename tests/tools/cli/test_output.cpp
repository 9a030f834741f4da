// Result forms: records copied from the library, text and JSON, and the
// character sets on the way.
#include "output.h"
#include "text.h"

#include <gtest/gtest.h>

namespace cddb::cli {
namespace {

TEST(CliOutput, MatchesAreCopiedAndShownInBothForms) {
    char c0[] = "rock", d0[] = "06019002", a0[] = "Bj\xF6rk", t0[] = "Debut";
    char c1[] = "misc", d1[] = "06019003", a1[] = "Same", t1[] = "Same";
    char *cats[] = {c0, c1}, *ids[] = {d0, d1}, *artists[] = {a0, a1}, *titles[] = {t0, t1};
    CddbQueryResult r{2, cats, ids, artists, titles};
    std::vector<Match> m = CopyMatches(r);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(TextOfMatches(m), "rock 06019002 Bj\xC3\xB6rk / Debut\nmisc 06019003 Same\n");
    Json j = JsonOfMatches(m);
    EXPECT_EQ(j[0]["artist"], "Bj\xC3\xB6rk");
    EXPECT_EQ(j[1]["title"], "Same");
    EXPECT_EQ(j[0]["discid"], "06019002");
}

TEST(CliOutput, ADiscRecordKeepsItsTracksAndServerText) {
    std::vector<std::string> titles(100), extts(100);
    titles[0] = "One";
    titles[1] = "Two";
    extts[1] = "first\r\nsecond";
    std::vector<char *> tp, ep;
    for (auto &s : titles) tp.push_back(s.data());
    for (auto &s : extts) ep.push_back(s.data());
    char discid[] = "06019002", cat[] = "rock", artist[] = "A", title[] = "B", extd[] = "Notes\r\nhere",
         year[] = "1999", genre[] = "";
    CddbReadResult r{2, discid, cat, artist, title, extd, year, genre, tp.data(), ep.data()};
    DiscRecord d = CopyDisc(r);
    EXPECT_EQ(TextOfDisc(d), "A / B\n"
                             "Disc id:  06019002 (rock)\n"
                             "Year:     1999\n"
                             "  1. One\n"
                             "  2. Two\n"
                             "       first\n"
                             "       second\n"
                             "Notes:\n"
                             "  Notes\n"
                             "  here\n");
    Json j = JsonOfDisc(d);
    EXPECT_EQ(j["tracks"].size(), 2u);
    EXPECT_EQ(j["tracks"][1]["extt"], "first\r\nsecond"); // as the server sent it
    EXPECT_EQ(j["extd"], "Notes\r\nhere");
    EXPECT_EQ(j["genre"], "");
}

TEST(CliOutput, WhomEntriesComeInFours) {
    char h1[] = "a", h2[] = "b", h3[] = "c", e0[] = "1", e1[] = "2", e2[] = "3", e3[] = "4";
    char *entries[] = {e0, e1, e2, e3};
    CddbWhomResult r{h1, h2, h3, 4, entries};
    WhomInfo w = CopyWhom(r);
    EXPECT_EQ(TextOfWhom(w), "a b c\n1 2 3 4\n");
    EXPECT_EQ(JsonOfWhom(w).dump(), R"({"headers":["a","b","c"],"entries":[["1","2","3","4"]]})");
}

TEST(CliOutput, ServerTextGetsLfLineEndsForTheTerminalOnly) {
    EXPECT_EQ(TextOfServerText("Hello\r\nWorld"), "Hello\nWorld\n");
    EXPECT_EQ(TextOfServerText(""), "");
    EXPECT_EQ(JsonOfServerText("Hello\r\n\xE9").dump(), "{\"text\":\"Hello\\r\\n\xC3\xA9\"}");
}

TEST(CliText, Utf8ToIso88591) {
    EXPECT_EQ(Utf8ToLatin1("plain"), "plain");
    EXPECT_EQ(Utf8ToLatin1("\xC3\xA9\xC3\xBF"), "\xE9\xFF");
    EXPECT_EQ(Utf8ToLatin1("\xE9t\xE9"), std::nullopt);   // already ISO-8859-1
    EXPECT_EQ(Utf8ToLatin1("\xC0\xAF"), std::nullopt);    // overlong
    EXPECT_EQ(Utf8ToLatin1("\xC3"), std::nullopt);        // cut short
    EXPECT_EQ(Latin1ToUtf8("\xE9\x41"), "\xC3\xA9\x41");
    EXPECT_EQ(SplitLines("a\r\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
}

} // namespace
} // namespace cddb::cli
