// Submissions: each rule refused with its reply and nothing written, stores
// that add and replace records, and writes that are atomic and serialized.
#include "harness.h"
#include "record.h"
#include "submission.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace cddb::server {
namespace {

// The valid record that the tests edit. Its disc ID follows from its own table: the tracks start
// at seconds 2, 266 and 533, whose digits sum to 2 + 14 + 11 = 27 (1b), the playing time is 800 -
// 2 = 798 seconds (031e), and there are 3 tracks (03). A changed offset or length needs a new ID
// here, in kQuery and in Headers, and the same change in RecordShape. Some expected replies name
// line numbers, so the order of lines matters too.
constexpr const char *kRecord = "# xmcd\n"
                                "#\n"
                                "# Track frame offsets:\n"
                                "#\t150\n"
                                "#\t20000\n"
                                "#\t40000\n"
                                "#\n"
                                "# Disc length: 800 seconds\n"
                                "#\n"
                                "# Revision: 0\n"
                                "#\n"
                                "DISCID=1b031e03\n"
                                "DTITLE=Test Artist / Test Record\n"
                                "DYEAR=2024\n"
                                "DGENRE=Test\n"
                                "TTITLE0=One\n"
                                "TTITLE1=Two\n"
                                "TTITLE2=Three\n"
                                "EXTD=\n"
                                "EXTT0=\n"
                                "EXTT1=\n"
                                "EXTT2=\n"
                                "PLAYORDER=\n";
constexpr const char *kQuery = "1b031e03";

HeaderMap Headers() {
    return {{"category", "rock"},      {"discid", "1b031e03"},   {"user-email", "tester@example.org"},
            {"submit-mode", "submit"}, {"charset", "ISO-8859-1"}, {"x-cddbd-note", "sent by a test"}};
}

// Changes the first match only. A text that is not found fails the test here, so an edit that no
// longer fits the record cannot pass unnoticed.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

DiscShape RecordShape() { return DiscShape{{150, 20000, 40000}, 800}; }

// Googletest builds a new fixture for each test. scratch_ has to be declared before db_, which is
// opened on its path and destroyed first.
class ServerSubmission : public ::testing::Test {
protected:
    test::ScratchDb scratch_;
    Database db_{scratch_.Path()};
};

struct BadCase {
    const char *name;
    std::function<void(HeaderMap &, std::string &)> change;
    std::string reply;
};

TEST_F(ServerSubmission, EachRuleRefusesWithItsReplyAndWritesNothing) {
    const auto header = [](const char *name, const char *value) {
        return [=](HeaderMap &h, std::string &) { h[name] = value; };
    };
    const auto drop = [](const char *name) { return [=](HeaderMap &h, std::string &) { h.erase(name); }; };
    // Takes strings by value, as some cases pass a text built on the spot and the stored function
    // needs its own copy.
    const auto body = [](std::string from, std::string to) {
        return [=](HeaderMap &, std::string &b) { b = Replace(b, from, to); };
    };
    const std::string entry = "500 Invalid database entry: ";
    // Some cases break two rules and so fix the order of the checks: offset 45000 also changes the
    // computed ID, yet the order of the offsets is answered first, and header ID 1b031e04 is held
    // against the DISCID line before the table. The long line has 5 + 252 = 257 characters. With
    // offset 21000 the second track starts at second 280, so the digits sum to 2 + 10 + 11 = 23
    // (17), which gives 17031e03.
    const std::vector<BadCase> cases = {
        {"no Category", drop("category"), "500 Missing required header information: Category.\r\n"},
        {"no Discid", drop("discid"), "500 Missing required header information: Discid.\r\n"},
        {"no User-Email", drop("user-email"), "500 Missing required header information: User-Email.\r\n"},
        {"no Submit-Mode", drop("submit-mode"), "500 Missing required header information: Submit-Mode.\r\n"},
        {"unknown category", header("category", "pop"), "501 Invalid category: pop.\r\n"},
        {"short disc id", header("discid", "1b031e0"), "501 Invalid disc ID: 1b031e0, 8 hexadecimal digits expected.\r\n"},
        {"disc id not hex", header("discid", "1b031e0g"), "501 Invalid disc ID: 1b031e0g, 8 hexadecimal digits expected.\r\n"},
        {"address without @", header("user-email", "tester"), "501 Invalid e-mail address: tester.\r\n"},
        {"address without domain", header("user-email", "tester@"), "501 Invalid e-mail address: tester@.\r\n"},
        {"address with a space", header("user-email", "a b@example.org"), "501 Invalid e-mail address: a b@example.org.\r\n"},
        {"unknown mode", header("submit-mode", "maybe"), "501 Invalid Submit-Mode: maybe, submit or test expected.\r\n"},
        {"unknown charset", header("charset", "KOI8-R"), "501 Unsupported charset: KOI8-R, ISO-8859-1 or UTF-8 expected.\r\n"},
        {"UTF-8 that is not", [](HeaderMap &h, std::string &b) { h["charset"] = "UTF-8"; b = Replace(b, "One", "Caf\xE9"); },
         "501 The record is not valid UTF-8, as its charset says it is.\r\n"},
        {"empty body", [](HeaderMap &, std::string &b) { b.clear(); }, entry + "the request holds no record.\r\n"},
        {"no signature", body("# xmcd\n", ""), entry + "the first line must be the \"# xmcd\" signature.\r\n"},
        {"no offsets heading", body("# Track frame offsets:", "# Offsets:"), entry + "there is no \"# Track frame offsets:\" comment.\r\n"},
        {"offsets out of order", body("#\t20000", "#\t45000"), entry + "track frame offset 3 does not come after offset 2.\r\n"},
        {"no disc length", body("# Disc length: 800 seconds\n", ""), entry + "there is no \"# Disc length: N seconds\" comment.\r\n"},
        {"no DISCID", body("DISCID=1b031e03\n", ""), entry + "there is no DISCID line.\r\n"},
        {"no DTITLE", body("DTITLE=Test Artist / Test Record\n", ""), entry + "there is no DTITLE line.\r\n"},
        {"a track without TTITLE", body("TTITLE1=Two\n", ""), entry + "there is no TTITLE1 line for track 2.\r\n"},
        {"a TTITLE beyond the tracks", body("PLAYORDER=", "TTITLE3=Four\nPLAYORDER="), entry + "TTITLE3 names a track the disc does not have.\r\n"},
        {"a line of 257 characters", body("EXTD=\n", "EXTD=" + std::string(252, 'x') + "\n"), entry + "line 19 is longer than 256 characters.\r\n"},
        {"a blank line", body("DYEAR=2024\n", "DYEAR=2024\n\n"), entry + "line 15 is blank.\r\n"},
        {"ESC", body("One", "O\x1bne"), entry + "line 16 holds a control character.\r\n"},
        {"C1 CSI in Latin-1", body("One", "O\x9bne"), entry + "line 16 holds a control character.\r\n"},
        {"C1 in UTF-8", [](HeaderMap &h, std::string &b) { h["charset"] = "UTF-8"; b = Replace(b, "One", "O\xc2\x85ne"); },
         entry + "line 16 holds a control character.\r\n"},
        {"Discid other than DISCID", header("discid", "1b031e04"), "501 Disc ID 1b031e04 is not the record's DISCID (1b031e03).\r\n"},
        {"DISCID other than the table's", body("#\t20000", "#\t21000"),
         "501 Disc ID 1b031e03 does not match the track frame offsets and disc length, which give 17031e03.\r\n"},
    };
    const auto before = scratch_.Files("rock");
    for (const BadCase &c : cases) {
        HeaderMap headers = Headers();
        std::string text = kRecord;
        c.change(headers, text);
        EXPECT_EQ(HandleSubmission(db_, headers, text), c.reply) << c.name;
        EXPECT_EQ(scratch_.Files("rock"), before) << c.name;
    }
    // The index must have taken none of them either. This also shows that the sample has no match
    // for this disc, so a match in the other tests comes from their own submission.
    EXPECT_TRUE(db_.Query(0x1b031e03, RecordShape()).matches.empty());
}

TEST_F(ServerSubmission, StoresInUtf8AndTheIndexSeesItAtOnce) {
    const std::string latin1 = Replace(kRecord, "Test Record", "Caf\xE9 Ol\xE9");
    EXPECT_EQ(HandleSubmission(db_, Headers(), latin1), "200 OK, submission has been sent.\r\n");
    // Each byte E9 becomes the two bytes C3 A9. Comparing the whole file shows that nothing else
    // changed.
    EXPECT_EQ(scratch_.FileText("rock", kQuery), Replace(kRecord, "Test Record", "Café Olé"));
    const QueryMatches found = db_.Query(0x1b031e03, RecordShape());
    ASSERT_EQ(found.matches.size(), 1u);
    EXPECT_TRUE(found.exact);
    EXPECT_EQ(found.matches[0].dtitle, "Test Artist / Café Olé");
    for (const std::string &name : scratch_.Files("rock")) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(ServerSubmission, AcceptsWhatTheRulesAllow) {
    HeaderMap utf8 = Headers();
    utf8["charset"] = "UTF-8";
    // Not the category of the second submission below: both carry the same ID and revision 0, and
    // both are accepted, so revisions are compared within one category.
    utf8["category"] = "misc";
    // CR LF line ends and a line of exactly 256 characters, five of them two bytes long.
    std::string text = Replace(kRecord, "EXTD=\n", "EXTD=" + std::string(246, 'y') + "Ωmega\n");
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The EXTD line has 5 + 246 + 5 = 256 characters but 257 bytes, as the Ω takes two in UTF-8,
    // so the limit must count characters, and must leave out the CR.
    EXPECT_EQ(HandleSubmission(db_, utf8, crlf), "200 OK, submission has been sent.\r\n");
    // Compared with the text before the CRs were added: lines are stored with a plain LF.
    EXPECT_EQ(scratch_.FileText("misc", kQuery), text);

    HeaderMap noCharset = Headers();
    // The charset may be left out. kRecord is plain ASCII, so this does not show which one is then
    // assumed.
    noCharset.erase("charset");
    noCharset["user-email"] = "someone@localhost";
    EXPECT_EQ(HandleSubmission(db_, noCharset, kRecord), "200 OK, submission has been sent.\r\n");
}

// Test mode gives the same replies as a real submission, so only the files and the index can show
// that nothing was stored.
TEST_F(ServerSubmission, TestModeValidatesAndStoresNothing) {
    HeaderMap headers = Headers();
    headers["submit-mode"] = "test";
    const auto before = scratch_.Files("rock");
    EXPECT_EQ(HandleSubmission(db_, headers, kRecord), "200 OK, submission has been sent.\r\n");
    EXPECT_EQ(HandleSubmission(db_, headers, Replace(kRecord, "TTITLE1=Two\n", "")),
              "500 Invalid database entry: there is no TTITLE1 line for track 2.\r\n");
    EXPECT_EQ(scratch_.Files("rock"), before);
    EXPECT_TRUE(db_.Query(0x1b031e03, RecordShape()).matches.empty());
}

TEST_F(ServerSubmission, ReplacingNeedsAHigherRevision) {
    // The sample's rock/8a09eb0a has revision 2.
    const std::string stored = scratch_.FileText("rock", "8a09eb0a");
    HeaderMap headers = Headers();
    headers["discid"] = "8a09eb0a";
    // The revision stays at 2, so a new title alone must not get the record stored. The newline
    // ties the match to the end of a line.
    const std::string same = Replace(stored, "Harbour Lights\n", "Harbour Lights (Deluxe)\n");
    EXPECT_EQ(HandleSubmission(db_, headers, same), "501 Revision 2 is not above the stored revision 2.\r\n");
    // Test mode also compares the revision with the stored record, not just the text with the
    // rules.
    headers["submit-mode"] = "test";
    EXPECT_EQ(HandleSubmission(db_, headers, same), "501 Revision 2 is not above the stored revision 2.\r\n");
    EXPECT_EQ(scratch_.FileText("rock", "8a09eb0a"), stored);

    headers["submit-mode"] = "submit";
    const std::string newer = Replace(same, "# Revision: 2", "# Revision: 3");
    EXPECT_EQ(HandleSubmission(db_, headers, newer), "200 OK, submission has been sent.\r\n");
    EXPECT_EQ(scratch_.FileText("rock", "8a09eb0a"), newer);
    // The new record takes the old one's place in the index.
    const auto comments = ParseXmcdComments(newer);
    const QueryMatches found = db_.Query(0x8a09eb0a, DiscShape{comments.offsets, *comments.discLength});
    ASSERT_EQ(found.matches.size(), 1u);
    EXPECT_EQ(found.matches[0].dtitle, "The Lantern Engines / Harbour Lights (Deluxe)");
}

// Concurrent submissions of one record, with a reader watching the file: it
// never sees a torn record, nor a revision lower than one it saw before, and
// the highest revision is the one that stays.
TEST_F(ServerSubmission, ConcurrentStoresAreSerializedAndNeverTorn) {
    // Each writer sends every eighth revision in rising order: the first 1, 9 and so on to 57, the
    // last 8, 16 and so on to 64.
    constexpr int kWriters = 8, kRevisions = 64;
    std::string bulk;
    // 300 lines of 206 bytes, about 62 kB, give the reader a chance to catch a write halfway if it
    // were not atomic. Each line has 205 characters, within the limit of 256.
    for (int i = 0; i < 300; ++i) bulk += "EXTD=" + std::string(200, static_cast<char>('a' + i % 26)) + "\n";
    // Depends on the revision alone, so the reader can rebuild the exact text of the revision it
    // finds.
    const auto version = [&](int revision) {
        std::string text = Replace(kRecord, "# Revision: 0", "# Revision: " + std::to_string(revision));
        return Replace(text, "EXTD=\n", bulk);
    };
    // Indexed by revision, with slot 0 unused. Each thread writes only its own slots and the
    // vector does not grow, so no lock is needed.
    std::vector<std::string> replies(kRevisions + 1);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int r = w + 1; r <= kRevisions; r += kWriters) replies[static_cast<std::size_t>(r)] = HandleSubmission(db_, Headers(), version(r));
        });
    int reads = 0, seen = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string text = scratch_.FileText("rock", kQuery);
        if (!text.empty()) {
            ++reads;
            ASSERT_EQ(FindRecordProblem(text), std::nullopt) << "read " << i;
            const int revision = *ParseXmcdComments(text).revision;
            // A record that lost some EXTD lines could still pass the rules, so the text is
            // compared whole.
            EXPECT_EQ(text, version(revision));
            EXPECT_GE(revision, seen) << "read " << i;
            seen = revision;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The replies may be read only after the joins, which make the writers' results visible here.
    for (std::thread &t : writers) t.join();

    for (int r = 1; r <= kRevisions; ++r) {
        const std::string &reply = replies[static_cast<std::size_t>(r)];
        // A higher revision from another writer may have been stored first, so either reply is
        // right, depending on timing.
        EXPECT_TRUE(reply == "200 OK, submission has been sent.\r\n" || reply.starts_with("501 Revision " + std::to_string(r) + " is not above"))
            << reply;
    }
    // No revision is above the last one, so it must be accepted whenever its turn comes.
    EXPECT_EQ(replies[kRevisions], "200 OK, submission has been sent.\r\n");
    EXPECT_EQ(scratch_.FileText("rock", kQuery), version(kRevisions));
    EXPECT_EQ(db_.Query(0x1b031e03, RecordShape()).matches.size(), 1u);
    for (const std::string &name : scratch_.Files("rock")) EXPECT_FALSE(name.starts_with(".")) << name;
    // For the test report only: a run in which the reader saw no record still passes on the final
    // state.
    RecordProperty("reads_during_writes", reads);
}

TEST_F(ServerSubmission, AFailedStoreLeavesNothingBehind) {
    // A folder where the record would go: the rename into place fails.
    std::filesystem::create_directory(scratch_.Path() / "rock" / kQuery);
    // Taken after the folder is made, so the comparison below shows only what the failed store
    // adds.
    const auto before = scratch_.Files("rock");
    EXPECT_EQ(HandleSubmission(db_, Headers(), kRecord), "500 Server error: the entry could not be stored.\r\n");
    EXPECT_EQ(scratch_.Files("rock"), before);
    // The index may not list a record that never reached its file.
    EXPECT_TRUE(db_.Query(0x1b031e03, RecordShape()).matches.empty());
}

TEST(ServerSubmissionEmail, PlausibleAddresses) {
    for (const char *good : {"tester@example.org", "first.last+cddb@mail.example.co.uk", "someone@localhost"})
        EXPECT_TRUE(PlausibleEmail(good)) << good;
    // These cover an empty part on either side of the @, a second @, white space, a leading or
    // doubled dot, and a domain that starts with a hyphen.
    for (const char *bad : {"", "tester", "@example.org", "tester@", "a@b@c", "tester@exa mple.org", ".tester@example.org",
                            "tester@example..org", "tester@-example.org", "tes\nter@example.org"})
        EXPECT_FALSE(PlausibleEmail(bad)) << bad;
}

} // namespace
} // namespace cddb::server
