// The exported interface against the local server program: the protocol
// level's character sets, and a disc title with a slash of the artist's
// that survives a read, a corrected submission and a read again.
#include "base/results.h"
#include "cddb/discid.h"
#include "tests/tools/server/harness.h"
#include "host.h"
#include "xmcd/xmcd.h"

#include "cddb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

namespace cddb {
namespace {

using test::Received;
using test::StatusLog;

constexpr uint32_t kReply = 0x8400;

using ReadPtr = ReadResultPtr;
using QueryPtr = QueryResultPtr;

// A 3-track disc, as a record the caller fills.
struct Disc {
    CddbToc toc = {};
    CddbSubmitRecord record{};

    Disc(const char *category, const char *artist, const char *title) {
        toc[0] = 3;
        toc[1] = 0;
        toc[2] = 20000;
        toc[3] = 40000;
        toc[101] = 60000;
        record.toc = toc;
        record.category = category;
        record.artist = artist;
        record.title = title;
        record.extd = record.year = record.genre = "";
        static const char *const titles[] = {"One", "Two", "Three"};
        for (int i = 0; i < 100; ++i) {
            record.ttitle[i] = i < 3 ? titles[i] : "";
            record.extt[i] = "";
        }
    }
    std::string Id() const {
        char id[9];
        std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(ComputeDiscId(toc)));
        return id;
    }
};

class LocalServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A record filed by another program, its artist holding a slash.
        Disc acdc("rock", "AC/DC", "Back In Black");
        acdcId_ = acdc.Id();
        std::string text;
        ComposeXmcd(text, acdc.record, ComputeDiscId(acdc.toc), 0);
        std::ofstream(scratch_.Path() / "rock" / acdcId_, std::ios::binary) << text;

        server_ = std::make_unique<server::test::ServerProcess>(scratch_.Path());
        ASSERT_GT(server_->Port(), 0) << server_->FirstLine();
        CDDBSettings("127.0.0.1", server_->Port(), 0, nullptr, 0, "tester", "example.org");
    }
    void TearDown() override { CDDBSetProtocolLevel(5); }

    uintptr_t Ask(const std::function<int32_t(CddbWindow)> &request) {
        Received r{};
        if (request(host_.Window()) == 0) return 0;
        if (!host_.WaitMessage(r, 10000) || r.message != kReply) return 0;
        return r.wParam;
    }
    ReadPtr Read(const char *category, const std::string &discid) {
        CddbReadArgs args{const_cast<char *>(category), const_cast<char *>(discid.c_str())};
        return ReadPtr(reinterpret_cast<CddbReadResult *>(Ask([&](CddbWindow w) { return CDDBRead(w, kReply, &args); })));
    }
    // Submits and waits until the stored file holds the text.
    bool Submit(const CddbSubmitRecord &record, const std::string &id, const std::string &stored) {
        if (CDDBSubmit(host_.Window(), kReply, &record) == 0) return false;
        for (int i = 0; i < 200; ++i) {
            if (scratch_.FileText(record.category, id).find(stored) != std::string::npos) return true;
            host_.Drain(50);
        }
        return false;
    }

    server::test::ScratchDb scratch_;
    std::unique_ptr<server::test::ServerProcess> server_;
    test::TestHost host_;
    std::string acdcId_;
};

TEST_F(LocalServer, ASlashOfTheArtistsSurvivesARoundTrip) {
    ReadPtr first = Read("rock", acdcId_);
    ASSERT_TRUE(first) << StatusLog();
    EXPECT_STREQ(first->artist, "AC/DC");
    EXPECT_STREQ(first->title, "Back In Black");

    // The correction: the record as read, one track title mended.
    Disc fix("rock", first->artist, first->title);
    fix.record.ttitle[0] = "Hells Bells";
    ASSERT_TRUE(Submit(fix.record, acdcId_, "TTITLE0=Hells Bells")) << StatusLog();
    EXPECT_NE(scratch_.FileText("rock", acdcId_).find("DTITLE=AC/DC / Back In Black\n"), std::string::npos);
    EXPECT_NE(scratch_.FileText("rock", acdcId_).find("# Revision: 1\n"), std::string::npos);

    ReadPtr again = Read("rock", acdcId_);
    ASSERT_TRUE(again) << StatusLog();
    EXPECT_STREQ(again->artist, "AC/DC");
    EXPECT_STREQ(again->title, "Back In Black");
    EXPECT_STREQ(again->ttitles[0], "Hells Bells");
}

// The sample's jazz disc is stored in UTF-8; the server sends it so only
// from level 6 on.
TEST_F(LocalServer, LevelSixQueriesAndReadsUtf8) {
    static const int32_t offsets[] = {150, 23365, 49904, 74186, 94418, 114435, 129690};
    CddbToc toc = {};
    toc[0] = 7;
    for (int i = 0; i < 7; ++i) toc[1 + i] = offsets[i] - 150;
    toc[101] = 1963 * 75;
    const char *const utf8Artist = "S\xC3\xB8ren \xC3\x85g\xC3\xA5rd Trio";

    ASSERT_NE(CDDBSetProtocolLevel(6), 0);
    QueryPtr found(reinterpret_cast<CddbQueryResult *>(Ask([&](CddbWindow w) { return CDDBQuery(w, kReply, toc); })));
    ASSERT_TRUE(found) << StatusLog();
    ASSERT_EQ(found->count, 1);
    EXPECT_STREQ(found->discids[0], "6207ab07");
    EXPECT_STREQ(found->artists[0], utf8Artist);
    EXPECT_STREQ(found->titles[0], "Nattmusik fra \xC3\x98sterbro");

    ReadPtr record = Read("jazz", "6207ab07");
    ASSERT_TRUE(record) << StatusLog();
    EXPECT_STREQ(record->artist, utf8Artist);

    // Level 5, as a host that never chose one: Latin-1.
    ASSERT_NE(CDDBSetProtocolLevel(5), 0);
    found.reset(reinterpret_cast<CddbQueryResult *>(Ask([&](CddbWindow w) { return CDDBQuery(w, kReply, toc); })));
    ASSERT_TRUE(found) << StatusLog();
    EXPECT_STREQ(found->artists[0], "S\xF8ren \xC5g\xE5rd Trio");
}

// A level-6 submission is declared UTF-8, so the server stores the
// characters the caller meant, those beyond Latin-1 included.
TEST_F(LocalServer, LevelSixSubmitsUtf8) {
    const char *const artist = "Bj\xC3\xB6rk \xE6\x97\xA5";
    Disc disc("misc", artist, "Title");
    ASSERT_NE(CDDBSetProtocolLevel(6), 0);
    ASSERT_TRUE(Submit(disc.record, disc.Id(), std::string("DTITLE=") + artist + " / Title\n")) << StatusLog();

    ReadPtr utf8 = Read("misc", disc.Id());
    ASSERT_TRUE(utf8) << StatusLog();
    EXPECT_STREQ(utf8->artist, artist);

    ASSERT_NE(CDDBSetProtocolLevel(5), 0);
    ReadPtr latin1 = Read("misc", disc.Id());
    ASSERT_TRUE(latin1) << StatusLog();
    EXPECT_STREQ(latin1->artist, "Bj\xF6rk ?");
}

// A Windows account and computer name hold blanks; the server takes only
// one word per hello field.
TEST_F(LocalServer, BlanksInTheHelloFieldsAreAccepted) {
    CDDBSettings("127.0.0.1", server_->Port(), 0, nullptr, 0, "John Smith", "My PC");
    ReadPtr read = Read("rock", acdcId_);
    ASSERT_TRUE(read) << StatusLog();
    EXPECT_STREQ(read->artist, "AC/DC");
}

} // namespace
} // namespace cddb
