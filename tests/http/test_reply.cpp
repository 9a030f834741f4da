// CHttpReply::Parse on reply texts as ReceiveReply builds them, and on texts
// that are not replies.
#include "http/http_reply.h"

#include <gtest/gtest.h>

namespace cddb {
namespace {

// The fields after ok are compared only where ok is true. Rejected texts leave them empty.
struct ReplyCase {
    const char *name;
    std::string text;
    bool ok;
    std::string version;
    int32_t code;
    std::string reason;
    std::string body;
};

TEST(HttpReply, SplitsVersionCodeReasonAndBody) {
    // In the one-space case the first space ends the version. The second is the one after "A:", so
    // the code is read from "200", CR LF and "A:", where number reading stops at the CR and gives
    // 200, and the reason is the rest of that header line, "b c". In the case without headers the
    // body starts after the first CR LF CR LF, so the third CR LF belongs to the body.
    const ReplyCase cases[] = {
        {"HTTP/1.1 with headers", "HTTP/1.1 200 OK\r\nA: bC: d\r\n\r\n210 OK\r\nx\r\n.\r\n", true, "HTTP/1.1", 200,
         "OK", "210 OK\r\nx\r\n.\r\n"},
        {"no headers", "HTTP/1.0 200 OK\r\n\r\n\r\nbody", true, "HTTP/1.0", 200, "OK", "\r\nbody"},
        {"empty body", "HTTP/1.0 404 Not Found\r\n\r\n", true, "HTTP/1.0", 404, "Not Found", ""},
        {"body with a NUL-free 8-bit text", "HTTP/1.0 200 OK\r\n\r\n\xe9\xff", true, "HTTP/1.0", 200, "OK",
         "\xe9\xff"},
        {"code read as strtol reads it", "HTTP/1.0 -12x OK\r\n\r\n", true, "HTTP/1.0", -12, "OK", ""},
        {"no digits", "HTTP/1.0 abc OK\r\n\r\n", true, "HTTP/1.0", 0, "OK", ""},
        {"saturating code", "HTTP/1.0 99999999999 Big\r\n\r\n", true, "HTTP/1.0", INT32_MAX, "Big", ""},
        // Positions are searched in the whole text: the second space may lie
        // in a header line.
        {"one space in the status line", "HTTP/1.0 200\r\nA: b c\r\n\r\nx", true, "HTTP/1.0", 200, "b c", "x"},
        {"no CR LF CR LF", "HTTP/1.0 200 OK\r\nA: b\r\n", false, "", 0, "", ""},
        {"no CR LF", "HTTP/1.0 200 OK", false, "", 0, "", ""},
        {"no space", "HTTP/1.0\r\n\r\n", false, "", 0, "", ""},
        {"one space only", "HTTP/1.0 200\r\n\r\n", false, "", 0, "", ""},
        {"empty", "", false, "", 0, "", ""},
    };
    for (const ReplyCase &rc : cases) {
        SCOPED_TRACE(rc.name);
        // Starting values that no accepted case expects, so a result that Parse did not set shows
        // up as a mismatch.
        int32_t code = -999;
        std::string reason = "untouched", version = "untouched", body = "untouched";
        const bool ok = CHttpReply(rc.text).Parse(code, reason, version, body);
        ASSERT_EQ(ok, rc.ok);
        // After a rejected text the outputs are not looked at, so the test promises nothing about
        // them.
        if (!ok) continue;
        EXPECT_EQ(version, rc.version);
        EXPECT_EQ(code, rc.code);
        EXPECT_EQ(reason, rc.reason);
        EXPECT_EQ(body, rc.body);
    }
}

} // namespace
} // namespace cddb
