// The disc title's artist and title, as query matches and read results give
// them: at the first " / " where the title holds one, else at the first "/".
#include "base/text.h"
#include "cddb/handlers.h"
#include "xmcd/xmcd.h"

#include "../xmcd/xmcd_test_util.h"

#include <gtest/gtest.h>

namespace cddb {
namespace {

TEST(DiscTitle, MatchLinesAndReadResultsSplitAlike) {
    struct Case {
        std::string dtitle, artist, title;
    } cases[] = {
        // Holding " / ": split there, so a slash of the artist's stays.
        {"AC/DC / Back In Black", "AC/DC", "Back In Black"},
        {"A/B / C", "A/B", "C"},
        {"Foo/ Bar / Baz", "Foo/ Bar", "Baz"},
        {"Artist / Title", "Artist", "Title"},
        {"A / B / C", "A", "B / C"},
        {"AC/DC  /  Back", "AC/DC", "Back"},         // the inner spaces all go
        {"Artist   /   Title", "Artist", "Title"},
        {"  Artist / Title  ", "  Artist", "Title  "}, // outer spaces stay
        {" / Title", "", "Title"},
        {"Artist / ", "Artist", ""},
        // Without " / ": the first slash, as before.
        {"Artist/Title", "Artist", "Title"},
        {"A/B/C", "A", "B/C"},
        {"Foo /Bar", "Foo", "Bar"},
        {"Foo/ Bar", "Foo", "Bar"},
        {"R/S  /T", "R", "S  /T"},
        {"Artist /", "Artist", ""},
        {"/", "", ""},
        {"A\t/\tB", "A\t", "\tB"},                    // only spaces are trimmed
        // No slash: the whole text is both.
        {"No Slash Here", "No Slash Here", "No Slash Here"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.dtitle));
        const DiscTitle split = SplitDiscTitle(c.dtitle);
        EXPECT_EQ(split.artist, c.artist);
        EXPECT_EQ(split.title, c.title);

        const MatchLine m = SplitMatchLine("rock 12345678 " + c.dtitle + "\r\n");
        EXPECT_EQ(m.artist, c.artist);
        EXPECT_EQ(m.title, c.title);

        test::ReadPtr r(ParseXmcd("DISCID=12345678\nDTITLE=" + c.dtitle + "\n"));
        EXPECT_STREQ(r->artist, c.artist.c_str());
        EXPECT_STREQ(r->title, c.title.c_str());
    }
}

// What a submission writes reads back as the same artist and title.
TEST(DiscTitle, ComposedTitlesReadBack) {
    const std::pair<const char *, const char *> cases[] = {
        {"AC/DC", "Back In Black"}, {"A/B", "C/D"}, {"Artist", "Title / Part 2"}, {"Same", "Same"}};
    const test::Toc toc = test::MakeToc({0}, 7500);
    for (const auto &[artist, title] : cases) {
        SCOPED_TRACE(std::string(artist) + " | " + title);
        CddbSubmitRecord rec{};
        rec.toc = toc.data();
        rec.artist = artist;
        rec.title = title;
        std::string text;
        ComposeXmcd(text, rec, 0x01000001u, 0);
        test::ReadPtr r(ParseXmcd(text));
        EXPECT_STREQ(r->artist, artist);
        EXPECT_STREQ(r->title, title);
    }
}

} // namespace
} // namespace cddb
