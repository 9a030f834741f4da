// Replies and records as freedb's own server gives them, where a client
// would see a difference: one table of cases over both interfaces, the
// submission checks and the import checks.
#include "cddbp.h"
#include "charset.h"
#include "commands.h"
#include "harness.h"
#include "import.h"
#include "records.h"
#include "submission.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace cddb::server {
namespace {

// Replaces the first occurrence only. When `from` is absent the expectation fails and the text
// comes back unchanged, because replace at npos would throw. A change in the layout MakeRecord
// writes thus shows as a named failure instead of a case that quietly tests an unaltered record.
std::string With(std::string text, const std::string &from, const std::string &to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// `line` has to include its own "\n", or an empty line stays behind in the record.
std::string Without(std::string text, const std::string &line) { return With(std::move(text), line, ""); }

// Gives "cddb query <id> <track count> <offsets> <seconds>". The numbers come from the record as
// it was made, so edits done to its text by With don't reach the query: the one for lowOffset_
// doesn't carry the 32 that SetUp writes to its file.
std::string QueryOf(const test::MadeRecord &r) {
    std::string q = "cddb query " + DiscIdText(r.discid) + " " + std::to_string(r.offsets.size());
    for (int32_t o : r.offsets) q += " " + std::to_string(o);
    return q + " " + std::to_string(r.lengthSeconds);
}

// The category has to be the folder SetUp wrote the record to, since the server looks the file up
// by category and disc ID.
std::string ReadOf(const char *category, const test::MadeRecord &r) {
    return std::string("cddb read ") + category + " " + DiscIdText(r.discid);
}

// How a case reaches the server.
enum class Via { Cgi, Cddbp, Submit, Import };

// One row of the table, filled by position. `holds` and `lacks` have defaults and may be left off,
// but a row that sets `lacks` has to give `holds` first. Run reads `level` for Cgi and Submit
// only; the other two ignore it.
struct Case {
    const char *name;
    Via via;
    int level;          // Cgi: the proto field; Submit: 1 declares ISO-8859-1, 6 UTF-8
    std::string input;  // a command, a session's lines, a record
    std::string reply;  // the reply (the session's after its banner) starts with this
    std::string holds = {}; // and holds this, when not empty
    std::string lacks = {}; // and does not hold this, when not empty
};

// Adds hand-made records, some deliberately bent, to the sample folder and opens a Database on it.
// Run then sends a case through one of four entry points, called directly without a socket. Each
// test gets its own fixture, so files changed in one test don't show in another.
class FreedbReplies : public ::testing::Test {
protected:
    // The files are written first and the Database is opened last, so its first look at the folder
    // meets the bent records and reports them into warnings_, which a later test reads.
    void SetUp() override {
        // The file is named by the disc ID of the unaltered record, here and below, so ReadOf and
        // QueryOf address it correctly even where the text was changed.
        test::WriteText(scratch_.Path() / "rock" / DiscIdText(noRevision_.discid),
                        Without(noRevision_.text, "# Revision: 0\n"));
        test::WriteText(scratch_.Path() / "misc" / DiscIdText(xcmd_.discid), With(xcmd_.text, "# xmcd", "# xcmd"));
        // Only the comment line in the text changes. 32 lies under the smallest first offset the
        // record rule accepts, 150.
        test::WriteText(scratch_.Path() / "folk" / DiscIdText(lowOffset_.discid),
                        With(lowOffset_.text, "#\t150\n", "#\t32\n"));
        test::WriteText(scratch_.Path() / "blues" / DiscIdText(plain_.discid), plain_.text);
        // Starting the pattern with "\n" ties it to the beginning of a line. DGENRE is left out on
        // purpose: the server has to add that line alone and keep the year.
        test::WriteText(scratch_.Path() / "blues" / DiscIdText(yearOnly_.discid),
                        With(yearOnly_.text, "\nTTITLE0=", "\nDYEAR=1971\nTTITLE0="));
        test::WriteText(scratch_.Path() / "jazz" / DiscIdText(beyond_.discid), beyond_.text);
        db_ = std::make_unique<Database>(scratch_.Path(), &warnings_);
    }

    // Turns a case into one reply string, whichever interface it names, so the table can check
    // them all with the same three tests.
    std::string Run(const Case &c) {
        switch (c.via) {
        case Via::Cgi:
            // The second field is the hello, which needs its four words (user, host, client,
            // version); with fewer, the reply would be about the hello and not the command.
            return RunCgiCommand(*db_, CgiFields{c.input, "tester example.org test-client 1.0", std::to_string(c.level)})
                .body;
        case Via::Cddbp: {
            // The session opens with a one-line banner. Cutting after the first CRLF makes the
            // result begin with the answer to the first command of the case.
            const std::string all = RunCddbpTranscript(*db_, c.input);
            return all.substr(all.find("\r\n") + 2);
        }
        case Via::Submit: {
            // The ID is computed from the record's own offsets and length, so the Discid header
            // agrees with the body and a refusal comes from what the case is about. Where none can
            // be computed, 0 stands in.
            const auto id = ComputedDiscId(ParseXmcdComments(c.input)).value_or(0);
            HeaderMap h = {{"category", "newage"},
                           {"discid", DiscIdText(id)},
                           {"user-email", "tester@example.org"},
                           {"submit-mode", "test"},
                           {"charset", c.level >= 6 ? "UTF-8" : "ISO-8859-1"}};
            return HandleSubmission(*db_, h, c.input);
        }
        case Via::Import: {
            const auto id = ComputedDiscId(ParseXmcdComments(c.input)).value_or(0);
            const MemberVerdict v = CheckDumpMember("newage/" + DiscIdText(id), c.input);
            // "stored" is a marker made here, not a server reply: it tells an accepted member from
            // a refused one, whose reason is returned as it is. The record text keeps its bare
            // "\n" line ends, so import rows look for "\n" and not "\r\n".
            return v.record ? "stored\r\n" + v.record->text : v.reason;
        }
        }
        return {};
    }

    // Members are destroyed in reverse order, so the Database goes before the warnings it was
    // given and before its folder. Keep scratch_ and warnings_ above db_.
    test::ScratchDb scratch_;
    std::vector<std::string> warnings_;
    // A pointer, because the Database can't be opened until SetUp has written the files; by then
    // the records declared below exist too.
    std::unique_ptr<Database> db_;
    const test::MadeRecord noRevision_ = test::MakeRecord(3, 200, 0, "No / Revision");
    const test::MadeRecord xcmd_ = test::MakeRecord(3, 210, 0, "Wrong / Signature");
    const test::MadeRecord lowOffset_ = test::MakeRecord(3, 220, 0, "Early / Start");
    const test::MadeRecord plain_ = test::MakeRecord(2, 230, 0, "No / Year");
    const test::MadeRecord yearOnly_ = test::MakeRecord(2, 240, 0, "Year / Only");
    const test::MadeRecord beyond_ = test::MakeRecord(2, 250, 0, "Mōri Łukasz / “Kōan” – Live ★ ﬁn");
};

TEST_F(FreedbReplies, TableOfCases) {
    const std::string list = " (until terminating `.')\r\n";
    // One disc filed in two categories of the sample: two exact matches.
    const std::string twin = "cddb query 6d080909 9 150 15268 32759 46820 66623 83104 101542 116397 137135 2059";
    // Offsets run 150, 1150 and so on to 99150. At 75 frames a second the last is at 1322 s,
    // inside the 1400 s given, so neither their order nor the disc length offers another reason
    // for a refusal.
    const std::string hundred = [] {
        std::string q = "cddb query 12345678 100";
        for (int i = 0; i < 100; ++i) q += " " + std::to_string(150 + i * 1000);
        return q + " 1400";
    }();
    const test::MadeRecord accented = test::MakeRecord(1, 300, 0, "Café / Olé");
    // The same record in two encodings: "é" is the bytes C3 A9 in the first and the single byte E9
    // in the second. The import rows expect the same UTF-8 title from both.
    const std::string utf8Body = Without(accented.text, "# Revision: 0\n");
    const std::string latin1Body = Utf8ToLatin1(utf8Body);
    // Strings in `holds` that run from one "\r\n" to the next field also prove that the lines are
    // adjacent and in order. At level 4, for example, TTITLE0 has to follow DTITLE directly, and
    // `lacks` rules out DYEAR anywhere else.
    const std::vector<Case> cases = {
        // A record without a revision comment is revision 0.
        {"read without revision", Via::Cgi, 6, ReadOf("rock", noRevision_), "210 rock " + DiscIdText(noRevision_.discid)},
        {"query without revision", Via::Cgi, 6, QueryOf(noRevision_),
         "200 rock " + DiscIdText(noRevision_.discid) + " No / Revision\r\n"},
        {"submit without revision", Via::Submit, 1, Without(noRevision_.text, "# Revision: 0\n"),
         "200 OK, submission has been sent.\r\n"},
        {"import without revision", Via::Import, 1, Without(noRevision_.text, "# Revision: 0\n"), "stored\r\n"},
        // Text declared Latin-1 that is UTF-8 beyond ASCII.
        {"submit UTF-8 declared Latin-1", Via::Submit, 1, utf8Body, "500 Entry rejected: looks like UTF-8.\r\n"},
        {"submit Latin-1 declared Latin-1", Via::Submit, 1, latin1Body, "200 OK, submission has been sent.\r\n"},
        {"submit UTF-8 declared UTF-8", Via::Submit, 6, utf8Body, "200 OK, submission has been sent.\r\n"},
        {"import of UTF-8 bytes", Via::Import, 1, utf8Body, "stored\r\n", "DTITLE=Café / Olé\n"},
        {"import of Latin-1 bytes", Via::Import, 1, latin1Body, "stored\r\n", "DTITLE=Café / Olé\n"},
        // One record rule: what import refuses the folder does not serve.
        {"read of an xcmd header", Via::Cgi, 6, ReadOf("misc", xcmd_), "403 Database entry is corrupt.\r\n"},
        {"read of an offset below 150", Via::Cgi, 6, ReadOf("folk", lowOffset_), "403 Database entry is corrupt.\r\n"},
        {"query of an xcmd header", Via::Cgi, 6, QueryOf(xcmd_), "202 No match for disc ID"},
        {"query of an offset below 150", Via::Cgi, 6, QueryOf(lowOffset_), "202 No match for disc ID"},
        {"import of an xcmd header", Via::Import, 1, With(xcmd_.text, "# xmcd", "# xcmd"), "500 Invalid database entry"},
        // Several exact matches: the first of them before level 4.
        {"two exact at level 1", Via::Cgi, 1, twin, "200 misc 6d080909 Marrow St. / Paper Crowns\r\n"},
        {"two exact at level 3", Via::Cgi, 3, twin, "200 misc 6d080909 Marrow St. / Paper Crowns\r\n"},
        {"two exact at level 4", Via::Cgi, 4, twin, "210 Found exact matches, list follows" + list},
        // Records lacking DYEAR and DGENRE: empty lines from level 5, after DTITLE.
        {"no year at level 5", Via::Cgi, 5, ReadOf("blues", plain_), "210 ", "\r\nDTITLE=No / Year\r\nDYEAR=\r\nDGENRE=\r\nTTITLE0="},
        {"no year at level 6", Via::Cgi, 6, ReadOf("blues", plain_), "210 ", "\r\nDTITLE=No / Year\r\nDYEAR=\r\nDGENRE=\r\nTTITLE0="},
        {"no year at level 4", Via::Cgi, 4, ReadOf("blues", plain_), "210 ", "\r\nDTITLE=No / Year\r\nTTITLE0=", "DYEAR"},
        {"year without genre", Via::Cgi, 5, ReadOf("blues", yearOnly_), "210 ", "\r\nDYEAR=1971\r\nDGENRE=\r\nTTITLE0="},
        {"year and genre kept", Via::Cgi, 5, "cddb read rock 8a09eb0a", "210 ", "\r\nDYEAR=1997\r\nDGENRE=Rock\r\n", "DYEAR=\r\n"},
        // Text beyond Latin-1: the plain letter where one exists.
        {"beyond Latin-1 at level 5", Via::Cgi, 5, ReadOf("jazz", beyond_), "210 ",
         "\r\nDTITLE=Mori Lukasz / \"Koan\" - Live ? ?n\r\n"},
        {"beyond Latin-1 at level 1", Via::Cgi, 1, QueryOf(beyond_),
         "200 jazz " + DiscIdText(beyond_.discid) + " Mori Lukasz / \"Koan\" - Live ? ?n\r\n"},
        {"beyond Latin-1 at level 6", Via::Cgi, 6, ReadOf("jazz", beyond_), "210 ", "\r\nDTITLE=Mōri Łukasz / “Kōan” – Live ★ ﬁn\r\n"},
        {"beyond Latin-1 over CDDBP", Via::Cddbp, 0, "cddb hello a b c d\r\n" + QueryOf(beyond_) + "\r\n",
         "200 Hello and welcome a@b running c d.\r\n200 jazz " + DiscIdText(beyond_.discid) +
             " Mori Lukasz / \"Koan\" - Live ? ?n\r\n"},
        // A short hello is a syntax error, and the session goes on.
        {"short hello", Via::Cddbp, 0, "cddb hello tester example.org\r\nver\r\ncddb hello a b c d\r\n",
         "500 Command syntax error.\r\n200 cddb-server v", "\r\n200 Hello and welcome a@b running c d.\r\n"},
        // More than 99 tracks is no disc.
        {"query of 100 tracks", Via::Cgi, 6, hundred, "500 Command syntax error.\r\n"},
        {"query of 100 tracks over CDDBP", Via::Cddbp, 0, "cddb hello a b c d\r\n" + hundred + "\r\n",
         "200 Hello and welcome a@b running c d.\r\n500 Command syntax error.\r\n"},
        // What freedb's server knows and a mirror refuses.
        {"log", Via::Cgi, 6, "log -l 10", "401 Permission denied.\r\n"},
        {"get", Via::Cgi, 6, "get motd", "401 Permission denied.\r\n"},
        {"put", Via::Cgi, 6, "put sites", "401 Permission denied.\r\n"},
        {"update", Via::Cgi, 6, "update", "401 Permission denied.\r\n"},
        {"validate", Via::Cgi, 6, "validate", "401 Permission denied.\r\n"},
        {"cddb write", Via::Cgi, 6, "cddb write rock 8a09eb0a", "401 Permission denied.\r\n"},
        {"cddb unlink", Via::Cgi, 6, "cddb unlink rock 8a09eb0a", "401 Permission denied.\r\n"},
        {"unlink over CDDBP", Via::Cddbp, 0, "unlink rock 8a09eb0a\r\nwrite\r\n",
         "401 Permission denied.\r\n401 Permission denied.\r\n"},
        {"unknown stays unknown", Via::Cgi, 6, "frobnicate", "500 Unrecognized command.\r\n"},
    };
    for (const Case &c : cases) {
        const std::string got = Run(c);
        EXPECT_TRUE(got.starts_with(c.reply)) << c.name << ":\n" << got;
        if (!c.holds.empty()) {
            EXPECT_NE(got.find(c.holds), std::string::npos) << c.name << ":\n" << got;
        }
        // This guard is needed: find("") returns 0, so without it each row that leaves `lacks`
        // empty would fail.
        if (!c.lacks.empty()) {
            EXPECT_EQ(got.find(c.lacks), std::string::npos) << c.name << ":\n" << got;
        }
    }
}

// The operator is told once of each file refused, with the reason.
TEST_F(FreedbReplies, RefusedFilesAreLoggedOnceWithTheReason) {
    // Keeps the warnings about refused files and cuts each after its last slash, which drops the
    // scratch path and leaves "<disc id>: <reason>". This works only while the reasons contain no
    // slash. Sorting makes the comparison independent of the order in which folders are read.
    const auto leftOut = [](const std::vector<std::string> &w) {
        std::vector<std::string> out;
        for (const std::string &s : w)
            if (s.starts_with("left out ")) out.push_back(s.substr(s.rfind('/') + 1));
        std::sort(out.begin(), out.end());
        return out;
    };
    // Two of the six files SetUp adds. Comparing the whole list also proves that the other four,
    // and the sample records, raise no such warning.
    std::vector<std::string> expected = {
        DiscIdText(xcmd_.discid) + ": 500 Invalid database entry: the first line must be the \"# xmcd\" signature.",
        DiscIdText(lowOffset_.discid) + ": 500 Invalid database entry: the first track frame offset is below 150.",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(leftOut(warnings_), expected);
    std::vector<std::string> again;
    // Nothing changed on disk, so the two files are still refused but not reported a second time.
    db_->Sync(true, &again);
    EXPECT_EQ(leftOut(again), std::vector<std::string>{});
    // A changed file is news again.
    test::WriteText(scratch_.Path() / "misc" / DiscIdText(xcmd_.discid), "# xcmd\n");
    // The new text is shorter, so the change shows in the file's size even if the clock step of
    // its time is coarse. Exactly one report means the untouched low-offset file stays silent.
    db_->Sync(true, &again);
    ASSERT_EQ(leftOut(again).size(), 1u);
    EXPECT_TRUE(leftOut(again)[0].starts_with(DiscIdText(xcmd_.discid) + ": 500 ")) << leftOut(again)[0];
}

} // namespace
} // namespace cddb::server
