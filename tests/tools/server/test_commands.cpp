// The cddb.cgi commands against the sample database, without HTTP.
#include "commands.h"
#include "harness.h"

#include <gtest/gtest.h>

namespace cddb::server {
namespace {

// The README's disc and the table that inexactly matches two records.
constexpr const char *kLanternQuery =
    "cddb query 8a09eb0a 10 150 18597 33502 56972 71064 91826 108566 131172 145795 165174 2541";
// The id stands for 8 tracks and 0x0705 = 1797 seconds, the length 1799 less 2. Against the folk
// record's own table, queried further down, the second offset is 20 frames off (16239 and 16219)
// and the last 155 (116752 and 116597): near enough to be listed, but not exact.
constexpr const char *kOrchardQuery = "cddb query 50070508 8 150 16239 30295 48830 63765 81140 101335 116752 1799";

// Runs commands by direct calls. One database on the sample folder is opened for the whole suite
// and shared by its tests, so a test here must not change it.
class ServerCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db_ = new Database(test::SampleDb()); }
    static void TearDownTestSuite() { delete db_; }

    // Each field is optional, because a missing one is a case of its own, and the level is text so
    // that bad ones can be passed. The defaults are a valid hello and level 6, which lets a test
    // vary one field at a time.
    static CgiReply Run(std::optional<std::string> cmd, std::optional<std::string> proto = "6",
                        std::optional<std::string> hello = "tester example.org test-client 1.0") {
        return RunCgiCommand(*db_, CgiFields{std::move(cmd), std::move(hello), std::move(proto)});
    }
    static std::string Body(const std::string &cmd, int proto = 6) { return Run(cmd, std::to_string(proto)).body; }
    static Database *db_;
};
// A static member that is not inline needs this definition outside the class. It stays null until
// SetUpTestSuite runs.
Database *ServerCommands::db_ = nullptr;

std::string FirstLine(const std::string &body) { return body.substr(0, body.find("\r\n")); }

TEST_F(ServerCommands, QueryRepliesOfEveryKind) {
    EXPECT_EQ(Body(kLanternQuery), "200 rock 8a09eb0a The Lantern Engines / Harbour Lights\r\n");
    // One disc filed in two categories.
    const std::string twin = "cddb query 6d080909 9 150 15268 32759 46820 66623 83104 101542 116397 137135 2059";
    // From level 4 several exact matches come as a list. At level 3 the same query gets only the
    // first of them, misc, as a plain 200 reply.
    EXPECT_EQ(Body(twin, 4), "210 Found exact matches, list follows (until terminating `.')\r\n"
                             "misc 6d080909 Marrow St. / Paper Crowns\r\n"
                             "rock 6d080909 Marrow Street / Paper Crowns\r\n.\r\n");
    EXPECT_EQ(Body(twin, 3), "200 misc 6d080909 Marrow St. / Paper Crowns\r\n");
    // Neither record has the queried id, so both are offered under 211, each with its own id for a
    // later read.
    EXPECT_EQ(Body(kOrchardQuery), "211 Found inexact matches, list follows (until terminating `.')\r\n"
                                   "folk 5b070308 Hollow Pines / The Orchard Sessions\r\n"
                                   "misc 58070808 Hollow Pines / The Orchard Sessions (Remastered)\r\n.\r\n");
    // The right id but a table far from the record's is no match at all.
    EXPECT_EQ(Body("cddb query 8a09eb0a 10 150 1000 2000 3000 4000 5000 6000 7000 8000 9000 2541"),
              "202 No match for disc ID 8a09eb0a.\r\n");
}

TEST_F(ServerCommands, ExactMatchWinsOverInexactOnes) {
    // The original of the remastered pair, queried with its own id and table.
    EXPECT_EQ(Body("cddb query 5b070308 8 150 16219 30245 48755 63680 81025 101195 116597 1797"),
              "200 folk 5b070308 Hollow Pines / The Orchard Sessions\r\n");
}

// The charset changes between levels 5 and 6: UTF-8 at 6, Latin-1 at 5. The reply's utf8 flag has
// to agree with the bytes in its body, so both are checked.
TEST_F(ServerCommands, ReadSendsTheRecordInTheCharsetOfTheLevel) {
    const std::string utf8 = Body("cddb read jazz 6207ab07", 6);
    EXPECT_EQ(FirstLine(utf8), "210 jazz 6207ab07 CD database entry follows (until terminating `.')");
    EXPECT_NE(utf8.find("\r\nDTITLE=Søren Ågård Trio / Nattmusik fra Østerbro\r\n"), std::string::npos);
    EXPECT_TRUE(utf8.ends_with("\r\nPLAYORDER=\r\n.\r\n"));
    EXPECT_TRUE(Run("cddb read jazz 6207ab07").utf8);

    const CgiReply latin1 = Run("cddb read jazz 6207ab07", "5");
    EXPECT_FALSE(latin1.utf8);
    EXPECT_NE(latin1.body.find("DTITLE=S\xF8ren \xC5g\xE5rd Trio / Nattmusik fra \xD8sterbro\r\n"), std::string::npos);
    // What Latin-1 cannot hold becomes "?".
    EXPECT_NE(Body("cddb read rock 51079307", 5).find("TTITLE1=? Neon Psalm ?\r\n"), std::string::npos);
}

TEST_F(ServerCommands, ReadLeavesYearAndGenreToLevelFive) {
    EXPECT_NE(Body("cddb read rock 8a09eb0a", 5).find("\r\nDYEAR=1997\r\nDGENRE=Rock\r\n"), std::string::npos);
    const std::string older = Body("cddb read rock 8a09eb0a", 4);
    EXPECT_EQ(older.find("DYEAR="), std::string::npos);
    EXPECT_EQ(older.find("DGENRE="), std::string::npos);
    // Only the two fields are left out: the titles are still sent.
    EXPECT_NE(older.find("TTITLE9=Homeward\r\n"), std::string::npos);
}

TEST_F(ServerCommands, CommandsAndTheirReplies) {
    struct Case {
        std::string cmd;
        int proto;
        std::string firstLine;
    };
    // Errors differ by kind. An unknown category is 501, a well-formed id without a record 401,
    // and a malformed command 500, as with the query that announces 10 offsets but gives one.
    // Commands, categories and ids are taken in either case and answered in lower case. A level is
    // 201 when changed, 502 when already set and 501 when out of range.
    const std::vector<Case> cases = {
        {"cddb read rock 12345678", 6, "401 rock 12345678 No such CD entry in database."},
        {"cddb read pop 8a09eb0a", 6, "501 Invalid category: pop."},
        {"CDDB READ Rock 8A09EB0A", 6, "210 rock 8a09eb0a CD database entry follows (until terminating `.')"},
        {"cddb read rock", 6, "500 Command syntax error."},
        {"cddb read rock xyz", 6, "500 Command syntax error."},
        {"cddb query 8a09eb0a 10 150 2541", 6, "500 Command syntax error."},
        {"cddb query 8a09eb0a 2 150 x 2541", 6, "500 Command syntax error."},
        {"cddb query zz 1 150 100", 6, "500 Command syntax error."},
        {"cddb lscat", 6, "210 OK, category list follows (until terminating `.')"},
        {"cddb frobnicate", 6, "500 Unrecognized command."},
        {"frobnicate", 6, "500 Unrecognized command."},
        {"help", 6, "210 OK, help information follows (until terminating `.')"},
        {"help cddb query", 6, "210 OK, help information follows (until terminating `.')"},
        {"help nothing", 6, "401 No help information available for nothing."},
        {"ver", 6, "200 cddb-server v" CDDB_SERVER_VERSION_FOR_TESTS " Copyright (c) the cddb project."},
        {"ver now", 6, "500 Command syntax error."},
        {"whom", 6, "401 No user information available."},
        {"stat", 6, "210 OK, status information follows (until terminating `.')"},
        {"sites", 3, "210 OK, site information follows (until terminating `.')"},
        {"proto", 4, "200 CDDB protocol level: current 4, supported 6"},
        {"proto 3", 4, "201 OK, CDDB protocol level now: 3"},
        {"proto 4", 4, "502 Protocol level already 4."},
        {"proto 7", 4, "501 Illegal CDDB protocol level."},
        {"quit", 4, "230 localhost Closing connection.  Goodbye."},
        {"discid 10 150 18597 33502 56972 71064 91826 108566 131172 145795 165174 2541", 6, "200 Disc ID is 8a09eb0a"},
    };
    // Each case is a call of its own with its own level, so "proto 3" has no effect on the cases
    // after it.
    for (const Case &c : cases) EXPECT_EQ(FirstLine(Body(c.cmd, c.proto)), c.firstLine) << c.cmd;
}

TEST_F(ServerCommands, ListsEndWithTheTerminatingLine) {
    // The categories come in alphabetical order.
    EXPECT_EQ(Body("cddb lscat"), "210 OK, category list follows (until terminating `.')\r\nblues\r\nclassical\r\n"
                                  "country\r\ndata\r\nfolk\r\njazz\r\nmisc\r\nnewage\r\nreggae\r\nrock\r\nsoundtrack\r\n.\r\n");
    const std::string stat = Body("stat", 5);
    EXPECT_NE(stat.find("\r\n    current proto: 5\r\n"), std::string::npos);
    // The counts are those of the sample database: adding or removing a record there means
    // changing them here.
    EXPECT_NE(stat.find("\r\nDatabase entries: 24\r\n"), std::string::npos);
    EXPECT_NE(stat.find("\r\n    folk: 3\r\n"), std::string::npos);
    EXPECT_TRUE(stat.ends_with("    soundtrack: 2\r\n.\r\n"));
    const std::string motd = Body("motd");
    EXPECT_TRUE(motd.starts_with("210 Last modified: ")) << motd;
    EXPECT_NE(motd.find(" MOTD follows (until terminating `.')\r\nWelcome to the cddb sample database.\r\n"), std::string::npos);
    EXPECT_TRUE(motd.ends_with("\r\n.\r\n"));
}

TEST_F(ServerCommands, SitesInTheFormOfTheLevel) {
    EXPECT_EQ(Body("sites", 3), "210 OK, site information follows (until terminating `.')\r\n"
                                "localhost http 8080 /~cddb/cddb.cgi N000.00 W000.00 This machine, the sample database\r\n"
                                "localhost cddbp 8880 - N000.00 W000.00 This machine, the sample database (cddbp)\r\n.\r\n");
    // Before level 3 a site line has no protocol or address, and only cddbp sites are listed.
    EXPECT_EQ(Body("sites", 2), "210 OK, site information follows (until terminating `.')\r\n"
                                "localhost 8880 N000.00 W000.00 This machine, the sample database (cddbp)\r\n.\r\n");
}

TEST_F(ServerCommands, HelloAndLevelAreCheckedFirst) {
    const std::string badHello = "500 Missing or malformed hello: user, host, client and version expected.\r\n";
    // The command and level are good in these three calls, so the hello alone decides. It may be
    // neither missing, nor three words, nor five.
    EXPECT_EQ(Run("ver", "6", std::nullopt).body, badHello);
    EXPECT_EQ(Run("ver", "6", "tester example.org client").body, badHello);
    EXPECT_EQ(Run("ver", "6", "tester example.org client 1.0 extra").body, badHello);
    // An empty level is an error, unlike a missing one, which counts as 1.
    for (const char *level : {"0", "7", "x", ""})
        EXPECT_TRUE(Run("ver", level).body.starts_with("501 Illegal CDDB protocol level")) << level;
    EXPECT_EQ(Run(std::nullopt).body, "500 Command syntax error: no command given.\r\n");
    // Blanks alone count as no command.
    EXPECT_EQ(Run("   ").body, "500 Command syntax error: no command given.\r\n");
    // Without a proto field the level is 1.
    EXPECT_EQ(FirstLine(Run("proto", std::nullopt).body), "200 CDDB protocol level: current 1, supported 6");
}

TEST(ServerCommandsWithoutSideFiles, MotdAndSitesSayThereAreNone) {
    // An empty folder has neither a message of the day nor a site list. That is a 401 reply for
    // each, and a query simply finds no match.
    test::ScratchDb empty(test::ScratchDb::kEmpty);
    Database db(empty.Path());
    const auto run = [&](const char *cmd) {
        return RunCgiCommand(db, CgiFields{cmd, "tester example.org test-client 1.0", "6"}).body;
    };
    EXPECT_EQ(run("motd"), "401 No message of the day available.\r\n");
    EXPECT_EQ(run("sites"), "401 No site information available.\r\n");
    EXPECT_EQ(run("cddb query 8a09eb0a 10 150 18597 33502 56972 71064 91826 108566 131172 145795 165174 2541"),
              "202 No match for disc ID 8a09eb0a.\r\n");
}

} // namespace
} // namespace cddb::server

namespace cddb::server {
namespace {

// An event loop answers only what needs no disk: the others say so and
// are answered the same on a pool thread, where the disk may be read.
TEST(ServerCommandsFromMemory, WhatWouldWaitForTheDiskSaysSoAndIsAnsweredTheSameLater) {
    DatabaseOptions options;
    options.checkInterval = std::chrono::milliseconds(0); // the residency is looked at in the constructor
    Database db(test::SampleDb(), nullptr, options);
    // The checks below hold only if the index is in memory. Otherwise a query might have to wait
    // for the disk too, so the test stops here.
    ASSERT_TRUE(db.IndexInMemory());
    // Runs one line as an event loop would (fromMemory) or as a pool thread would. Only the loop's
    // run sets wouldWait, which tells RunCommand to raise the flag instead of reading the disk.
    // The level starts at 6 in each run, so no run affects the next.
    const auto run = [&](const std::string &line, bool fromMemory, bool *waited) {
        int level = 6;
        ServerStatus status;
        bool wait = false;
        if (fromMemory) status.wouldWait = &wait;
        const std::string reply = RunCommand(db, Words(line), level, status);
        *waited = wait;
        return reply;
    };
    bool waited = false;
    // Not read yet: only the disk has it.
    const std::string read = "cddb read rock 8a09eb0a";
    // Giving up shows in two ways: the reply is empty and the flag is raised. The caller then has
    // to run the command again where waiting is allowed.
    EXPECT_EQ(run(read, true, &waited), "");
    EXPECT_TRUE(waited);
    // This read also puts the record in the cache, so it has to come after the check above and
    // before the loop below.
    const std::string fromDisk = run(read, false, &waited);
    EXPECT_TRUE(fromDisk.starts_with("210 rock 8a09eb0a")) << fromDisk;
    // Now in the cache; the index is in memory.
    for (const std::string &line : {read, std::string(kLanternQuery), std::string("stat"), std::string("motd"),
                                   std::string("cddb read rock 00000000"), std::string("cddb read nope 8a09eb0a")}) {
        // The memory run goes first, so the disk run that follows for the same line can't have
        // filled the cache for it.
        const std::string loop = run(line, true, &waited);
        if (line == read) {
            EXPECT_EQ(loop, fromDisk);
        }
        // Here memory can't settle the answer, so there is no reply to compare. The unknown
        // category "nope" is different: it is refused without a look at the disk.
        if (line == "cddb read rock 00000000") {
            EXPECT_TRUE(waited) << "a record the cache lacks may still be on the disk";
            continue;
        }
        EXPECT_FALSE(waited) << line;
        // Both ways must give the same text, so a client can't tell which thread answered.
        EXPECT_EQ(loop, run(line, false, &waited)) << line;
    }
}

} // namespace
} // namespace cddb::server
