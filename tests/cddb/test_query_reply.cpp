// The query reply: its lines, the parts of a match line, and the
// result built from a "200", "210" or "211" reply.
#include "cddb/handlers.h"
#include "cddb/commands.h"

#include "cddb_test_util.h"

#include <gtest/gtest.h>

namespace cddb {
namespace {

using test::Log;
using test::QueryPtr;

using Match = std::vector<std::string>; // category, disc id, artist, title

TEST(QueryReply, SplitReplyLines) {
    // Each line keeps its line end, and only a "." in the first column ends the list, so " .\r\n"
    // is an ordinary line. In "a\nb\r\nc\n" the search finds the CR LF first and returns
    // "a\nb\r\n" as one line; no CR LF is left after it, so the LF then ends "c\n".
    struct Case {
        std::string body;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\r\n.\r\n", {"a\r\n", "b\r\n"}},
        {".\r\n", {}},
        {"", {}},
        {"a\r\n..\r\nb\r\n", {"a\r\n"}},          // any line beginning with "." ends the list
        {"a\r\n.x\r\nb\r\n", {"a\r\n"}},
        {"a\r\n .\r\n", {"a\r\n", " .\r\n"}},
        {"a\nb\n.\n", {"a\n", "b\n"}},            // LF-only
        {"a\r\nb", {"a\r\n"}},                    // the last line without line end is lost
        {"no end", {}},
        {"a\nb\r\nc\n", {"a\nb\r\n", "c\n"}},     // CR LF first while one follows
        {"\r\n.\r\n", {"\r\n"}},
        {"a\r\nb\r\n", {"a\r\n", "b\r\n"}},       // no terminator
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        // The elements are string views, so they are copied into strings for the comparison while
        // c.body is still alive.
        const std::vector<std::string_view> got = SplitReplyLines(c.body);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines);
    }
}

TEST(QueryReply, SplitMatchLine) {
    // The category ends at the first space and the disc id at the second; the rest is split at a
    // slash, and without one it fills both artist and title. With fewer than two spaces the disc
    // id is empty and the whole line becomes the text: "rock abc" gives "rock", "", "rock abc",
    // "rock abc". Two spaces in a row enclose an empty disc id, which pushes "12345678" into the
    // artist.
    struct Case {
        std::string line;
        Match parts;
    } cases[] = {
        {"rock 12345678 Artist / Title\r\n", {"rock", "12345678", "Artist", "Title"}},
        {"rock 12345678 Artist/Title\r\n", {"rock", "12345678", "Artist", "Title"}},
        {"rock 12345678 Artist   /   Title\r\n", {"rock", "12345678", "Artist", "Title"}},
        {"rock 12345678  Artist / Title  \r\n", {"rock", "12345678", " Artist", "Title  "}}, // outer spaces stay
        {"rock 12345678 AC/DC / Back in Black\r\n", {"rock", "12345678", "AC/DC", "Back in Black"}},
        {"rock 12345678 No Slash Here\r\n", {"rock", "12345678", "No Slash Here", "No Slash Here"}},
        {"rock abc\r\n", {"rock", "", "rock abc", "rock abc"}},                // single space
        {"rock  12345678 A / T\r\n", {"rock", "", "12345678 A", "T"}},          // spaces not merged
        {"single\r\n", {"", "", "single", "single"}},
        {"", {"", "", "", ""}},
        {"rock 1 A / T\n", {"rock", "1", "A", "T"}},
        {"rock 1 A / T", {"rock", "1", "A", "T"}},
        {"rock 1 A\nB / T\r\n", {"rock", "1", "A\nB", "T"}},                    // cut at CR before LF
        {"rock 1 A / T\r\nnext", {"rock", "1", "A", "T"}},
        {"rock 1 /\r\n", {"rock", "1", "", ""}},
        {"rock 1  \t/\t \r\n", {"rock", "1", " \t", "\t "}},                    // only spaces trimmed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        const MatchLine m = SplitMatchLine(c.line);
        // The order must follow the Match alias. The extra parentheses keep the commas inside the
        // braces from being read as separate macro arguments.
        EXPECT_EQ((Match{m.category, m.discid, m.artist, m.title}), c.parts);
    }
}

TEST(QueryReply, Handler) {
    // With "200" the status text itself is the one match; with "210" or "211" the matches come
    // from the body. A list without a complete line counts as a failure and logs the status text,
    // here "x\r\n". In "200rock 1 A / B" the code is "200rock", which is unknown, and the log
    // starts after it with "1 A / B".
    struct Case {
        const char *what;
        std::string reply;
        std::vector<Match> matches; // empty: failure
        std::string log;
    } cases[] = {
        {"200 on the status line", "200 rock 12345678 Artist / Title\r\n", {{"rock", "12345678", "Artist", "Title"}}, ""},
        {"200 without CR LF", "200 rock 12345678 Artist / Title", {{"rock", "12345678", "Artist", "Title"}}, ""},
        {"200 ignores the body", "200 rock 1 A / B\r\njazz 2 C / D\r\n.\r\n", {{"rock", "1", "A", "B"}}, ""},
        {"211 list in order",
         "211 Found inexact matches, list follows (until terminating `.')\r\n"
         "rock 1 A / B\r\njazz 2 C / D\r\nmisc 3 E\r\n.\r\n",
         {{"rock", "1", "A", "B"}, {"jazz", "2", "C", "D"}, {"misc", "3", "E", "E"}}, ""},
        {"210 list", "210 Found exact matches\r\nrock 1 A / B\r\n.\r\n", {{"rock", "1", "A", "B"}}, ""},
        {"LF-only body", "210 x\r\nrock 1 A / B\nsoul 2 C/D\n.\n", {{"rock", "1", "A", "B"}, {"soul", "2", "C", "D"}}, ""},
        {"last line lost", "211 x\r\nrock 1 A / B\r\njazz 2 C / D", {{"rock", "1", "A", "B"}}, ""},
        {"list without terminator", "211 x\r\nrock 1 A / B\r\n", {{"rock", "1", "A", "B"}}, ""},
        {"210 terminator first", "210 x\r\n.\r\n", {}, "x\r\n"},
        {"211 \"..\" first", "211 x\r\n..\r\nrock 1 A / B\r\n.\r\n", {}, "x\r\n"},
        {"211 no complete line", "211 x\r\nrock 1 A / B", {}, "x\r\n"},
        {"211 empty body", "211 x\r\n", {}, "x\r\n"},
        {"202 no match", "202 No match found\r\n", {}, "No match found\r\n"},
        {"code with extra characters", "2000 rock 1 A / B\r\n", {}, "rock 1 A / B\r\n"},
        {"code glued to text", "200rock 1 A / B\r\n", {}, "1 A / B\r\n"},
        {"empty code", "200\r\nrock 1 A / B\r\n", {}, ""},
        {"no space at all", "200\r\n", {}, "200\r\n"},
        {"403", "403 Database entry is corrupt\r\n", {}, "Database entry is corrupt\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReplyOutcome out = FindCommand(ClientMsgQuery)->handle(c.reply);
        QueryPtr r(static_cast<CddbQueryResult *>(out.result));
        // No success in this table has zero matches, so an empty list can mark failure.
        if (c.matches.empty()) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(out.log, Log(c.log));
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(out.log.empty());
        // Has to hold before the loop, where count also indexes c.matches.
        ASSERT_EQ(r->count, static_cast<int32_t>(c.matches.size()));
        // The result is four parallel arrays: index i in each of them belongs to the same match.
        // All four are checked before any is indexed.
        ASSERT_TRUE(r->categories && r->discids && r->artists && r->titles);
        for (int32_t i = 0; i < r->count; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(r->categories[i] && r->discids[i] && r->artists[i] && r->titles[i]);
            EXPECT_EQ((Match{r->categories[i], r->discids[i], r->artists[i], r->titles[i]}), c.matches[i]);
        }
    }
}

// Guards against a fixed capacity for the list; the handler is called directly, without the
// command table.
TEST(QueryReply, NoUpperLimitOnMatches) {
    std::string reply = "211 many\r\n";
    const int n = 1000;
    // The number goes into both the disc id and the title, so a lost, repeated or shifted match
    // shows up in the last element: index 999 must hold "999" and "T999".
    for (int i = 0; i < n; ++i) reply += "misc " + std::to_string(i) + " A / T" + std::to_string(i) + "\r\n";
    reply += ".\r\n";
    QueryPtr r(static_cast<CddbQueryResult *>(HandleQueryReply(reply).result));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->count, n);
    // The last match is the first to suffer if the list is cut short.
    EXPECT_STREQ(r->discids[n - 1], std::to_string(n - 1).c_str());
    EXPECT_STREQ(r->titles[n - 1], ("T" + std::to_string(n - 1)).c_str());
}

} // namespace
} // namespace cddb
