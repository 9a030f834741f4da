// The cddb program against the project's own server started with --local and
// the sample database: each command in text and JSON, and the server's
// refusals as failures.
#include "program.h"

#include "base/log_text.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace cddb::cli::test {
namespace {

#ifndef CDDB_TEST_SERVER_BIN
// Without a server binary to run, the suite still reports one test, as skipped, so its absence
// shows in the results instead of passing unnoticed. The #else branch holds all the other tests.
TEST(CliLocal, NeedsTheServer) { GTEST_SKIP() << "cddb-server is not part of this build"; }
#else

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// rock/8a09eb0a, the one record of its disc id.
const std::string kHarbour = "1 10 190575 150 18597 33502 56972 71064 91826 108566 131172 145795 165174";
// 6d080909 is filed under misc and under rock.
const std::string kMarrow = "1 9 154425 150 15268 32759 46820 66623 83104 101542 116397 137135";

// Runs one command with the options that start the local server on the given database. The
// arguments are taken by value, so the options inserted here stay out of the caller's vector; the
// tests that loop over cases rely on that. Tests that write pass a copy of the database as the
// second argument.
Ran Local(std::vector<std::string> args, const std::string &db = CDDB_TEST_SAMPLE_DB) {
    // Inserted at the front because these are options of the program and have to come before the
    // command and its own options.
    args.insert(args.begin(), {"--local", "--db", db, "--timeout", "20"});
    // The 30s here is longer than the program's --timeout of 20, so a request that hangs ends in
    // the program's own error first, with its text in err.
    return RunCddb(args, {{"CDDB_SERVER_BIN", CDDB_TEST_SERVER_BIN}}, 30s);
}

TEST(CliLocal, LookupReadsTheExactMatch) {
    Ran text = Local({"lookup", kHarbour});
    ASSERT_EQ(text.status, 0) << text.err;
    // rfind with position 0 can only match at the very start, so this is a prefix test. The id
    // follows from the TOC: 190575 / 75 = 2541 seconds, less the 2 seconds before track 1, is 2539
    // = 0x09eb, followed by 0x0a for ten tracks.
    EXPECT_EQ(text.out.rfind("The Lantern Engines / Harbour Lights\nDisc id:  8a09eb0a (rock)\nYear:     1997\n", 0), 0u)
        << text.out;
    EXPECT_NE(text.out.find("\n 10. Homeward\n"), std::string::npos) << text.out;
    // The log, streamed: both requests with their progress.
    namespace lt = cddb::logtext;
    // The three messages are joined before the search, so they have to follow each other directly
    // in the log, with nothing in between.
    EXPECT_NE(text.err.find(Lf(lt::kTitleQuery) + Lf(lt::kConnecting) + Lf(lt::kConnected)), std::string::npos) << text.err;
    EXPECT_NE(text.err.find(Lf(lt::kTitleRead)), std::string::npos) << text.err;

    // With -q the log is gone altogether, which the comparison of err with an empty string below
    // depends on.
    Ran doc = Local({"--json", "-q", "lookup", kHarbour});
    ASSERT_EQ(doc.status, 0) << doc.err;
    EXPECT_EQ(doc.err, "");
    json j = json::parse(doc.out);
    // The sizes are asserted before anything is indexed. A missing key would read as null with
    // size 0 and stop the test here.
    ASSERT_EQ(j["matches"].size(), 1u);
    ASSERT_EQ(j["records"].size(), 1u);
    EXPECT_EQ(j["records"][0]["artist"], "The Lantern Engines");
    EXPECT_EQ(j["records"][0]["tracks"].size(), 10u);
    EXPECT_EQ(j["records"][0]["tracks"][9]["title"], "Homeward");
}

TEST(CliLocal, LookupOfSeveralMatchesListsThemAndReadsTheFirstOrAll) {
    Ran first = Local({"lookup", kMarrow});
    ASSERT_EQ(first.status, 0) << first.err;
    // The list of matches comes first, then an empty line, then the record of the first match. The
    // two artists are spelled differently, "Marrow St." and "Marrow Street", which tells the
    // records apart although they share a disc id.
    EXPECT_EQ(first.out.rfind("misc 6d080909 Marrow St. / Paper Crowns\nrock 6d080909 Marrow Street / Paper Crowns\n\n"
                              "Marrow St. / Paper Crowns\n",
                              0),
              0u)
        << first.out;
    // The second title does occur in the list, so the search includes the "Disc id" line that
    // follows a title only where a record is printed.
    EXPECT_EQ(first.out.find("Marrow Street / Paper Crowns\nDisc id"), std::string::npos);
    EXPECT_NE(first.err.find("2 matches; the first is shown"), std::string::npos) << first.err;

    // --all is an option of lookup and stands after the command, unlike --json. The records are
    // expected in the order of the matches, misc before rock.
    Ran all = Local({"--json", "lookup", "--all", kMarrow});
    ASSERT_EQ(all.status, 0) << all.err;
    json j = json::parse(all.out);
    ASSERT_EQ(j["records"].size(), 2u);
    EXPECT_EQ(j["records"][0]["category"], "misc");
    EXPECT_EQ(j["records"][1]["category"], "rock");
    EXPECT_EQ(j["records"][1]["artist"], "Marrow Street");
}

// One second longer than the disc the database holds: a close match only.
TEST(CliLocal, AnInexactMatchIsMarkedSo) {
    // One second is 75 frames: 190575 + 75 = 190650. The offsets are unchanged, so the first byte
    // of the id stays 8a and only the length part moves, from 09eb to 09ec.
    const std::string longer = "1 10 190650 150 18597 33502 56972 71064 91826 108566 131172 145795 165174";
    Ran doc = Local({"--json", "query", longer});
    ASSERT_EQ(doc.status, 0) << doc.err;
    json j = json::parse(doc.out);
    EXPECT_EQ(j["matches"][0]["discid"], "8a09eb0a");
    // The match carries the id of the stored disc, not that of the disc asked about, so this flag
    // is what tells a JSON reader that the two differ.
    EXPECT_EQ(j["matches"][0]["exact"], false);
    Ran text = Local({"lookup", longer});
    ASSERT_EQ(text.status, 0) << text.err;
    // A note on stderr is all that marks the inexact match in text form; the status stays 0 and
    // the record is still read.
    EXPECT_NE(text.err.find("cddb: note: the match is inexact: 8a09eb0a is not the disc's id 8a09ec0a\n"),
              std::string::npos)
        << text.err;
}

TEST(CliLocal, QueryAndReadInBothForms) {
    Ran query = Local({"query", kHarbour});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.out, "rock 8a09eb0a The Lantern Engines / Harbour Lights\n");
    Ran queryJson = Local({"--json", "query", kHarbour});
    ASSERT_EQ(queryJson.status, 0) << queryJson.err;
    // Both sides are parsed, so spacing and key order do not matter, but a field added to or
    // dropped from a match makes this fail.
    EXPECT_EQ(json::parse(queryJson.out),
              json::parse(R"({"matches":[{"category":"rock","discid":"8a09eb0a",
                               "artist":"The Lantern Engines","title":"Harbour Lights","exact":true}]})"));

    // UTF-8 in both forms.
    Ran read = Local({"read", "classical", "4f0b7b06"});
    ASSERT_EQ(read.status, 0) << read.err;
    // The o with diaeresis is the two bytes C3 B6 in UTF-8. The text output passes them on
    // unchanged, whatever the terminal may be.
    EXPECT_EQ(read.out.rfind("Kammerensemble K\xC3\xB6ln / Beethoven", 0), 0u) << read.out;
    Ran readJson = Local({"--json", "read", "classical", "4f0b7b06"});
    ASSERT_EQ(readJson.status, 0) << readJson.err;
    json j = json::parse(readJson.out);
    EXPECT_EQ(j["artist"], "Kammerensemble K\xC3\xB6ln");
    EXPECT_EQ(j["category"], "classical");
    EXPECT_EQ(j["discid"], "4f0b7b06");
    EXPECT_EQ(j["tracks"].size(), 6u);
}

// UTF-8 records as they are at level 6; below it the server sends ISO-8859-1
// and what that cannot hold arrives as "?".
TEST(CliLocal, TheProtocolLevelDecidesTheCharacterSet) {
    // Titles two and four of the same disc are compared at both levels. The star, U+2605, has no
    // place in ISO-8859-1 and turns into "?" at level 5; the e with grave, U+00E8, has one and
    // comes back as the same UTF-8 bytes at either level.
    struct Case {
        std::vector<std::string> level;
        const char *second, *fourth;
    } cases[] = {
        {{}, "\xE2\x98\x85 Neon Psalm \xE2\x98\x85", "Amp\xC3\xA8re"},
        {{"--proto", "5"}, "? Neon Psalm ?", "Amp\xC3\xA8re"},
    };
    for (const Case &c : cases) {
        // The level goes before the command, since --proto is an option of the program. An empty
        // list leaves the program at its default level, which the first case expects to behave as
        // level 6.
        std::vector<std::string> args = c.level;
        for (const char *a : {"--json", "lookup", "1 7 145575 150 15406 40491 56250 81829 95367 119058"}) args.push_back(a);
        Ran r = Local(args);
        ASSERT_EQ(r.status, 0) << r.err;
        json j = json::parse(r.out);
        EXPECT_EQ(j["matches"][0]["discid"], "51079307");
        EXPECT_EQ(j["records"][0]["tracks"][1]["title"], c.second);
        EXPECT_EQ(j["records"][0]["tracks"][3]["title"], c.fourth);
    }
    Ran text = Local({"read", "rock", "51079307"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The literal is split after \xB3 because a hex escape takes in every hex digit that follows,
    // and the "d" of the title is one.
    EXPECT_NE(text.out.find("\n  3. \xC5\x81\xC3\xB3" "d\xC5\xBA at Night\n"), std::string::npos) << text.out;
}

TEST(CliLocal, ServerTextsInBothForms) {
    struct Case {
        const char *command, *holds;
    } cases[] = {
        {"motd", "Welcome to the cddb sample database."},
        {"help", "The following commands are supported:"},
        {"lscat", "soundtrack"},
        {"stat", "Server status:"},
        {"ver", "cddb-server v"},
    };
    for (const Case &c : cases) {
        Ran text = Local({c.command});
        // Expectations rather than assertions, so that one failing command does not keep the
        // remaining ones from being tried.
        EXPECT_EQ(text.status, 0) << c.command << ": " << text.err;
        EXPECT_NE(text.out.find(c.holds), std::string::npos) << c.command << ": " << text.out;
        // The text form has had its carriage returns removed, while the JSON text below must still
        // have them.
        EXPECT_EQ(text.out.find('\r'), std::string::npos) << c.command;
        Ran doc = Local({"--json", c.command});
        EXPECT_EQ(doc.status, 0) << c.command << ": " << doc.err;
        // Output of a failed run need not hold the "text" and "lines" read below, so the case ends
        // here, with the failure already recorded.
        if (doc.status != 0) continue;
        json j = json::parse(doc.out);
        std::string t = j["text"];
        EXPECT_NE(t.find(c.holds), std::string::npos) << c.command << ": " << t;
        EXPECT_NE(t.find("\r\n"), std::string::npos) << c.command; // as the server sent it
        // and line by line, without line ends
        std::string joined;
        // Each line gets its CRLF back and the result is compared with the whole text. That shows
        // that splitting lost nothing, empty lines included, and that the last line was ended too.
        for (const json &line : j["lines"]) {
            std::string l = line;
            EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << c.command;
            joined += l + "\r\n";
        }
        EXPECT_EQ(joined, t) << c.command;
    }
}

TEST(CliLocal, RefusalsOfTheServerAreFailuresWithItsWords) {
    // Each text begins with a newline, so the message has to start a line of its own after the
    // log. The first id is 02000a01 because 900 frames are 12 seconds, less 2 is 0x0a, with one
    // track and a digit sum of 2.
    struct Case {
        std::vector<std::string> args;
        const char *says;
        int status;
    } cases[] = {
        // No match is a status of its own for scripts.
        {{"query", "1 1 900 150"}, "\ncddb: No match for disc ID 02000a01.", 3},
        {{"lookup", "1 1 900 150"}, "\ncddb: No match for disc ID 02000a01.", 3},
        {{"--json", "read", "rock", "00000000"}, "\ncddb: rock 00000000 No such CD entry in database.", 1},
        {{"whom"}, "\ncddb: No user information available.", 1},
    };
    for (const Case &c : cases) {
        Ran r = Local(c.args);
        EXPECT_EQ(r.status, c.status) << c.says << "\n" << r.err;
        // Well below the 20 seconds of --timeout: a refusal has to end the run when it arrives and
        // not by waiting for the limit.
        EXPECT_LT(r.took, 10s);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // This looks at the case's own first argument; the options Local adds are in its copy
        // only. In text form a failure leaves stdout empty, so a script cannot take an error for a
        // result.
        if (c.args[0] != "--json") {
            EXPECT_EQ(r.out, "");
            continue;
        }
        // In JSON form the failure is also an object on stdout. substr(7) cuts off "\ncddb: ",
        // seven characters, leaving the server's words, and the status in the object equals the
        // exit status.
        EXPECT_EQ(json::parse(r.out), json({{"error", std::string(c.says).substr(7)}, {"status", c.status}}));
    }
}

// The library asks its built-in server for the site list; the program sends
// that request through the local server as a proxy.
TEST(CliLocal, SitesComeFromTheLocalServer) {
    Ran text = Local({"sites"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("the sample database"), std::string::npos) << text.out;
    // which server was asked
    EXPECT_NE(text.err.find("cddb: the site list comes from the built-in server "), std::string::npos) << text.err;
    EXPECT_NE(text.err.find(", with the local server standing in for it\n"), std::string::npos) << text.err;
    Ran doc = Local({"--json", "sites"});
    ASSERT_EQ(doc.status, 0) << doc.err;
    json j = json::parse(doc.out);
    EXPECT_NE(j["text"].get<std::string>().find("the sample database"), std::string::npos);
    // What the text form says on stderr is a field of the document here, so a reader of the JSON
    // does not need the log.
    EXPECT_NE(j["server"].get<std::string>().find(", with the local server standing in for it"), std::string::npos);
}

// Gives each test a writable copy of the sample database. Submissions change the files, and the
// sample itself is shared with the read-only tests above.
class CliLocalSubmit : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps runs side by side apart. Tests within one process use the same path
        // one after another, so leftovers are removed before the copy is made.
        dir_ = fs::temp_directory_path() / ("cddb-cli-submit-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy(CDDB_TEST_SAMPLE_DB, dir_ / "db", fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A new disc, written by hand in UTF-8: 1b031e03.
    fs::path WriteDisc(const std::string &name, const std::string &title) {
        // The name may include a folder, as in "jazz/1b031e03", but that folder has to exist
        // already: opening the stream does not create it.
        fs::path file = dir_ / name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a program run reads it. The id fits the offsets: they start at 2, 266
        // and 533 seconds, with digit sums 2 + 14 + 11 = 27 = 0x1b, and 800 - 2 = 798 = 0x031e.
        std::ofstream(file) << "# xmcd\n#\n# Track frame offsets:\n#\t150\n#\t20000\n#\t40000\n#\n"
                            << "# Disc length: 800 seconds\n#\n# Revision: 0\n#\n"
                            << "DISCID=1b031e03\nDTITLE=Caf\xC3\xA9 Band / " << title << "\nDYEAR=2024\n"
                            << "DGENRE=Test\nTTITLE0=One\nTTITLE1=Two\\nlines\nTTITLE2=Three\nEXTD=\nPLAYORDER=\n";
        return file;
    }

    fs::path dir_;
};

TEST_F(CliLocalSubmit, AnAcceptedRecordIsStoredAndReadsBack) {
    Ran text = Local({"submit", "--email", "me@example.org", "--category", "folk", WriteDisc("new.xmcd", "First").string()}, (dir_ / "db").string());
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "OK, submission has been sent.\n");
    // Looks for the file itself, so the verdict is not the only evidence that the record was
    // stored under the chosen category.
    EXPECT_TRUE(fs::exists(dir_ / "db" / "folk" / "1b031e03"));

    Ran back = Local({"--json", "read", "folk", "1b031e03"}, (dir_ / "db").string());
    ASSERT_EQ(back.status, 0) << back.err;
    json j = json::parse(back.out);
    EXPECT_EQ(j["artist"], "Caf\xC3\xA9 Band");
    EXPECT_EQ(j["title"], "First");
    // The file holds a backslash and an "n", the escape for a line break inside a title; read back
    // through the program it is a real CRLF.
    EXPECT_EQ(j["tracks"][1]["title"], "Two\r\nlines");

    // The folder of a database file names its category.
    fs::create_directories(dir_ / "jazz");
    // This folder lies beside the database copy, not in it, and no --category is given below. The
    // "jazz" in the result can therefore only come from the path of the file.
    fs::path filed = WriteDisc("jazz/1b031e03", "Second");
    Ran doc = Local({"--json", "submit", "--email", "me@example.org", filed.string()}, (dir_ / "db").string());
    ASSERT_EQ(doc.status, 0) << doc.err;
    EXPECT_EQ(json::parse(doc.out),
              json::parse(R"({"discid":"1b031e03","category":"jazz","verdict":"OK, submission has been sent."})"));
}

// Text beyond ISO-8859-1 is submitted at level 6 and reads back as it was;
// below level 6 it cannot be sent at all.
TEST_F(CliLocalSubmit, TextBeyondLatin1GoesThroughAtLevelSix) {
    const std::string db = (dir_ / "db").string();
    const fs::path file = WriteDisc("wide.xmcd", "\xE6\x9D\xB1\xE4\xBA\xAC \xE2\x82\xAC");
    Ran refused = Local({"--proto", "5", "submit", "--email", "me@example.org", "--category", "folk", file.string()}, db);
    // Status 2, not the 1 of a refusal by the server. The artist would fit ISO-8859-1; it is the
    // title, with its CJK characters and the euro sign, that does not.
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("ISO-8859-1 cannot carry"), std::string::npos) << refused.err;

    Ran sent = Local({"submit", "--email", "me@example.org", "--category", "folk", file.string()}, db);
    ASSERT_EQ(sent.status, 0) << sent.err;
    Ran back = Local({"--json", "read", "folk", "1b031e03"}, db);
    ASSERT_EQ(back.status, 0) << back.err;
    json j = json::parse(back.out);
    EXPECT_EQ(j["artist"], "Caf\xC3\xA9 Band");
    EXPECT_EQ(j["title"], "\xE6\x9D\xB1\xE4\xBA\xAC \xE2\x82\xAC");
}

TEST_F(CliLocalSubmit, ACorrectionGetsTheNextRevision) {
    std::ifstream in(dir_ / "db" / "rock" / "8a09eb0a");
    std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string old = "DTITLE=The Lantern Engines / Harbour Lights";
    // Both texts have to be there before the edit: replace throws when given npos, and a sample
    // with another revision would make the expected 3 meaningless.
    ASSERT_NE(record.find(old), std::string::npos);
    ASSERT_NE(record.find("# Revision: 2\n"), std::string::npos);
    // Only the title changes. The submitted file still says revision 2, so the 3 found afterwards
    // has to come from the submission and not from this text.
    record.replace(record.find(old), old.size(), "DTITLE=The Lantern Engines / Harbour Lights (Remastered)");
    fs::create_directories(dir_ / "rock");
    std::ofstream(dir_ / "rock" / "8a09eb0a") << record;

    Ran r = Local({"submit", "--email", "me@example.org", (dir_ / "rock" / "8a09eb0a").string()}, (dir_ / "db").string());
    ASSERT_EQ(r.status, 0) << r.err;
    // The stored file is opened directly because the revision stands in a comment line of the
    // record.
    std::ifstream stored(dir_ / "db" / "rock" / "8a09eb0a");
    std::string now((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_NE(now.find("# Revision: 3\n"), std::string::npos) << now;
    EXPECT_NE(now.find("Harbour Lights (Remastered)"), std::string::npos) << now;
}

TEST_F(CliLocalSubmit, ARefusedRecordIsAFailureWithTheVerdict) {
    Ran r = Local({"submit", "--email", "me@example.org", "--category", "opera", WriteDisc("new.xmcd", "First").string()}, (dir_ / "db").string());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // The submission itself gets through, and the server's verdict turns it into a failure with
    // status 1 and nothing on stdout.
    EXPECT_NE(r.err.find("\ncddb: Invalid category: opera."), std::string::npos) << r.err;
}

#endif

} // namespace
} // namespace cddb::cli::test
