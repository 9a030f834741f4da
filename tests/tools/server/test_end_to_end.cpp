// The project's library, through its exported interface, against the server
// program on loopback: every command, and a submission that then reads back.
#include "harness.h"
#include "host.h"

#include "cddb.h"
#include "cddb_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace cddb::server {
namespace {

using ::cddb::test::Received;

// The message number handed over with each request. Ask accepts an answer only if it carries this
// number.
constexpr uint32_t kReply = 0x8400;

// Every test drives the library as a program would: a request is started for a window, the answer
// arrives there as a message, and wParam carries a pointer the receiver must release.
class ServerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(server_.Port(), 0) << server_.FirstLine();
        CDDBSettings("127.0.0.1", server_.Port(), 0, nullptr, 0, "tester", "example.org");
    }

    // Sends a request and waits for its answer; false when none came.
    bool Ask(const std::function<int32_t(CddbWindow)> &request, Received &answer) {
        // Zero means the request was never started, so waiting for an answer would only use up the
        // ten seconds.
        if (request(host_.Window()) == 0) return false;
        return host_.WaitMessage(answer, 10000) && answer.message == kReply;
    }

    std::string AskText(const std::function<int32_t(CddbWindow)> &request, void (*release)(char *)) {
        Received r{};
        if (!Ask(request, r) || r.wParam == 0) return {};
        char *text = reinterpret_cast<char *>(r.wParam);
        // Copied before release frees the library's text. The caller passes the release function
        // that belongs to its request. An empty string stands for no answer, and any search in it
        // then fails.
        std::string copy = text;
        release(text);
        return copy;
    }

    // The order of these members matters: the server is started on the scratch folder's path, so
    // the folder must be built first. Destruction runs backwards, so the server is gone before its
    // folder.
    test::ScratchDb scratch_;
    test::ServerProcess server_{scratch_.Path()};
    cddb::test::TestHost host_;
};

TEST_F(ServerEndToEnd, TextCommands) {
    EXPECT_NE(AskText([](CddbWindow w) { return CDDBVer(w, kReply); }, CDDBFreeVer).find("cddb-server"), std::string::npos);
    EXPECT_NE(AskText([](CddbWindow w) { return CDDBMotd(w, kReply); }, CDDBFreeMotd).find("Welcome to the cddb sample database."),
              std::string::npos);
    EXPECT_NE(AskText([](CddbWindow w) { return CDDBHelp(w, kReply); }, CDDBFreeHelp).find("CDDB <subcmd>"), std::string::npos);
    const std::string lscat = AskText([](CddbWindow w) { return CDDBLscat(w, kReply); }, CDDBFreeLscat);
    EXPECT_NE(lscat.find("blues"), std::string::npos);
    EXPECT_NE(lscat.find("soundtrack"), std::string::npos);
    EXPECT_NE(AskText([](CddbWindow w) { return CDDBStat(w, kReply); }, CDDBFreeStat).find("Database entries: 24"),
              std::string::npos);
}

// The library asks its built-in server for the site list, whatever the
// settings say; through this server as proxy that host is only named, and
// the server takes the absolute request line as its own path.
TEST_F(ServerEndToEnd, Sites) {
    const std::string proxy = "127.0.0.1:" + std::to_string(server_.Port());
    // Replaces the settings made in SetUp, this time with the proxy switched on.
    CDDBSettings("127.0.0.1", server_.Port(), 1, proxy.c_str(), 0, "tester", "example.org");
    EXPECT_NE(AskText([](CddbWindow w) { return CDDBSites(w, kReply); }, CDDBFreeSites).find("localhost"), std::string::npos)
        << cddb::test::StatusLog();
}

TEST_F(ServerEndToEnd, WhomIsNotOffered) {
    // The request itself must start; it is the server's answer that refuses.
    ASSERT_NE(CDDBWhom(host_.Window(), kReply), 0);
    // A refusal posts nothing; the status window shows the server's words.
    EXPECT_TRUE(cddb::test::WaitForLog("No user information available", 10000)) << cddb::test::StatusLog();
    EXPECT_TRUE(host_.Drain(200).empty());
}

TEST_F(ServerEndToEnd, QueryThenRead) {
    static const int32_t offsets[] = {150, 18597, 33502, 56972, 71064, 91826, 108566, 131172, 145795, 165174};
    CddbToc toc = {};
    toc[0] = 10;
    // The table holds the track count in slot 0, the starts from slot 1 on and the end of the disc
    // in slot 101. Positions here lack the 150 frames of lead-in that the server's offsets
    // include: 18597 becomes 18447. The end, 190621 / 75, gives the 2541 whole seconds.
    for (int i = 0; i < 10; ++i) toc[1 + i] = offsets[i] - 150;
    toc[101] = 190621 - 150;
    Received r{};
    ASSERT_TRUE(Ask([&](CddbWindow w) { return CDDBQuery(w, kReply, toc); }, r)) << cddb::test::StatusLog();
    auto *found = reinterpret_cast<CddbQueryResult *>(r.wParam);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->count, 1);
    EXPECT_STREQ(found->categories[0], "rock");
    EXPECT_STREQ(found->discids[0], "8a09eb0a");
    EXPECT_STREQ(found->artists[0], "The Lantern Engines");
    EXPECT_STREQ(found->titles[0], "Harbour Lights");

    // The arguments point into the query result, which may therefore only be freed once the read
    // has been answered.
    CddbReadArgs args{found->categories[0], found->discids[0]};
    ASSERT_TRUE(Ask([&](CddbWindow w) { return CDDBRead(w, kReply, &args); }, r)) << cddb::test::StatusLog();
    CDDBFreeQuery(found);
    auto *record = reinterpret_cast<CddbReadResult *>(r.wParam);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->count, 10);
    EXPECT_STREQ(record->artist, "The Lantern Engines");
    EXPECT_STREQ(record->title, "Harbour Lights");
    EXPECT_STREQ(record->year, "1997");
    EXPECT_STREQ(record->genre, "Rock");
    EXPECT_STREQ(record->ttitles[4], "The Keeper's Daughter");
    EXPECT_STREQ(record->extts[9], "Hidden track after 2 minutes of silence.");
    CDDBFreeRead(record);

    // The client speaks level 5, so accents arrive in ISO-8859-1.
    CddbReadArgs jazz{const_cast<char *>("jazz"), const_cast<char *>("6207ab07")};
    ASSERT_TRUE(Ask([&](CddbWindow w) { return CDDBRead(w, kReply, &jazz); }, r)) << cddb::test::StatusLog();
    record = reinterpret_cast<CddbReadResult *>(r.wParam);
    ASSERT_NE(record, nullptr);
    // One byte for each accented letter; UTF-8 would need two.
    EXPECT_STREQ(record->artist, "S\xF8ren \xC5g\xE5rd Trio");
    CDDBFreeRead(record);
}

TEST_F(ServerEndToEnd, SubmissionReadsBack) {
    CddbToc toc = {};
    toc[0] = 3;
    toc[1] = 0;
    toc[2] = 20000 - 150;
    toc[3] = 40000 - 150;
    // The disc ends at 800 seconds. The tracks start at seconds 2, 266 and 533, whose digits add
    // up to 2 + 14 + 11 = 27, or 1b; 800 - 2 = 798 is 31e; three tracks give 03. Hence the file
    // name 1b031e03 below.
    toc[101] = 800 * 75 - 150;
    CddbSubmitRecord rec{};
    rec.toc = toc;
    rec.category = "newage";
    rec.artist = "End To End";
    rec.title = "Sent Through The Library";
    rec.extd = "";
    rec.year = "2024";
    rec.genre = "Test";
    static const char *const titles[] = {"First", "Second", "Third"};
    // All 100 slots get a string, also those past the last track, so that none is left as a null
    // pointer.
    for (int i = 0; i < 100; ++i) {
        rec.ttitle[i] = i < 3 ? titles[i] : "";
        rec.extt[i] = "";
    }
    ASSERT_NE(CDDBSubmit(host_.Window(), kReply, &rec), 0);
    const auto stored = scratch_.Path() / "newage" / "1b031e03";
    // Waits for the file, not for a message, for up to 200 * 50 ms = 10 seconds. Drain keeps the
    // window's messages moving in the meantime.
    for (int i = 0; i < 200 && !std::filesystem::exists(stored); ++i) host_.Drain(50);
    ASSERT_TRUE(std::filesystem::exists(stored)) << cddb::test::StatusLog();
    // The submission used the same message number as the read that follows. Anything still
    // arriving from it is taken away here, or Ask could mistake it for the read's answer.
    host_.Drain(200);

    CddbReadArgs args{const_cast<char *>("newage"), const_cast<char *>("1b031e03")};
    Received r{};
    ASSERT_TRUE(Ask([&](CddbWindow w) { return CDDBRead(w, kReply, &args); }, r)) << cddb::test::StatusLog();
    auto *record = reinterpret_cast<CddbReadResult *>(r.wParam);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->artist, "End To End");
    EXPECT_STREQ(record->title, "Sent Through The Library");
    EXPECT_EQ(record->count, 3);
    EXPECT_STREQ(record->ttitles[2], "Third");
    CDDBFreeRead(record);
}

} // namespace
} // namespace cddb::server
