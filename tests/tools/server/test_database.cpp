// The database folder and its index: numbers beyond a disc refused, links
// never followed, abandoned temporary files removed, and the index following
// the folder across changes and restarts.
#include "commands.h"
#include "harness.h"
#include "records.h"
#include "submission.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace cddb::server {
namespace {

namespace fs = std::filesystem;

// Both settings are zeroed so that the tests decide when the folder is looked at: they call Sync
// themselves and can then count exactly what one pass found. The background test starts from these
// options too and puts a real interval back.
DatabaseOptions Quiet() {
    DatabaseOptions o;
    o.checkInterval = std::chrono::milliseconds(0);
    o.persistFrom = 0;
    return o;
}

// The headers a client sends with a record. The discid goes in as the same text that names the
// record's file, so a test can compare the header, the file name and the id in the record
// directly.
HeaderMap SubmitHeaders(const std::string &category, uint32_t discid) {
    return {{"category", category},
            {"discid", DiscIdText(discid)},
            {"user-email", "tester@example.org"},
            {"submit-mode", "submit"},
            {"charset", "UTF-8"}};
}

TEST(ServerBounds, NumbersBeyondADiscAreRefusedNotOverflowed) {
    test::ScratchDb scratch(test::ScratchDb::kEmpty);
    Database db(scratch.Path(), nullptr, Quiet());
    const CgiFields base{std::nullopt, "tester example.org test 1.0", "6"};
    // 99:59:74 is the last frame allowed: (99 * 60 + 59) * 75 + 74 = 449999. The third case puts
    // the track exactly there and fails on its length alone, since 6000 seconds is one more than
    // the 5999 that 99:59 makes. The fourth is the longest length accepted. Its id follows by
    // hand: the track starts at 150 / 75 = 2 seconds, giving 02; 5999 - 2 = 5997 is 176d in hex;
    // one track gives 01. A query with such numbers is not a syntax error; it just matches
    // nothing.
    struct Case {
        const char *cmd;
        const char *reply;
    };
    for (const Case &c : std::vector<Case>{
             {"discid 1 999999999 999999999", "500 Command syntax error.\r\n"},
             {"discid 1 150 100000000", "500 Command syntax error.\r\n"},
             {"discid 1 449999 6000", "500 Command syntax error.\r\n"},
             {"discid 1 150 5999", "200 Disc ID is 02176d01\r\n"},
             {"cddb query 01000001 1 999999999 999999999", "202 No match for disc ID 01000001.\r\n"},
         }) {
        CgiFields f = base;
        f.cmd = c.cmd;
        EXPECT_EQ(RunCgiCommand(db, f).body, c.reply) << c.cmd;
    }

    // Tracks of 200 seconds take 200 * 75 = 15000 frames, so the third starts at 150 + 2 * 15000 =
    // 30150. That is the offset line replaced further down, and the reason the reply speaks of
    // offset 3.
    const test::MadeRecord r = test::MakeRecord(3, 200, 0, "A / B");
    const auto replace = [&](const std::string &from, const std::string &to) {
        std::string t = r.text;
        // If the text to be replaced is missing, find gives npos and replace throws
        // std::out_of_range. A change in the made record's layout therefore stops the test instead
        // of submitting an unaltered record.
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::string entry = "500 Invalid database entry: ";
    EXPECT_EQ(HandleSubmission(db, SubmitHeaders("rock", r.discid),
                               replace("Disc length: " + std::to_string(r.lengthSeconds), "Disc length: 100000000")),
              entry + "the disc length lies beyond 99:59:74.\r\n");
    EXPECT_EQ(HandleSubmission(db, SubmitHeaders("rock", r.discid), replace("#\t30150\n", "#\t99999999\n")),
              entry + "track frame offset 3 lies beyond 99:59:74.\r\n");
    // Both refusals must come before anything is written: not even an empty file may be left in
    // the category.
    EXPECT_TRUE(scratch.Files("rock").empty());
}

// Links are set at three levels: files inside a real category folder, a whole category folder, and
// a side file next to them. Reading, querying, counting and storing are then each tried against
// them. The links must exist before the Database is opened, because the warning about the linked
// folder is collected during construction.
TEST(ServerLinks, NeitherALinkedFolderNorALinkedRecordIsFollowed) {
    test::ScratchDb scratch(test::ScratchDb::kEmpty);
    test::ScratchDb outside(test::ScratchDb::kEmpty);
    const test::MadeRecord inside = test::MakeRecord(4, 180, 0, "Outside / Linked");
    test::WriteText(outside.Path() / "secret", inside.text);
    fs::create_directory(scratch.Path() / "jazz");
    fs::create_symlink(outside.Path() / "secret", scratch.Path() / "jazz" / DiscIdText(inside.discid));
    fs::create_symlink("/etc/passwd", scratch.Path() / "jazz" / "00000001");
    fs::create_symlink(outside.Path(), scratch.Path() / "rock");
    fs::create_symlink(outside.Path() / "secret", scratch.Path() / "motd");

    std::vector<std::string> warnings;
    Database db(scratch.Path(), &warnings, Quiet());
    EXPECT_FALSE(db.Read("jazz", inside.discid));
    EXPECT_FALSE(db.Read("jazz", 1));
    EXPECT_FALSE(db.ReadSideFile("motd"));
    // The record behind the link is a valid one with a matching id and shape, so an empty answer
    // shows that it was kept out of the index and did not fail for some other reason.
    EXPECT_TRUE(db.Query(inside.discid, DiscShape{inside.offsets, inside.lengthSeconds}).matches.empty());
    EXPECT_EQ(db.Counts()[static_cast<std::size_t>(CategoryIndex("jazz"))], 0u);
    // The linked folder is skipped with a warning and does not stop the database from opening,
    // which the calls before this one already rely on.
    EXPECT_NE(std::find_if(warnings.begin(), warnings.end(),
                           [](const std::string &w) { return w.find("rock: a symbolic link") != std::string::npos; }),
              warnings.end());

    // A submission to the linked category is refused and writes nothing there.
    const test::MadeRecord r = test::MakeRecord(3, 200, 0, "A / B");
    EXPECT_EQ(HandleSubmission(db, SubmitHeaders("rock", r.discid), r.text),
              "500 Server error: the entry could not be stored.\r\n");
    // The outside folder still holds just the one file put there at the start, so neither a record
    // nor a temporary file went through the linked category.
    EXPECT_EQ(outside.Files(""), std::vector<std::string>{"secret"});
    // A record stored over a link replaces the link, not its target.
    EXPECT_EQ(HandleSubmission(db, SubmitHeaders("jazz", inside.discid), inside.text),
              "200 OK, submission has been sent.\r\n");
    EXPECT_FALSE(fs::is_symlink(scratch.Path() / "jazz" / DiscIdText(inside.discid)));
    EXPECT_EQ(outside.FileText("", "secret"), inside.text);
}

// The names cover both orders in which a process number and a discid can stand, and three owners:
// a process that cannot exist, this process and its parent. The parent serves as a process that
// surely runs but is not the one opening the database.
TEST(ServerTemporaries, AbandonedOnesAreRemovedAtStart) {
    test::ScratchDb scratch;
    const std::string live = std::to_string(::getppid());
    // 4194305 lies above the highest process number Linux can hand out, so no running process can
    // own those files. The file with this process's own number must go as well, although the
    // process is running: a Database only now being opened cannot have a write under way.
    const std::vector<std::string> names = {".tmp.4194305.1b031e03.0", ".tmp.1b031e03.4194305.7",
                                            ".tmp." + std::to_string(::getpid()) + ".1b031e03.1",
                                            ".tmp." + live + ".1b031e03.2"};
    for (const std::string &n : names) test::WriteText(scratch.Path() / "rock" / n, "# xmcd\n");
    test::WriteText(scratch.Path() / ".cddb-index.tmp.4194305.0", "partial");
    Database db(scratch.Path(), nullptr, Quiet());
    std::vector<std::string> left;
    for (const std::string &n : scratch.Files("rock"))
        if (n.starts_with(".")) left.push_back(n);
    // Only the file of a process still running stays.
    EXPECT_EQ(left, std::vector<std::string>{".tmp." + live + ".1b031e03.2"});
    EXPECT_FALSE(fs::exists(scratch.Path() / ".cddb-index.tmp.4194305.0"));
    EXPECT_TRUE(fs::exists(scratch.Path() / ".cddb-index"));
}

// Each test gets its own copy of the sample, 24 records in all, without an index file. The first
// Database opened on it must therefore build the index from the record files.
class ServerIndex : public ::testing::Test {
protected:
    // Adds up the counts of the single categories. Comparing this sum before and after a pass
    // shows whether records were gained or lost anywhere, not just in the category touched.
    std::size_t Total(const Database &db) {
        std::size_t n = 0;
        for (std::size_t c : db.Counts()) n += c;
        return n;
    }
    // Strict on purpose: the match must be exact, the only one, and carry the given title. A stale
    // entry left beside a new one, or an old title still in the index, makes this false.
    static bool Finds(const Database &db, const test::MadeRecord &r, const std::string &dtitle) {
        const QueryMatches m = db.Query(r.discid, DiscShape{r.offsets, r.lengthSeconds});
        return m.exact && m.matches.size() == 1 && m.matches[0].dtitle == dtitle;
    }
    // The sample's copy may bring the source folder's index along.
    void SetUp() override { fs::remove(scratch_.Path() / ".cddb-index"); }
    test::ScratchDb scratch_;
};

TEST_F(ServerIndex, FollowsFilesAddedChangedAndRemoved) {
    Database db(scratch_.Path(), nullptr, Quiet());
    const std::size_t before = Total(db);
    ASSERT_EQ(before, 24u);
    const test::MadeRecord added = test::MakeRecord(5, 240, 0, "Added / Record");
    const fs::path path = scratch_.Path() / "blues" / DiscIdText(added.discid);
    test::WriteText(path, added.text);
    // A new file changes its folder, so the light pass, with false, is enough to find it. The
    // in-place rewrite below needs the full pass, with true, which looks at the files too.
    SyncReport r = db.Sync(false);
    EXPECT_EQ(r.added, 1u);
    EXPECT_TRUE(Finds(db, added, "Added / Record"));
    EXPECT_EQ(Total(db), before + 1);

    // Rewritten in place: the folder does not change, the file's size does.
    std::string changed = added.text;
    // The 14 characters of the old title give way to 17, so the file grows by three bytes. The
    // offsets stay as they were, and with them the id and the shape that Finds asks for.
    changed.replace(changed.find("Added / Record"), 14, "Changed / Record!");
    test::WriteText(path, changed);
    EXPECT_EQ(db.Sync(true).changed, 1u);
    EXPECT_TRUE(Finds(db, added, "Changed / Record!"));
    EXPECT_NE(db.Read("blues", added.discid)->find("Changed / Record!"), std::string::npos);

    // Replaced by rename, as submissions and copying tools write.
    test::WriteText(scratch_.Path() / "blues" / ".new", added.text);
    // The rename changes the folder's entries, so the light pass sees this change although the
    // path is the same as before. It must count as changed, not as one removed and one added.
    fs::rename(scratch_.Path() / "blues" / ".new", path);
    EXPECT_EQ(db.Sync(false).changed, 1u);
    EXPECT_TRUE(Finds(db, added, "Added / Record"));

    fs::remove(path);
    fs::remove(scratch_.Path() / "rock" / "8a09eb0a");
    r = db.Sync(false);
    EXPECT_EQ(r.removed, 2u);
    // One of the two removed files was the test's own and the other belonged to the sample: 24 + 1
    // - 2 = 23, one fewer than at the start.
    EXPECT_EQ(Total(db), before - 1);
    EXPECT_FALSE(db.Read("blues", added.discid));
    EXPECT_TRUE(db.Query(added.discid, DiscShape{added.offsets, added.lengthSeconds}).matches.empty());
}

// Each block closes its Database before the next one opens the same folder, so every opening acts
// as a restart. The order matters: the first builds the index, the second finds it complete, the
// third finds it out of date, and the last two find it damaged.
TEST_F(ServerIndex, PersistsAndIsBroughtUpToDateOrRebuiltAtStart) {
    const test::MadeRecord added = test::MakeRecord(6, 200, 0, "Added / Offline");
    {
        std::vector<std::string> warnings;
        Database db(scratch_.Path(), &warnings, Quiet());
        EXPECT_EQ(db.IndexedCount(), 24u);
        // Stops the test here when there is no warning, since the next line reads the first
        // element.
        ASSERT_FALSE(warnings.empty());
        EXPECT_NE(warnings[0].find("missing: building it"), std::string::npos);
    }
    {
        std::vector<std::string> warnings;
        Database db(scratch_.Path(), &warnings, Quiet());
        // The message after the check is only evaluated when the check fails, and then the vector
        // has a first element.
        EXPECT_TRUE(warnings.empty()) << warnings[0];
        EXPECT_EQ(db.IndexedCount(), 24u);
    }
    // Changed while no server ran: seen at the next start.
    test::WriteText(scratch_.Path() / "newage" / DiscIdText(added.discid), added.text);
    fs::remove(scratch_.Path() / "rock" / "8a09eb0a");
    {
        Database db(scratch_.Path(), nullptr, Quiet());
        EXPECT_TRUE(Finds(db, added, "Added / Offline"));
        // One record was added and one removed while no Database was open, so the total is 24
        // again. The total alone would hide a missed change, hence the checks on both records
        // around it.
        EXPECT_EQ(Total(db), 24u);
        EXPECT_FALSE(db.Read("rock", 0x8a09eb0a));
    }
    // A damaged index file is rebuilt, never trusted.
    for (const std::string &junk : {std::string("garbage"), std::string(4096, '\xff')}) {
        test::WriteText(scratch_.Path() / ".cddb-index", junk);
        std::vector<std::string> warnings;
        Database db(scratch_.Path(), &warnings, Quiet());
        ASSERT_FALSE(warnings.empty());
        EXPECT_NE(warnings[0].find("building it"), std::string::npos) << warnings[0];
        EXPECT_TRUE(Finds(db, added, "Added / Offline"));
        EXPECT_EQ(Total(db), 24u);
    }
}

// The files are written behind the Database's back, while one record arrives through a submission
// before the pass runs. The new index must take in both kinds, leave nothing pending and still
// find the submitted record.
TEST_F(ServerIndex, ManyChangesAreWrittenIntoANewIndexAndStoresKeepTheirPlace) {
    Database db(scratch_.Path(), nullptr, Quiet());
    std::vector<test::MadeRecord> made;
    for (int i = 0; i < 1500; ++i) {
        // Track count and length together differ for each i: i % 20 gives 3 to 22 tracks and i /
        // 20 gives 150 to 224 seconds. For i = 777 that is 20 tracks of 188 seconds.
        made.push_back(test::MakeRecord(3 + i % 20, 150 + i / 20, i % 7, "Bulk / " + std::to_string(i)));
        test::WriteText(scratch_.Path() / "data" / DiscIdText(made.back().discid), made.back().text);
    }
    const test::MadeRecord stored = test::MakeRecord(12, 300, 0, "Stored / Meanwhile");
    EXPECT_EQ(HandleSubmission(db, SubmitHeaders("misc", stored.discid), stored.text),
              "200 OK, submission has been sent.\r\n");
    const SyncReport r = db.Sync(false);
    EXPECT_TRUE(r.rewritten);
    EXPECT_EQ(db.PendingCount(), 0u);
    // The sample and the submission count in full. The bulk part is only bounded from below, which
    // leaves room for made records that share an id and so a file name.
    EXPECT_GE(db.IndexedCount(), 24u + 1u + 1000u);
    EXPECT_TRUE(Finds(db, stored, "Stored / Meanwhile"));
    std::size_t found = 0;
    // Any match will do here, exact or not. The comparison yields 0 or 1, so the sum is the number
    // of records that can be found.
    for (const auto &m : made) found += !db.Query(m.discid, DiscShape{m.offsets, m.lengthSeconds}).matches.empty();
    EXPECT_EQ(found, made.size());
    // Inexact: a table a few frames off finds its record through the window.
    test::MadeRecord near = made[777];
    // The first track stays put and the others move by 40 frames, a little over half a second. The
    // id in the query is unrelated to the record's, so the match can only come from comparing the
    // shape.
    for (std::size_t i = 1; i < near.offsets.size(); ++i) near.offsets[i] += 40;
    const QueryMatches m = db.Query(0x12345678, DiscShape{near.offsets, near.lengthSeconds});
    EXPECT_FALSE(m.exact);
    EXPECT_NE(std::find_if(m.matches.begin(), m.matches.end(), [&](const Match &x) { return x.discid == near.discid; }),
              m.matches.end());
}

TEST_F(ServerIndex, ABackgroundCheckSeesNewFilesAndRescanIsAsked) {
    DatabaseOptions o = Quiet();
    o.checkInterval = std::chrono::milliseconds(20);
    Database db(scratch_.Path(), nullptr, o);
    const test::MadeRecord added = test::MakeRecord(7, 190, 0, "Seen / Later");
    test::WriteText(scratch_.Path() / "country" / DiscIdText(added.discid), added.text);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls because the moment of the background pass is not known. The loop ends on success or
    // after ten seconds, and only the check after it decides which of the two it was.
    while (!Finds(db, added, "Seen / Later") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Finds(db, added, "Seen / Later"));
    db.Rescan(); // returns at once; the destructor joins the thread
}

} // namespace
} // namespace cddb::server

namespace cddb::server {
namespace {

// A record rewritten in place leaves its folder as it was: only the full
// pass that SIGHUP asks for sees it.
TEST(ServerProgramRescan, SighupPicksUpARecordChangedInPlace) {
    test::ScratchDb scratch;
    std::filesystem::remove(scratch.Path() / ".cddb-index");
    test::ServerProcess server(scratch.Path());
    ASSERT_GT(server.Port(), 0);
    // The id can be checked against the numbers: the first track starts at 150 / 75 = 2 seconds,
    // 2541 - 2 = 2539 is 09eb in hex, and ten tracks give 0a.
    const std::string query = "cddb+query+8a09eb0a+10+150+18597+33502+56972+71064+91826+108566+131172+145795+165174+2541";
    ASSERT_EQ(test::CgiGet(server.Port(), query, 6).body, "200 rock 8a09eb0a The Lantern Engines / Harbour Lights\r\n");
    std::string text = scratch.FileText("rock", "8a09eb0a");
    text.replace(text.find("Harbour Lights"), 14, "Harbour Lights, Remastered");
    {
        // Truncating and writing the same file keeps its directory entry, unlike a rename. The
        // block closes the stream, so the whole text is in the file before the signal is sent.
        std::ofstream out(scratch.Path() / "rock" / "8a09eb0a", std::ios::binary | std::ios::trunc);
        out << text;
    }
    EXPECT_EQ(server.SignalAndWait(SIGHUP, std::chrono::milliseconds(0)), -1); // still running
    std::string body;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The signal is handled while the server goes on answering, so the old title may still come
    // back for a while. The last body is kept for the check below.
    while ((body = test::CgiGet(server.Port(), query, 6).body).find("Remastered") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(body, "200 rock 8a09eb0a The Lantern Engines / Harbour Lights, Remastered\r\n");
}

} // namespace
} // namespace cddb::server
