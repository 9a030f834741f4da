// Framing of a reply into status code, status text and body, and the cut of a
// body at its terminating "." line.
#include "cddb/framing.h"

#include <gtest/gtest.h>

namespace cddb {
namespace {

TEST(Framing, FrameReply) {
    struct Case {
        std::string reply, code, text, body;
    } cases[] = {
        {"200 cddbd v1.5\r\n", "200", "cddbd v1.5\r\n", ""},
        {"210 OK\r\nline\r\n.\r\n", "210", "OK\r\n", "line\r\n.\r\n"},
        {"210 words", "210", "words", ""},                       // no CR LF: no body
        {"nospace\r\nbody", "", "nospace\r\n", "body"},           // no space at all
        {"210\r\nab c\r\n", "210\r\nab", "", "ab c\r\n"},         // first space in the body
        {"", "", "", ""},
        {"\r\n", "", "\r\n", ""},
        {"200 \r\n", "200", "\r\n", ""},                          // space just before CR LF
        {" 210 x\r\n", "", "210 x\r\n", ""},                      // leading space: empty code
        {"2000 x\r\n", "2000", "x\r\n", ""},
        {"21 x\r\n", "21", "x\r\n", ""},
        {"200 a b\n", "200", "a b\n", ""},                        // an LF alone ends no status line
        {"200 a\nb\r\nc", "200", "a\nb\r\n", "c"},
        {"200 a\rb\r\nc\r\nd", "200", "a\rb\r\n", "c\r\nd"},
        {"210  two spaces\r\n", "210", " two spaces\r\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        const FramedReply f = FrameReply(c.reply);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.body, c.body);
    }
}

TEST(Framing, CutAtTerminator) {
    struct Case {
        std::string body, kept;
    } cases[] = {
        {"", ""},
        {".\r\n", ""},
        {"a\r\nb\r\n.\r\n", "a\r\nb\r\n"},
        {"Sentence.\r\n.\r\n", "Sentence.\r\n"},     // a line ending with a full stop stays
        {"..\r\nx\r\n.\r\n", "..\r\nx\r\n"},         // ".." is not the terminator
        {"a\r\n.\r\nb\r\n.\r\n", "a\r\n"},           // the first terminator cuts
        {"a\n.\r\nb", "a\n"},                        // after a lone LF
        {"a\r.\r\n", "a\r.\r\n"},                    // a lone CR starts no line
        {"a\r\n.", "a\r\n."},                        // "." without line end
        {"a\r\n.\n", "a\r\n.\n"},                    // "." LF is no terminator
        {"a\r\n. \r\n", "a\r\n. \r\n"},
        {"a\r\nno end", "a\r\nno end"},
        {"x.\r\n", "x.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        EXPECT_EQ(CutAtTerminator(c.body), c.kept);
    }
}

TEST(Framing, ListCutShort) {
    struct Case {
        std::string reply;
        bool cut;
    } cases[] = {
        {"210 rock 1b031e03\r\nTTITLE0=One\r\n", true}, // closed at a line end
        {"211 Found", true},
        {"210 rock 1b031e03\r\nTTITLE0=One\r\n.\r\n", false},
        {"210 ok\n.\n", false},
        {"210 ok\r\n.", false},
        {"210 ok\r\n..\r\n", true},            // a line that begins with a dot
        {"210 ok\r\nSentence.\r\n", true},
        {"202 No match\r\n", false},           // one line, nothing announced
        {"200 rock 1b031e03 A / B\r\n", false},
        {"", false},
        {"21", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        EXPECT_EQ(ListCutShort(c.reply), c.cut);
    }
}

} // namespace
} // namespace cddb
