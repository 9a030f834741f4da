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
    std::vector<Match> m = CopyMatches(r, Charset::Latin1);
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
    DiscRecord d = CopyDisc(r, Charset::Latin1);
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
    WhomInfo w = CopyWhom(r, Charset::Latin1);
    EXPECT_EQ(TextOfWhom(w), "a b c\n1 2 3 4\n");
    EXPECT_EQ(JsonOfWhom(w).dump(), R"({"headers":["a","b","c"],"entries":[["1","2","3","4"]]})");
}

TEST(CliOutput, ServerTextGetsLfLineEndsForTheTerminalOnly) {
    EXPECT_EQ(TextOfServerText("Hello\r\nWorld"), "Hello\nWorld\n");
    EXPECT_EQ(TextOfServerText(""), "");
    EXPECT_EQ(JsonOfServerText("Hello\r\n\xC3\xA9\r\n").dump(),
              "{\"text\":\"Hello\\r\\n\xC3\xA9\\r\\n\",\"lines\":[\"Hello\",\"\xC3\xA9\"]}");
}

// A record's texts drive no terminal: escape, operating-system command and
// bell sequences in an artist or a track title are shown, not obeyed; JSON
// keeps them as they came.
TEST(CliOutput, ControlCharactersInARecordAreShownEscaped) {
    std::vector<std::string> titles(100), extts(100);
    titles[0] = "\x1b]0;owned\x07Intro";
    extts[0] = "\x9b" "2J";
    std::vector<char *> tp, ep;
    for (auto &s : titles) tp.push_back(s.data());
    for (auto &s : extts) ep.push_back(s.data());
    char discid[] = "06019002", cat[] = "rock", artist[] = "\x1b[2JBand", title[] = "T", empty[] = "";
    CddbReadResult r{1, discid, cat, artist, title, empty, empty, empty, tp.data(), ep.data()};
    DiscRecord d = CopyDisc(r, Charset::Latin1); // 0x9B is C1 in ISO-8859-1
    EXPECT_EQ(TextOfDisc(d), "\\x1b[2JBand / T\n"
                             "Disc id:  06019002 (rock)\n"
                             "  1. \\x1b]0;owned\\x07Intro\n"
                             "       \\x9b2J\n");
    EXPECT_EQ(JsonOfDisc(d)["artist"], "\x1b[2JBand");
    EXPECT_EQ(JsonOfDisc(d)["tracks"][0]["extt"], "\xC2\x9B" "2J");
}

TEST(CliText, TerminalSafeEscapesEveryControlButLineEndsAndTabs) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"plain \xC3\xA9 \xE2\x82\xAC", "plain \xC3\xA9 \xE2\x82\xAC"},
        {"a\tb\nc\r\nd", "a\tb\nc\r\nd"},
        {"\x1b[31mred", "\\x1b[31mred"},                 // ESC (CSI)
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},      // OSC ended by BEL
        {"over\rwrite", "over\\x0dwrite"},               // a lone CR moves the cursor
        {"nul\x01\x7f", "nul\\x01\\x7f"},
        {"\xC2\x9B" "2J \xC2\x9D" "0;t \xC2\xA0", "\\x9b2J \\x9d0;t \xC2\xA0"}, // C1 in UTF-8; NBSP stays
        {"\x9b" "2J \xff", "\\x9b2J \\xff"},           // bytes that are no UTF-8
        {"\\x1b", "\\x1b"},                            // escaped text stays as it is
    };
    for (const Case &c : cases) EXPECT_EQ(TerminalSafe(c.in), c.out) << c.in;
}

TEST(CliText, ServerTextBecomesUtf8) {
    EXPECT_EQ(ToUtf8("Caf\xE9", Charset::Latin1), "Caf\xC3\xA9");
    EXPECT_EQ(ToUtf8("Caf\xC3\xA9", Charset::Latin1), "Caf\xC3\x83\xC2\xA9"); // below level 6 it is Latin-1
    EXPECT_EQ(ToUtf8("Caf\xC3\xA9 \xE6\x9D\xB1", Charset::Utf8), "Caf\xC3\xA9 \xE6\x9D\xB1");
    // Not UTF-8: kept, and shown escaped rather than guessed at.
    EXPECT_EQ(ToUtf8("Caf\xE9", Charset::Utf8), "Caf\xE9");
    EXPECT_EQ(TerminalSafe(ToUtf8("\xC0\xAF ok", Charset::Utf8)), "\\xc0\\xaf ok");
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
