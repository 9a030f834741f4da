// xmcd files for submission: offsets and length from the comments, fields,
// continuations and escapes, and the library's record built from them.
#include "errors.h"
#include "xmcd_file.h"

#include <gtest/gtest.h>

namespace cddb::cli {
namespace {

// CR LF line ends, a continued title, escapes and a folder-less name.
const char kFile[] =
    "# xmcd\r\n"
    "#\r\n"
    "# Track frame offsets:\r\n"
    "#\t150\r\n"
    "#       15150\r\n"
    "#\r\n"
    "# Disc length: 402 seconds\r\n"
    "#\r\n"
    "# Revision: 3\r\n"
    "DISCID=06019002\r\n"
    "DTITLE=AC/DC / Back in\r\n"
    "DTITLE= Black\r\n"
    "DYEAR=1980\r\n"
    "DGENRE=Hard Rock\r\n"
    "TTITLE0=Hells Bells\r\n"
    "TTITLE1=Tab\\there, back\\\\slash\r\n"
    "EXTD=Line one\\nLine two\r\n"
    "EXTT1=Live take\r\n"
    "PLAYORDER=\r\n";

// ParseXmcdFile reads a whole file's text into a SubmitDisc, taking the table of contents from the
// comment lines and the texts from the fields, and SubmitRecord turns that into the library's C
// record. The first two tests follow one sample file through both steps. The others cover titles,
// character sets, refusals and the category taken from a path. Text that cannot be submitted ends
// in a UsageError, never in a partly filled disc.
TEST(CliXmcdFile, ReadsOffsetsLengthAndFields) {
    SubmitDisc disc = ParseXmcdFile(kFile, Charset::Utf8);
    EXPECT_EQ(disc.toc.offsets, (std::vector<int32_t>{150, 15150}));
    // The file gives the disc length in seconds only, so the lead-out falls on a whole second: 402
    // * 75 = 30150.
    EXPECT_EQ(disc.toc.leadOut, 402 * 75);
    // The id computed from the parsed offsets and length agrees with the DISCID field, which is
    // kept separately.
    EXPECT_EQ(DiscIdHex(DiscId(disc.toc)), "06019002");
    EXPECT_EQ(disc.discid, "06019002");
    EXPECT_EQ(disc.revision, 3);
    EXPECT_EQ(disc.artist, "AC/DC"); // split where " / " joins, not at the first slash
    // The second DTITLE line is appended as it is. Its leading space separates the two words, so
    // trimming it would give "Back inBlack".
    EXPECT_EQ(disc.title, "Back in Black");
    EXPECT_EQ(disc.year, "1980");
    EXPECT_EQ(disc.genre, "Hard Rock");
    // In the file, \t stands for a tab and a doubled backslash for a single one.
    EXPECT_EQ(disc.ttitles, (std::vector<std::string>{"Hells Bells", "Tab\there, back\\slash"}));
    // The file has no EXTT0, yet track 1 keeps an empty entry, so that index and track stay in
    // step.
    EXPECT_EQ(disc.extts, (std::vector<std::string>{"", "Live take"}));
    EXPECT_EQ(disc.extd, "Line one\nLine two");
}

TEST(CliXmcdFile, TheRecordCarriesTheTableAndEveryText) {
    SubmitDisc disc = ParseXmcdFile(kFile, Charset::Utf8);
    SubmitRecord record(disc, "rock");
    const CddbSubmitRecord *r = record.Get();
    // The record uses the library's layout: the count first, then starts less the 150 frame
    // lead-in, so 15150 becomes 15000.
    EXPECT_EQ(r->toc[0], 2);
    EXPECT_EQ(r->toc[1], 0);
    EXPECT_EQ(r->toc[2], 15000);
    EXPECT_EQ(r->toc[101], 400 * 75); // the library adds the two seconds back
    EXPECT_STREQ(r->category, "rock");
    EXPECT_STREQ(r->artist, "AC/DC");
    EXPECT_STREQ(r->title, "Back in Black");
    EXPECT_STREQ(r->ttitle[1], "Tab\there, back\\slash");
    EXPECT_STREQ(r->extt[1], "Live take");
    EXPECT_STREQ(r->ttitle[2], ""); // never null beyond the tracks
}

TEST(CliXmcdFile, ATitleWithoutSeparatorIsArtistAndTitle) {
    // Plain LF line ends work as well as CR LF, and neither DISCID nor any track title is
    // required. The slash in Foo/Bar has no spaces around it, so it does not split.
    SubmitDisc disc = ParseXmcdFile("# Track frame offsets:\n#\t150\n# Disc length: 60 seconds\nDTITLE=Foo/Bar\n", Charset::Utf8);
    EXPECT_EQ(disc.artist, "Foo/Bar");
    EXPECT_EQ(disc.title, "Foo/Bar");
    // The number of titles follows the offsets, not the TTITLE lines: one offset gives one empty
    // title.
    EXPECT_EQ(disc.ttitles, std::vector<std::string>{""});
}

// Submitted in the set the protocol level declares: UTF-8 at level 6,
// ISO-8859-1 below, whichever of the two the file is written in.
TEST(CliXmcdFile, TheFileIsTakenIntoTheSubmissionsCharacterSet) {
    const std::string offsets = "# Track frame offsets:\n#\t150\n# Disc length: 60 seconds\n";
    struct Case {
        const char *dtitle;
        Charset charset;
        const char *artist; // null: refused
    } cases[] = {
        {"Bj\xC3\xB6rk", Charset::Latin1, "Bj\xF6rk"},
        {"Bj\xF6rk", Charset::Latin1, "Bj\xF6rk"},
        {"\xE2\x82\xAC", Charset::Latin1, nullptr}, // the euro sign
        {"Bj\xC3\xB6rk", Charset::Utf8, "Bj\xC3\xB6rk"},
        {"Bj\xF6rk", Charset::Utf8, "Bj\xC3\xB6rk"},
        {"\xE2\x82\xAC \xE6\x9D\xB1", Charset::Utf8, "\xE2\x82\xAC \xE6\x9D\xB1"},
    };
    // The file's own set is told from its bytes: C3 B6 is valid UTF-8, while a lone F6 is not and
    // is read as ISO-8859-1. A character the target set lacks is refused rather than replaced.
    for (const Case &c : cases) {
        // Without " / " the whole DTITLE is the artist, so that field shows the converted text.
        const std::string file = offsets + "DTITLE=" + c.dtitle + "\n";
        if (c.artist) EXPECT_EQ(ParseXmcdFile(file, c.charset).artist, c.artist) << c.dtitle;
        else EXPECT_THROW(ParseXmcdFile(file, c.charset), UsageError) << c.dtitle;
    }
}

TEST(CliXmcdFile, FilesThatDescribeNoDiscAreRefused) {
    struct Case {
        const char *text, *says;
    } cases[] = {
        {"# Disc length: 60 seconds\nDTITLE=x\n", "Track frame offsets"},
        {"# Track frame offsets:\n#\t150\nDTITLE=x\n", "Disc length"},
        {"# Track frame offsets:\n#\t150\n# Disc length: 60 seconds\nTTITLE1=x\n", "TTITLE1 names a track beyond"},
        {"# Track frame offsets:\n#\t150\n#\t100\n# Disc length: 60 seconds\n", "must increase"},
        {"# Track frame offsets:\n#\t150\n#\t9000\n# Disc length: 100 seconds\n", "lead-out must come after"},
        {"# Track frame offsets:\n#\t150\n# Disc length: none\n", "holds no number"},
    };
    // Titles count from 0, so with one offset TTITLE1 is already beyond the disc. In the lead-out
    // case 100 seconds are 7500 frames, before the track at 9000.
    for (const Case &c : cases) {
        try {
            ParseXmcdFile(c.text, Charset::Utf8);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const UsageError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(CliXmcdFile, TheFolderNamesTheCategoryOnlyWhenItIsOne) {
    // Only the folder directly above the file counts. A folder that is not a category, such as
    // home, or a bare file name gives no category.
    EXPECT_EQ(CategoryFromPath("db/rock/06019002"), "rock");
    EXPECT_EQ(CategoryFromPath("/srv/cddb/newage/x"), "newage");
    EXPECT_EQ(CategoryFromPath("rock/06019002"), "rock");
    EXPECT_EQ(CategoryFromPath("home/disc.xmcd"), std::nullopt);
    EXPECT_EQ(CategoryFromPath("06019002"), std::nullopt);
}

} // namespace
} // namespace cddb::cli
