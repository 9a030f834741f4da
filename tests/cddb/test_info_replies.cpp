// The informational handlers, the submission reply and the shared
// delivery rules.
#include "cddb/handlers.h"
#include "cddb/commands.h"

#include "cddb_test_util.h"

#include <gtest/gtest.h>

namespace cddb {
namespace {

using test::Log;
using test::TextPtr;
using test::WhomPtr;

// The log a success must leave: no lines at all.
const std::vector<std::string> kNoLog;

// One reply and its outcome. A failure must give both a null result and exactly one expected log
// text, so a single string serves both cases.
struct TextCase {
    std::string reply;
    bool ok;
    std::string expected; // the text result, or the log line on failure
};

// Runs one case through the handler that FindCommand returns, so the command's table row is tested
// together with the handler. An ASSERT here leaves only this function, and the caller's loop goes
// on with its next case.
void CheckText(int32_t command, const TextCase &c) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    ReplyOutcome out = FindCommand(command)->handle(c.reply);
    TextPtr text(static_cast<char *>(out.result));
    if (c.ok) {
        // This has to stop the case, since building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text.get()), c.expected);
        EXPECT_EQ(out.log, kNoLog);
    } else {
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(out.log, Log(c.expected));
    }
}

TEST(InfoReplies, TextFamily) {
    // The code is what precedes the first space and must be exactly "210", so "2100" and "210x"
    // fail. The body starts after the first CR LF and ends before a line holding a lone ".": "210
    // x\r\na\r\n.\r\nafter\r\n" gives "a\r\n". A failure logs the text after the first space up to
    // and including the first CR LF, or the whole first line when it has no space. A leading space
    // makes the code empty, so " 210 x\r\n" logs "210 x\r\n".
    const TextCase cases[] = {
        {"210 Message follows\r\nline one\r\nline two.\r\n.\r\n", true, "line one\r\nline two.\r\n"},
        {"210 x\r\n.\r\n", true, ""},
        {"210 x\r\n..\r\nb\r\n.\r\n", true, "..\r\nb\r\n"},
        {"210 x\r\na\r\n.\r\nafter\r\n", true, "a\r\n"},
        {"210 x\r\na\nb\n.\n", true, "a\nb\n.\n"}, // LF-only: no terminator, whole body
        {"210 x\r\nno end", true, "no end"},
        {"210 x", true, ""},                       // no CR LF: empty body
        {"211 x\r\nbody\r\n.\r\n", false, "x\r\n"},
        {"200 x\r\n", false, "x\r\n"},
        {"2100 x\r\nbody\r\n.\r\n", false, "x\r\n"},
        {"210x y\r\n", false, "y\r\n"},
        {"21 x\r\n", false, "x\r\n"},
        {"no-space\r\n", false, "no-space\r\n"},
        {" 210 x\r\n", false, "210 x\r\n"},
        {"", false, ""},
        {"500 Command syntax error\r\n", false, "Command syntax error\r\n"},
    };
    // help is handled exactly like motd; lscat, sites and stat alike.
    for (int32_t command : {ClientMsgMotd, ClientMsgHelp, ClientMsgLscat, ClientMsgSites, ClientMsgStat}) {
        // The same cases run for five commands, so a failure has to name the command as well as
        // the reply.
        SCOPED_TRACE(command);
        for (const TextCase &c : cases) CheckText(command, c);
    }
}

// Calls the handlers directly instead of through the command table, so a fault in the table and
// one in a handler can be told apart.
TEST(InfoReplies, NamedTextHandlers) {
    const std::string reply = "210 ok\r\nblues\r\nrock\r\n.\r\n";
    for (auto handler : {HandleMotdReply, HandleLscatReply, HandleSitesReply, HandleStatReply}) {
        ReplyOutcome out = handler(reply);
        TextPtr text(static_cast<char *>(out.result));
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text.get(), "blues\r\nrock\r\n");
    }
}

TEST(InfoReplies, Ver) {
    // Two codes succeed, each with its own source: "200" returns the rest of the status line with
    // its CR LF, "211" returns the body as the text family does. "200\r\n" holds no space, so the
    // code is not recognised and the whole line is logged.
    const TextCase cases[] = {
        {"200 cddbd v1.5.2PL0 Copyright (c) 1996-2006\r\n", true, "cddbd v1.5.2PL0 Copyright (c) 1996-2006\r\n"},
        {"200 v1.0", true, "v1.0"},
        {"200 ok\r\nbody\r\n.\r\n", true, "ok\r\n"}, // the body plays no part
        {"211 Version information follows\r\ncddbd v1.5.2.\r\nby A. N. Other\r\n.\r\n", true,
         "cddbd v1.5.2.\r\nby A. N. Other\r\n"},
        {"211 x\r\n.\r\n", true, ""},
        {"210 x\r\nv1\r\n.\r\n", false, "x\r\n"}, // a success code of other commands
        {"201 x\r\n", false, "x\r\n"},
        {"2000 x\r\n", false, "x\r\n"},
        {"200\r\n", false, "200\r\n"},
        {"", false, ""},
    };
    for (const TextCase &c : cases) CheckText(ClientMsgVer, c);
}

TEST(InfoReplies, Whom) {
    // Logged when the code is "210" but the body yields fewer than three tokens. With another code
    // the server's own text is logged instead.
    const std::string kParser = "Parser error -> invalid data";
    // The first three tokens are headers and the rest count only in complete groups of four: 3 + 5
    // tokens leave count 4 and drop "5". Spaces followed by CR LFs form one separator, but a space
    // after a CR LF starts a new one, so "A B\r\n C" splits into "A", "B", "" and "C", and the
    // fourth is dropped as an incomplete group.
    struct Case {
        const char *what;
        std::string reply;
        std::vector<std::string> tokens; // headers then entries; empty: failure
        std::string log;
    } cases[] = {
        {"three tokens", "210 OK\r\nA B C\r\n.\r\n", {"A", "B", "C"}, ""},
        {"3 + 5 tokens give count 4", "210 OK\r\nA B C\r\n1 2 3 4\r\n5\r\n.\r\n",
         {"A", "B", "C", "1", "2", "3", "4"}, ""},
        {"3 + 8 tokens", "210 OK\r\nA B C\r\n1 2 3 4\r\n5 6 7 8\r\n.\r\n",
         {"A", "B", "C", "1", "2", "3", "4", "5", "6", "7", "8"}, ""},
        {"leading spaces give an empty token", "210 OK\r\nA B C\r\n  x y z w\r\n.\r\n",
         {"A", "B", "C", "", "x", "y", "z"}, ""},
        {"leading space in the body", "210 OK\r\n A B\r\n.\r\n", {"", "A", "B"}, ""},
        {"LF-only lines join tokens", "210 OK\r\nA B C\r\nd e f g\nh i j k\n.\n",
         {"A", "B", "C", "d", "e", "f", "g\nh"}, ""},
        {"spaces then CR LF runs", "210 OK\r\nA  B \r\n\r\nC\r\n.\r\n", {"A", "B", "C"}, ""},
        {"CR LF then spaces; 4th token dropped", "210 OK\r\nA B\r\n C\r\n.\r\n", {"A", "B", ""}, ""},
        {"\".\" token ends anywhere", "210 OK\r\nA B C . 1 2 3 4\r\n", {"A", "B", "C"}, ""},
        {"\"..\" is a token", "210 OK\r\nA B C\r\n.. x y z\r\n.\r\n", {"A", "B", "C", "..", "x", "y", "z"}, ""},
        {"no terminator", "210 OK\r\nA B C 1 2 3 4", {"A", "B", "C", "1", "2", "3", "4"}, ""},
        {"trailing space", "210 OK\r\nA B C ", {"A", "B", "C"}, ""},
        {"two tokens", "210 OK\r\nA B\r\n.\r\n", {}, kParser},
        {"empty body", "210 OK\r\n", {}, kParser},
        {"terminator first", "210 OK\r\n.\r\nA B C\r\n", {}, kParser},
        {"no CR LF", "210 OK", {}, kParser},
        {"other code", "401 No user information available\r\n", {}, "No user information available\r\n"},
        {"211", "211 OK\r\nA B C\r\n.\r\n", {}, "OK\r\n"},
        {"code with extra characters", "2100 OK\r\nA B C\r\n.\r\n", {}, "OK\r\n"},
        {"empty code", "210\r\nA B C\r\n.\r\n", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReplyOutcome out = FindCommand(ClientMsgWhom)->handle(c.reply);
        WhomPtr r(static_cast<CddbWhomResult *>(out.result));
        // An empty token list can stand for failure because a success has at least the three
        // headers.
        if (c.tokens.empty()) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(out.log, Log(c.log));
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(out.log, kNoLog);
        ASSERT_NE(r->header1, nullptr);
        ASSERT_NE(r->header2, nullptr);
        ASSERT_NE(r->header3, nullptr);
        EXPECT_EQ(std::string(r->header1), c.tokens[0]);
        EXPECT_EQ(std::string(r->header2), c.tokens[1]);
        EXPECT_EQ(std::string(r->header3), c.tokens[2]);
        // Stops the case on a mismatch, because count bounds the loop below, which also indexes
        // c.tokens.
        ASSERT_EQ(r->count, static_cast<int32_t>(c.tokens.size() - 3));
        ASSERT_NE(r->entries, nullptr); // a block even when count is 0
        for (int32_t i = 0; i < r->count; ++i) {
            ASSERT_NE(r->entries[i], nullptr);
            EXPECT_EQ(std::string(r->entries[i]), c.tokens[3 + i]) << i;
        }
    }
}

TEST(InfoReplies, Submit) {
    // A submission has no result to hand over, only a log line. Unlike the other handlers it
    // strips the line end: "200 OK\r\nbody\r\n" logs "OK". In "210\r\nx y" the first space lies
    // beyond the status line, so the logged text is empty.
    struct Case {
        std::string reply, log;
    } cases[] = {
        {"200 Submission OK\r\n", "Submission OK"},
        {"501 Invalid header\r\n", "Invalid header"},
        {"200 OK\r\nbody\r\n", "OK"},
        {"200 OK\n\r", "OK"}, // every trailing CR and LF
        {"200 a\rb\r\n", "a\rb"}, // inner CR stays
        {"nospace\r\n", "nospace"},
        {"210\r\nx y", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        ReplyOutcome out = FindCommand(ClientMsgSubmit)->handle(c.reply);
        // Null for an accepted submission too, so a caller can't tell "200" from "501" by the
        // result.
        EXPECT_EQ(out.result, nullptr);
        EXPECT_EQ(out.log, Log(c.log));
    }
}

TEST(InfoReplies, OnlyRequestCodesHaveARow) {
    // Scans well past both ends of the request range, so a stray row outside it fails as surely as
    // a gap inside it. A command added after ClientMsgSubmit needs this upper bound moved.
    for (uint32_t code = 0x7F00; code < 0x8100; ++code)
        EXPECT_EQ(FindCommand(code) != nullptr, code >= ClientMsgWhom && code <= ClientMsgSubmit) << code;
    // Compares addresses, not contents: two rows sharing a code could not both be the one found.
    for (const Command &c : kCommands) EXPECT_EQ(FindCommand(c.code), &c);
}

// Results released through FreeResult, two in a row as separate blocks.
TEST(InfoReplies, FreeResultReleasesEachKind) {
    // The replies must be long enough for the probe below: four whom entries make entries[3]
    // valid, and two query matches make titles[1] valid.
    const struct {
        int32_t command;
        const char *reply;
    } cases[] = {
        {ClientMsgWhom, "210 OK\r\nA B C\r\n1 2 3 4\r\n.\r\n"},
        {ClientMsgVer, "200 v1\r\n"},
        {ClientMsgQuery, "211 x\r\nrock 1 A / B\r\njazz 2 C / D\r\n.\r\n"},
        {ClientMsgMotd, "210 x\r\nhi\r\n.\r\n"},
        {ClientMsgHelp, "210 x\r\nhi\r\n.\r\n"},
        {ClientMsgLscat, "210 x\r\nrock\r\n.\r\n"},
        {ClientMsgSites, "210 x\r\nsite\r\n.\r\n"},
        {ClientMsgStat, "210 x\r\nstat\r\n.\r\n"},
    };
    // A string of the result, read after the other result was released.
    auto probe = [](int32_t command, void *result) -> std::string {
        if (command == ClientMsgWhom) return static_cast<CddbWhomResult *>(result)->entries[3];
        if (command == ClientMsgQuery) return static_cast<CddbQueryResult *>(result)->titles[1];
        return static_cast<char *>(result);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // Both results exist before either is released, so they can't merely reuse the same memory
        // one after the other.
        void *first = FindCommand(c.command)->handle(c.reply).result;
        void *second = FindCommand(c.command)->handle(c.reply).result;
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first, second);
        // Copied into a string now, to be compared once the first result is gone.
        const std::string before = probe(c.command, second);
        // The kind of result comes from the command's row, since the void pointer alone doesn't
        // tell how many blocks hang off it.
        FreeResult(FindCommand(c.command)->result, first);
        EXPECT_EQ(probe(c.command, second), before); // ASan would report a shared block
        FreeResult(FindCommand(c.command)->result, second);
    }
}

} // namespace
} // namespace cddb
