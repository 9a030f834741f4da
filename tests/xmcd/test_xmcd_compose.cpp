// Writing xmcd records: the exact text, folding and escapes, revision
// numbers, the submission header block, and reading the text back.
#include "client/revisions.h"
#include "xmcd/xmcd.h"

#include "api/settings.h"
#include "xmcd_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <random>

namespace cddb {
namespace {

using test::MakeToc;
using test::ReadPtr;
using test::Toc;

// A submission record whose strings live in the fixture.
struct Record {
    // Laid out as MakeToc fills it: the track count in slot 0, the starts from slot 1 on, the
    // lead-out in slot 101.
    Toc toc{};
    std::string category, artist, title, extd, year, genre;
    // All 100 slots exist whatever the track count, so View can point into each of them and an
    // unset one reads as an empty string.
    std::vector<std::string> ttitle = std::vector<std::string>(100), extt = std::vector<std::string>(100);

    // The result borrows its pointers from this Record: it holds good only while the Record lives
    // and its strings stay unchanged. Compose uses it within one call for that reason.
    CddbSubmitRecord View() const {
        CddbSubmitRecord r{};
        r.toc = toc.data();
        r.category = category.c_str();
        r.artist = artist.c_str();
        r.title = title.c_str();
        r.extd = extd.c_str();
        r.year = year.c_str();
        r.genre = genre.c_str();
        for (int i = 0; i < 100; ++i) {
            r.ttitle[i] = ttitle[i].c_str();
            r.extt[i] = extt[i].c_str();
        }
        return r;
    }
};

// Takes the next revision from the shared table, so a call can change what the following call
// writes: after a stored revision 4, two calls give 5 and then 6.
std::string Compose(const Record &rec) {
    std::string out;
    const uint32_t discid = ComputeDiscId(rec.toc.data());
    ComposeXmcd(out, rec.View(), discid, NextRevision(discid));
    return out;
}

// The output starts empty, so the result is exactly what WriteXmcdField wrote, final line end
// included.
std::string Field(std::string_view key, std::string_view value) {
    std::string out;
    WriteXmcdField(out, key, value);
    return out;
}

class XmcdCompose : public testing::Test {
protected:
    // The revision table outlives a single test. A number left by another test for the same disc
    // id would change the "# Revision:" line expected here.
    void SetUp() override { ClearRevisions(); }
    void TearDown() override { ClearRevisions(); }
};

TEST_F(XmcdCompose, WholeTextOfATwoTrackDisc) {
    Record rec;
    // Starts leave out the 150 lead-in frames, so 0 and 15000 are written as 150 and 15150, and
    // the length is (30000 + 150) / 75 = 402 seconds. The disc id 06019002 follows from the same
    // numbers: the digit sums of seconds 2 and 202 make 2 + 4 = 06, the playing time 402 - 2 = 400
    // is 0190, and there are 02 tracks.
    rec.toc = MakeToc({0, 15000}, 30000);
    rec.artist = "A";
    rec.title = "B";
    rec.year = "1999";
    rec.genre = "Rock";
    rec.ttitle[0] = "One";
    rec.ttitle[1] = "Two";
    // A title past the track count must leave no TTITLE2 line in the text.
    rec.ttitle[2] = "never read";
    rec.extt[0] = "x";
    EXPECT_EQ(Compose(rec), "# xmcd\n#\n# Track frame offsets:\n#\t150\n#\t15150\n#\n# Disc length: 402 seconds\n"
                            "#\n# Revision: 0\n# Submitted via: Quillfen 5.0.2.1\n#\nDISCID=06019002\n"
                            "DTITLE=A / B\nDYEAR=1999\nDGENRE=Rock\nTTITLE0=One\nTTITLE1=Two\nEXTD=\n"
                            "EXTT0=x\nEXTT1=\nPLAYORDER=\n");
}

TEST_F(XmcdCompose, NoTracksAndEqualArtistAndTitle) {
    Record rec;
    // With no tracks the text has neither offset lines nor TTITLE and EXTT lines, but the length
    // still counts: 7500 / 75 + 2 = 102 seconds, and 100 is the 0064 within the id 00006400.
    rec.toc = MakeToc({}, 7500);
    // Equal names are written once, without " / ". The parser gives a title without a slash to
    // both fields, so nothing is lost.
    rec.artist = rec.title = "Same";
    EXPECT_EQ(Compose(rec), "# xmcd\n#\n# Track frame offsets:\n#\n# Disc length: 102 seconds\n"
                            "#\n# Revision: 0\n# Submitted via: Quillfen 5.0.2.1\n#\nDISCID=00006400\n"
                            "DTITLE=Same\nDYEAR=\nDGENRE=\nEXTD=\nPLAYORDER=\n");
}

TEST_F(XmcdCompose, NullStringsAreEmpty) {
    const Toc toc = MakeToc({0, 15000}, 30000);
    // Value initialization leaves every string pointer null. Record::View cannot produce this
    // case, since c_str() is not null, so the record is built by hand.
    CddbSubmitRecord r{};
    r.toc = toc.data();
    std::string out;
    ComposeXmcd(out, r, 0x06019002u, 0);
    EXPECT_NE(out.find("DISCID=06019002\nDTITLE=\nDYEAR=\nDGENRE=\nTTITLE0=\nTTITLE1=\nEXTD=\nEXTT0=\nEXTT1=\n"
                       "PLAYORDER=\n"),
              std::string::npos)
        << out;
}

// A line is full at 78 characters, key and "=" included, and each continuation repeats the key. An
// escape pair is not split: one that starts in the last free place runs to 79, while one that
// meets a full line moves to the next. A value that ends just as the line fills gets no empty
// continuation.
TEST(XmcdField, FoldingAndEscapes) {
    // "DTITLE=" takes 7 characters, so 71 more fill the line exactly and 70 leave one place, where
    // the first half of a pair would land.
    const std::string x70(70, 'x'), x71(71, 'x');
    struct Case {
        const char *what;
        std::string key, value, out;
    } cases[] = {
        {"empty", "EXTD", "", "EXTD=\n"},
        {"CR LF is one pair", "EXTD", "a\r\nb", "EXTD=a\\nb\n"},
        {"LF alone is one pair", "EXTD", "a\nb", "EXTD=a\\nb\n"},
        {"lone CR and tab kept", "EXTD", "a\rb\tc\r", "EXTD=a\rb\tc\r\n"},
        {"backslash doubled", "EXTD", "a\\b\\n\\", "EXTD=a\\\\b\\\\n\\\\\n"},
        {"77 chars: 71 + 6", "DTITLE", std::string(77, 'x'), "DTITLE=" + x71 + "\nDTITLE=xxxxxx\n"},
        {"71 chars fit one line", "DTITLE", x71, "DTITLE=" + x71 + "\n"},
        {"100-char title of track 3: 70 + 30", "TTITLE3", std::string(100, 't'),
         "TTITLE3=" + std::string(70, 't') + "\nTTITLE3=" + std::string(30, 't') + "\n"},
        {"line break at column 77 stays whole", "DTITLE", x70 + "\nyz", "DTITLE=" + x70 + "\\n\nDTITLE=yz\n"},
        {"backslash at column 77 stays whole", "DTITLE", x70 + "\\yz", "DTITLE=" + x70 + "\\\\\nDTITLE=yz\n"},
        {"CR LF across the fold", "DTITLE", x71 + "\r\nz", "DTITLE=" + x71 + "\nDTITLE=\\nz\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(Field(c.key, c.value), c.out) << c.what;
}

TEST_F(XmcdCompose, RevisionFollowsTheRead) {
    Record rec;
    rec.toc = MakeToc({0, 15000}, 30000);
    // The id has to be the one ComputeDiscId gives for the TOC above, because Compose looks the
    // revision up under that number.
    test::RememberRevisionOf("06019002", "# Revision: 4\n");
    EXPECT_NE(Compose(rec).find("\n# Revision: 5\n"), std::string::npos);
    EXPECT_NE(Compose(rec).find("\n# Revision: 6\n"), std::string::npos);
    Record other;
    // Another id, for which no revision was read. It gets 0 both times, which shows that asking
    // for an unknown disc stores nothing.
    other.toc = MakeToc({0}, 750);
    EXPECT_NE(Compose(other).find("\n# Revision: 0\n"), std::string::npos);
    EXPECT_NE(Compose(other).find("\n# Revision: 0\n"), std::string::npos);
}

TEST(SubmitHeaders, SixLines) {
    // Without a level argument the charset is ISO-8859-1. These lines end in CR LF, unlike the
    // record text, which ends its lines in LF. A refused submission would compare unequal to the
    // string, so success is checked here as well.
    EXPECT_EQ(ComposeSubmitHeaders("rock", 0x06019002u, "me", "example.org"),
              std::string("Category: rock\r\nDiscid: 06019002\r\nUser-Email: me@example.org\r\n"
                          "Submit-Mode: submit\r\nCharset: ISO-8859-1\r\nX-Cddbd-Note: Quillfen - ") +
                  kMakerAddress + "\r\n");
}

TEST(SubmitHeaders, LevelSixDeclaresUtf8) {
    for (int32_t level = 1; level <= 6; ++level) {
        const auto h = ComposeSubmitHeaders("rock", 1, "me", "example.org", level);
        ASSERT_TRUE(h);
        // The CR LF on both sides makes the match cover the whole header line.
        EXPECT_NE(h->find(level == 6 ? "\r\nCharset: UTF-8\r\n" : "\r\nCharset: ISO-8859-1\r\n"), std::string::npos)
            << level;
    }
}

TEST(SubmitHeaders, LongValuesAreWrittenWhole) {
    // Far longer than a fixed line buffer would likely hold, so a shortened value would show in
    // the comparison.
    const std::string big(5000, 'c');
    const auto h = ComposeSubmitHeaders(big, 0xffu, big, big);
    ASSERT_TRUE(h);
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // remaining headers open.
    EXPECT_EQ(h->rfind("Category: " + big + "\r\nDiscid: 000000ff\r\nUser-Email: " + big + "@" + big + "\r\n", 0),
              0u);
}

TEST(SubmitHeaders, LineBreaksAreRefused) {
    // A line break inside a value would end its header line early and turn the rest into another
    // line. Each call below has one bad value among good ones, so the refusal can come from that
    // value alone.
    for (const char *bad : {"a\rb", "a\nb", "\r\n", "x\n"}) {
        EXPECT_FALSE(ComposeSubmitHeaders(bad, 1, "u", "h")) << bad;
        EXPECT_FALSE(ComposeSubmitHeaders("c", 1, bad, "h")) << bad;
        EXPECT_FALSE(ComposeSubmitHeaders("c", 1, "u", bad)) << bad;
    }
}

// Values as a caller may hold them: line breaks as CR LF, backslashes, and
// lengths that put pairs on every column of the fold.
class RecordMaker {
public:
    // A fixed seed repeats the run. Another standard library may still draw other values, because
    // the distributions, unlike mt19937, are not specified to the number.
    explicit RecordMaker(unsigned seed) : rng_(seed) {}

    std::string Value(bool allowSlash = true) {
        // A lone LF is left out because it reads back as CR LF and would fail the comparison. "\\"
        // followed by "n" has to stay two characters and not turn into a line break.
        static const char *pieces[] = {"a", "Z", "\xC4", " ", "=", "#", "\t", "n", "\\", "\\n", "\r\n", "/", "0"};
        std::string v;
        for (int k = std::uniform_int_distribution<int>(0, 160)(rng_); k > 0; --k) {
            const char *p = pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(rng_)];
            // The skipped draw still counts, so the loop ends and the value is merely shorter.
            if (!allowSlash && *p == '/') continue;
            v += p;
        }
        return v;
    }

    Record Make(int tracks) {
        Record rec;
        std::vector<int32_t> starts;
        for (int i = 0; i < tracks; ++i) starts.push_back(i * 15000);
        rec.toc = MakeToc(starts, tracks * 15000 + 7500);
        // The disc title splits at its first slash and trims the spaces
        // beside it, so only such artists and titles survive the trip.
        rec.artist = Value(false);
        while (!rec.artist.empty() && rec.artist.back() == ' ') rec.artist.pop_back();
        // Slashes are allowed here, since the split happens at the first one, which is the
        // separator after a slash-free artist.
        rec.title = Value();
        while (!rec.title.empty() && rec.title.front() == ' ') rec.title.erase(0, 1);
        // One record in four takes the path that writes the name once. The copy has no slash, so
        // the parser hands it whole to both fields.
        if (std::uniform_int_distribution<int>(0, 3)(rng_) == 0) rec.title = rec.artist;
        rec.extd = Value();
        rec.year = Value();
        rec.genre = Value();
        for (int i = 0; i < tracks; ++i) {
            rec.ttitle[i] = Value();
            rec.extt[i] = Value();
        }
        return rec;
    }

private:
    std::mt19937 rng_;
};

void ExpectReadsBack(const Record &rec, int tracks) {
    const std::string text = Compose(rec);
    ReadPtr r(ParseXmcd(text));
    char id[9];
    std::snprintf(id, sizeof id, "%08x", ComputeDiscId(rec.toc.data()));
    EXPECT_STREQ(r->discid, id);
    EXPECT_EQ(r->artist, rec.artist);
    EXPECT_EQ(r->title, rec.title);
    EXPECT_EQ(r->extd, rec.extd);
    EXPECT_EQ(r->year, rec.year);
    EXPECT_EQ(r->genre, rec.genre);
    // Empty titles are written too, so the highest TTITLE index gives back the full track count.
    EXPECT_EQ(r->count, tracks);
    for (int i = 0; i < 100; ++i) {
        // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
        // record.
        ASSERT_EQ(r->ttitles[i], i < tracks ? rec.ttitle[i] : "") << i;
        ASSERT_EQ(r->extts[i], i < tracks ? rec.extt[i] : "") << i;
    }
}

TEST_F(XmcdCompose, ReadsBackAsComposed) {
    RecordMaker maker(2024);
    // The ends of the range: no TTITLE line at all, index 0 alone, and the last index, 99, unused
    // and used.
    for (int tracks : {0, 1, 99, 100}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(testing::Message() << tracks << " tracks, round " << round);
            ExpectReadsBack(maker.Make(tracks), tracks);
        }
    }
}

TEST_F(XmcdCompose, EdgeValuesReadBack) {
    const std::string x70(70, 'x');
    Record rec;
    rec.toc = MakeToc({0, 1000, 2000}, 9000);
    rec.artist = x70 + "\r\n" + x70;
    // Starts with a real backslash and "n", and ends in a backslash that must not swallow the line
    // end after it.
    rec.title = "\\n" + std::string(300, 'y') + "\\";
    rec.ttitle[0] = x70 + "\\" + x70;
    rec.ttitle[1] = "";
    // "TTITLE2=" and 70 letters make 78 characters, so both line breaks fall on a continuation
    // line.
    rec.ttitle[2] = std::string(78 - 8, 'z') + "\r\n\r\n";
    rec.extd = "mid\rCR";
    ExpectReadsBack(rec, 3);
    // A lone LF is written like CR LF and so reads back as CR LF.
    rec.extd = "a\nb";
    ReadPtr r(ParseXmcd(Compose(rec)));
    EXPECT_STREQ(r->extd, "a\r\nb");
}

} // namespace
} // namespace cddb
