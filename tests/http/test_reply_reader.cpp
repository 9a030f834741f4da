// The reply reader alone: a table of replies, each fed whole and one byte at
// a time, with the same outcome; "need more" until the close, distinct from
// a failure.
#include "http/reply_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace cddb {
namespace {

using Mode = HttpReplyReader::Mode;
using Phase = HttpReplyReader::Phase;
using Failure = HttpReplyReader::Failure;

struct ReaderCase {
    const char *name;
    Mode mode;
    std::string bytes;
    // Without a close the reader has to show its state in the middle of a reply: still in Body,
    // already failed, or at a redirect.
    bool close;          // the peer closes after the bytes
    Phase phase;         // afterwards
    // None does not mean finished. It also goes with Phase::Body, where more bytes may come, and
    // with Phase::Redirect.
    Failure failure;
    // A Get that failed or was redirected gives an empty text, while one still in its body gives
    // what has arrived so far. A submission short of its length keeps its raw bytes although it
    // failed.
    std::string text;    // Get: ReplyText(); Submission: Raw(); "*": not looked at
    // Filled only for a redirect, without the spaces that stood before the value. In all other
    // cases it must stay empty.
    std::string location = {};
};

// A line has to be shorter than kReplyLineCapacity: capacity minus one bytes fit, and one more
// fails.
const std::string kLong(kReplyLineCapacity - 1, 'x'); // the longest line that fits

HttpReplyReader Feed(const ReaderCase &rc, bool bytewise) {
    // The limit of 1048576 bytes is far above any case in the tables, so TooLarge cannot get in
    // the way of the outcome under test.
    HttpReplyReader reader(rc.mode, 1 << 20);
    if (bytewise) {
        // Feeding goes on after the reader has failed or found a redirect, so that outcome must
        // survive the bytes that follow. With the over-long header line, for instance, a Location
        // text comes after the failure and must not be picked up.
        for (char c : rc.bytes) {
            // Before the end nothing is decided but failures and redirects.
            const Phase p = reader.Feed(std::string_view(&c, 1));
            // Even a body that has reached its Content-Length is not Done yet. Only Close()
            // finishes a reply.
            EXPECT_NE(p, Phase::Done);
        }
    } else {
        reader.Feed(rc.bytes);
    }
    // Close() is also called on readers that have already failed, and must leave their failure as
    // it was. A 404 stays Status and does not turn into Unfinished.
    if (rc.close) reader.Close();
    return reader;
}

TEST(ReplyReader, TableFedWholeAndByteByByte) {
    // The length is given because the string would otherwise end at the NUL.
    const std::string nul("ab\0cd", 5);
    // A Get's text is rebuilt: header lines are joined without their line ends, and a header line
    // cut off by the close is dropped. In the mixed line-end case LF CR ends "A: b", a lone CR
    // ends "B: c", and the CR LF after it is the blank line. "HTTP/1.0 200 " has 13 characters, so
    // kLong.substr(13) makes a status line of capacity minus one, and substr(12) one byte more.
    // Bodies starting with 210 or 211 need a "." line unless a Content-Length is met, as the 8
    // bytes of "210 ok" with CR LF do.
    const ReaderCase cases[] = {
        {"200 with headers", Mode::Get, "HTTP/1.0 200 OK\r\nA: b\r\nC: d\r\n\r\nbody", true, Phase::Done, Failure::None,
         "HTTP/1.0 200 OK\r\nA: bC: d\r\n\r\nbody"},
        {"no header lines", Mode::Get, "HTTP/1.0 200 OK\r\n\r\nbody", true, Phase::Done, Failure::None,
         "HTTP/1.0 200 OK\r\n\r\nbody"},
        {"LF, LF CR and lone CR line ends", Mode::Get, "HTTP/1.0 200 OK\nA: b\n\rB: c\r\r\nx\n", true, Phase::Done,
         Failure::None, "HTTP/1.0 200 OK\r\nA: bB: c\r\n\r\nx\n"},
        {"NUL in the body fails it", Mode::Get, "HTTP/1.0 200 OK\r\n\r\n" + nul, false, Phase::Failed,
         Failure::NulInBody, ""},
        {"NUL cuts a header line only", Mode::Get, "HTTP/1.0 200 OK\r\nA: " + nul + "\r\nB: c\r\n\r\n", true,
         Phase::Done, Failure::None, "HTTP/1.0 200 OK\r\nA: abB: c\r\n\r\n"},
        {"closed inside the headers", Mode::Get, "HTTP/1.0 200 OK\r\nA: b\r\nB: c", true, Phase::Done, Failure::None,
         "HTTP/1.0 200 OK\r\nA: b\r\n\r\n"},
        {"still open: need more", Mode::Get, "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbo", false, Phase::Body, Failure::None,
         "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbo"},
        {"404", Mode::Get, "HTTP/1.0 404 Not Found\r\n\r\n", true, Phase::Failed, Failure::Status, ""},
        {"closed before the status line", Mode::Get, "HTTP/1.0 200 OK", true, Phase::Failed, Failure::Unfinished, ""},
        {"302 with Location", Mode::Get, "HTTP/1.0 302 Found\r\nX: 1\r\nlocation:   http://h/x\r\n\r\n", false,
         Phase::Redirect, Failure::None, "", "http://h/x"},
        {"302 without Location", Mode::Get, "HTTP/1.0 302 Found\r\nLocation: \r\n\r\n", true, Phase::Failed,
         Failure::NoLocation, ""},
        {"longest status line", Mode::Get, "HTTP/1.0 200 " + kLong.substr(13) + "\r\n\r\nb", true, Phase::Done,
         Failure::None, "HTTP/1.0 200 " + kLong.substr(13) + "\r\n\r\nb"},
        {"status line one byte too long", Mode::Get, "HTTP/1.0 200 " + kLong.substr(12) + "\r\n\r\n", true,
         Phase::Failed, Failure::LineTooLong, ""},
        {"header line too long: no forged Location", Mode::Get,
         "HTTP/1.0 302 Found\r\nX-Echo: " + kLong + "Location: http://evil/\r\n\r\n", true, Phase::Failed,
         Failure::LineTooLong, ""},
        {"body shorter than Content-Length", Mode::Get, "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n12345", true,
         Phase::Failed, Failure::ShortBody, ""},
        {"body of its Content-Length", Mode::Get, "HTTP/1.0 200 OK\r\ncontent-length:  5\r\n\r\n12345", true,
         Phase::Done, Failure::None, "HTTP/1.0 200 OK\r\ncontent-length:  5\r\n\r\n12345"},
        {"NUL within the Content-Length", Mode::Get, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n" + nul, true,
         Phase::Failed, Failure::NulInBody, ""},
        {"list closed at a line end before its \".\"", Mode::Get,
         "HTTP/1.0 200 OK\r\n\r\n210 rock 1b031e03\r\nTTITLE0=One\r\n", true, Phase::Failed, Failure::CutShort, ""},
        {"list cut inside its status line", Mode::Get, "HTTP/1.0 200 OK\r\n\r\n211 Found", true, Phase::Failed,
         Failure::CutShort, ""},
        {"list with its \".\" line", Mode::Get, "HTTP/1.0 200 OK\r\n\r\n211 Found\r\nrock 1 A / B\r\n.\r\n", true,
         Phase::Done, Failure::None, "HTTP/1.0 200 OK\r\n\r\n211 Found\r\nrock 1 A / B\r\n.\r\n"},
        {"list with \".\" LF last", Mode::Get, "HTTP/1.0 200 OK\r\n\r\n210 ok\n.", true, Phase::Done,
         Failure::None, "HTTP/1.0 200 OK\r\n\r\n210 ok\n."},
        {"list whole by its Content-Length", Mode::Get, "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n210 ok\r\n",
         true, Phase::Done, Failure::None, "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n210 ok\r\n"},
        {"a one-line reply needs no \".\"", Mode::Get, "HTTP/1.0 200 OK\r\n\r\n202 No match\r\n", true,
         Phase::Done, Failure::None, "HTTP/1.0 200 OK\r\n\r\n202 No match\r\n"},
        {"submission kept as received", Mode::Submission, "HTTP/1.0 500 Oops\r\nA: b\r\n\r\n500 no.\r\n", true,
         Phase::Done, Failure::None, "HTTP/1.0 500 Oops\r\nA: b\r\n\r\n500 no.\r\n"},
        {"submission cut at its first NUL", Mode::Submission, "HTTP/1.0 200 OK\r\n\r\n200 " + nul + "\r\n", true,
         Phase::Done, Failure::None, "HTTP/1.0 200 OK\r\n\r\n200 ab"},
        {"submission closed before any byte", Mode::Submission, "", true, Phase::Done, Failure::None, ""},
        {"submission short of its length", Mode::Submission, "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n200", true,
         Phase::Failed, Failure::ShortBody, "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n200"},
        {"submission header line too long", Mode::Submission, "HTTP/1.0 200 OK\r\nX: " + kLong + "\r\n\r\n", true,
         Phase::Failed, Failure::LineTooLong, "*"},
    };
    for (const ReaderCase &rc : cases) {
        // Both ways of feeding must agree, so no result may depend on where a read happens to end.
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(rc.name) + (bytewise ? ", byte by byte" : ", whole"));
            HttpReplyReader reader = Feed(rc, bytewise);
            EXPECT_EQ(reader.GetPhase(), rc.phase);
            EXPECT_EQ(reader.GetFailure(), rc.failure);
            // For the submission with an over-long header line, only phase, failure and location
            // are fixed. How much of its raw text is kept is left open.
            if (rc.text != "*") {
                EXPECT_EQ(rc.mode == Mode::Get ? reader.ReplyText() : reader.Raw(), rc.text);
            }
            EXPECT_EQ(reader.Location(), rc.location);
        }
    }
}

TEST(ReplyReader, BoundsTheBytesItKeeps) {
    HttpReplyReader reader(Mode::Get, 100);
    EXPECT_EQ(reader.Feed("HTTP/1.0 200 OK\r\n\r\n"), Phase::Body);
    EXPECT_EQ(reader.Feed(std::string(80, 'b')), Phase::Body);
    // The status line and blank line took 19 bytes, and 80 more made 99, just within 100. These 10
    // would make 109. The body alone would be only 90, so the test also shows that header bytes
    // count toward the limit.
    EXPECT_EQ(reader.Feed(std::string(10, 'b')), Phase::Failed);
    EXPECT_EQ(reader.GetFailure(), Failure::TooLarge);
}

TEST(ReplyReader, TakeReplyGivesCodeReasonAndBodyOrTheRejectedText) {
    // Nine bytes with the NUL as the seventh. As a submission body only "200 ab" is left of it.
    const std::string nul("200 ab\0cd", 9);
    // The last field is the rejected text, which is filled only when the reply does not parse. A
    // 404 submission does parse, since its status is left for the caller to judge. The 206 Get
    // closed inside its headers parses too, because the rebuilt text ends the header section. A
    // submission is kept as received, so without a blank line it is rejected. An empty submission
    // is rejected with an empty text.
    struct Case {
        Mode mode;
        std::string bytes;
        bool parsed;
        int32_t code;
        std::string reason, body, text;
    } cases[] = {
        {Mode::Get, "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody", true, 200, "OK", "body", ""},
        {Mode::Get, "HTTP/1.0 206 Partial Content\r\nA: b", true, 206, "Partial Content", "", ""},
        {Mode::Get, "HTTP/1.0 200\r\n\r\nx", false, 0, "", "", "HTTP/1.0 200\r\n\r\nx"},
        {Mode::Submission, "HTTP/1.0 404 Not Found\r\n\r\n", true, 404, "Not Found", "", ""},
        {Mode::Submission, "HTTP/1.0 200 OK\r\n\r\n" + nul, true, 200, "OK", "200 ab", ""},
        {Mode::Submission, "HTTP/1.0 200 OK\r\nno end of headers", false, 0, "", "",
         "HTTP/1.0 200 OK\r\nno end of headers"},
        {Mode::Submission, "", false, 0, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        HttpReplyReader reader(c.mode, 1 << 20);
        reader.Feed(c.bytes);
        reader.Close();
        // Taken after Close(), when the reader has its final outcome.
        const HttpReply reply = reader.TakeReply();
        EXPECT_EQ(reply.parsed, c.parsed);
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.reason, c.reason);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.text, c.text);
    }
}

} // namespace
} // namespace cddb
