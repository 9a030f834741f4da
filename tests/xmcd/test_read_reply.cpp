// The read reply handler: a "210" reply becomes a read result with the
// status line's category; any other reply is logged.
#include "cddb/handlers.h"
#include "cddb/commands.h"
#include "xmcd/xmcd.h"

#include "xmcd_test_util.h"

#include <gtest/gtest.h>

namespace cddb {
namespace {

using test::ReadPtr;

// Two TTITLE lines make the track count 2, the Revision comment gives 4, and the lone dot ends the
// body.
const std::string kRecord = "# xmcd\r\n#\r\n# Revision: 4\r\n#\r\nDISCID=06019002\r\nDTITLE=Artist / Album\r\n"
                            "DYEAR=1999\r\nDGENRE=Rock\r\nTTITLE0=One\r\nTTITLE1=Two\r\nEXTD=\r\nPLAYORDER=\r\n.\r\n";

TEST(ReadReply, Delivered) {
    struct Case {
        const char *what;
        std::string reply, category, discid, artist;
        int count;
    } cases[] = {
        // The record's own DISCID wins over the status line's.
        {"category from the status line", "210 rock 12345678 Artist / Album\r\n" + kRecord, "rock", "06019002", "Artist", 2},
        {"no space in the status text", "210 rock\r\n" + kRecord, "", "06019002", "Artist", 2},
        {"empty body", "210 misc 06019002 x\r\n", "misc", "", "", 0},
        {"no CR LF at all", "210 jazz 1", "jazz", "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Goes through the command table, so this also checks that ClientMsgRead leads to the read
        // handler; the tests below call HandleReadReply directly.
        ReplyOutcome out = FindCommand(ClientMsgRead)->handle(c.reply);
        ReadPtr r(static_cast<CddbReadResult *>(out.result));
        ASSERT_TRUE(r);
        EXPECT_TRUE(out.log.empty());
        // A category that can't be read must arrive as an empty string, not null, as the second
        // row expects.
        ASSERT_NE(r->category, nullptr);
        EXPECT_STREQ(r->category, c.category.c_str());
        EXPECT_STREQ(r->discid, c.discid.c_str());
        EXPECT_STREQ(r->artist, c.artist.c_str());
        EXPECT_EQ(r->count, c.count);
    }
}

TEST(ReadReply, OtherCodesAreLogged) {
    struct Case {
        // The log keeps what follows the first space up to and including the first CR LF, without
        // the record: "211 rock 06019002 close" logs "rock 06019002 close". The 2100 row shows
        // that the code must match whole, not just begin with 210.
        std::string reply, log;
    } cases[] = {
        {"401 rock 06019002 No such CD entry in database.\r\n", "rock 06019002 No such CD entry in database.\r\n"},
        {"211 rock 06019002 close\r\n" + kRecord, "rock 06019002 close\r\n"},
        {"2100 rock 1 x\r\n" + kRecord, "rock 1 x\r\n"},
        {"210\r\n" + kRecord, ""}, // first space in the body: no code, no text
    };
    for (const Case &c : cases) {
        ReplyOutcome out = HandleReadReply(c.reply);
        EXPECT_EQ(out.result, nullptr) << c.reply;
        // Exactly one entry is expected even without text: the last row wants one empty string,
        // not an empty list.
        EXPECT_EQ(out.log, std::vector<std::string>{c.log}) << c.reply;
        EXPECT_FALSE(out.revision) << c.reply; // an unparsed record names no revision
    }
}

TEST(ReadReply, NamesTheRevisionItRead) {
    ReplyOutcome out = HandleReadReply("210 rock 06019002 x\r\n" + kRecord);
    ReadPtr r(static_cast<CddbReadResult *>(out.result));
    ASSERT_TRUE(r);
    // The hex disc ID 06019002 is compared as a number, paired with the 4 from the record's
    // Revision comment.
    EXPECT_EQ(out.revision, (RevisionSeen{0x06019002u, 4}));
}

} // namespace
} // namespace cddb
