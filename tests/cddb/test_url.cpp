/*
 * Checks the URL that ComposeCommandUrl builds from a request, a command code and, for query and
 * read, their arguments. The path and command words come first, then the hello fields with user,
 * host, client name and version, and last the protocol level. Expected URLs are written out in
 * full, so a change in order or escaping shows up. Separators stay a plain "+", while characters
 * inside a value are percent-encoded, or become "_" when they are blanks in a hello field.
 */
#include "api/settings.h"
#include "cddb/commands.h"
#include "cddb/url.h"

#include <gtest/gtest.h>

namespace cddb {
namespace {

// Starts from the default settings and fixes the two fields that end up in kTail, so the tests
// don't depend on the default names.
CddbRequest Request() {
    CddbRequest r = CopyRequest(DefaultSettings());
    r.userName = "quillfenuser";
    r.hostName = "example.org";
    return r;
}

const std::string kTail = "&hello=quillfenuser+example.org+Quillfen+5.0.2.1&proto=5";

TEST(CommandUrl, EveryPlainCommand) {
    struct Case {
        uint32_t code;
        const char *cmd;
    } cases[] = {{ClientMsgWhom, "whom"},          {ClientMsgVer, "ver"},     {ClientMsgMotd, "motd"},
                 {ClientMsgHelp, "help"},          {ClientMsgLscat, "cddb+lscat"},
                 {ClientMsgSites, "sites"},        {ClientMsgStat, "stat"}};
    for (const Case &c : cases)
        EXPECT_EQ(ComposeCommandUrl(Request(), c.code), std::string("/~cddb/cddb.cgi?cmd=") + c.cmd + kTail);
}

TEST(CommandUrl, EveryCommandCarriesTheRequestsProtocolLevel) {
    // Query needs the block and read needs the two strings; passing all of them for each code lets
    // one call serve the whole range.
    CddbQueryBlock block{};
    for (int32_t level = 1; level <= 6; ++level) {
        CddbRequest r = Request();
        r.protocolLevel = level;
        const std::string proto = "&proto=" + std::to_string(level);
        for (uint32_t code = ClientMsgWhom; code <= ClientMsgStat; ++code) {
            const std::string url = ComposeCommandUrl(r, code, &block, "rock", "12345678");
            EXPECT_TRUE(url.ends_with(proto)) << url;
        }
    }
}

TEST(CommandUrl, QueryCarriesOnlyTheFirstNOffsets) {
    CddbQueryBlock block{};
    block[0] = 0x06019002;
    block[1] = 2;
    // Fills all 100 offset slots, 2 to 101, so that a composer ignoring the count in block[1]
    // would print surplus numbers. With count 2 only block[2] = 150 and block[3] = 15150 may
    // appear, followed by block[102].
    for (int i = 0; i < 100; ++i) block[2 + i] = 150 + 100 * i;
    block[3] = 15150;
    block[102] = 402;
    EXPECT_EQ(ComposeCommandUrl(Request(), ClientMsgQuery, &block),
              "/~cddb/cddb.cgi?cmd=cddb+query+06019002+2+150+15150+402" + kTail);

    // A count of zero leaves no offsets between the count and the last value. The id is padded to
    // eight hex digits, so 0x1900 becomes "00001900".
    block[0] = 0x1900;
    block[1] = 0;
    block[102] = 27;
    EXPECT_EQ(ComposeCommandUrl(Request(), ClientMsgQuery, &block),
              "/~cddb/cddb.cgi?cmd=cddb+query+00001900+0+27" + kTail);
}

TEST(CommandUrl, ReadValuesArePercentEncoded) {
    EXPECT_EQ(ComposeCommandUrl(Request(), ClientMsgRead, nullptr, "rock", "0a0b0c0d"),
              "/~cddb/cddb.cgi?cmd=cddb+read+rock+0a0b0c0d" + kTail);
    // A value from a server must not add words, fields or request lines.
    EXPECT_EQ(ComposeCommandUrl(Request(), ClientMsgRead, nullptr, "rock&proto=1", "a b+c\r\n%#\xe9"),
              "/~cddb/cddb.cgi?cmd=cddb+read+rock%26proto%3D1+a%20b%2Bc%0D%0A%25%23%E9" + kTail);
}

TEST(CommandUrl, HelloFieldsArePercentEncoded) {
    CddbRequest r = Request();
    r.userName = "a+b";
    r.hostName = "x&y";
    EXPECT_EQ(ComposeCommandUrl(r, ClientMsgVer),
              "/~cddb/cddb.cgi?cmd=ver&hello=a%2Bb+x%26y+Quillfen+5.0.2.1&proto=5");
    // Blanks would split a field in two at the server.
    r.userName = "John Smith";
    r.hostName = "My\tPC ";
    EXPECT_EQ(ComposeCommandUrl(r, ClientMsgVer),
              "/~cddb/cddb.cgi?cmd=ver&hello=John_Smith+My_PC_+Quillfen+5.0.2.1&proto=5");
}

TEST(CommandUrl, UnreservedCharactersStayAsTheyAre) {
    EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
    // The explicit length keeps the NUL in the string; a plain literal would end before it.
    EXPECT_EQ(PercentEncode(std::string("\0/", 2)), "%00%2F");
}

} // namespace
} // namespace cddb
