// The status log as the program streams it to the terminal.
#include "status_log.h"

#include "base/log_text.h"

#include <gtest/gtest.h>

namespace cddb::cli {
namespace {

namespace lt = cddb::logtext;

// These tests pin the exact bytes LogPrinter produces from a sequence of log entries. S keeps an
// entry's text whole and Line drops its line end, so expected output can be built from the
// library's own constants. A printer carries state from one Format call to the next, and Finish
// closes the sequence.
std::string S(std::string_view text) { return std::string(text); }
std::string Line(std::string_view text) { return std::string(TrimLineEnd(text)); }

TEST(CliStatusLog, PrinterPutsEachEntryOnALineButJoinsConnecting) {
    LogPrinter p;
    std::string out;
    for (std::string_view e : {lt::kTitleQuery, lt::kConnecting, lt::kConnected, lt::kProcessing, lt::kHttpError,
                               std::string_view("Not Found"), lt::kClosed, std::string_view("Caf\xE9")})
        out += p.Format(e);
    // Connecting is expected as it stands, with Connected right behind it on the same line. "Not
    // Found" has no line end of its own but still gets one. The byte E9 comes out as UTF-8,
    // because a new printer reads entries as ISO-8859-1.
    out += p.Finish();
    EXPECT_EQ(out, Line(lt::kTitleQuery) + "\n" + S(lt::kConnecting) + Line(lt::kConnected) + "\n" +
                       Line(lt::kProcessing) + "\n" + Line(lt::kHttpError) + "\nNot Found\n" + Line(lt::kClosed) +
                       "\nCaf\xC3\xA9\n");
    // With nothing left open, a second Finish adds no stray line.
    EXPECT_EQ(p.Finish(), "");
}

TEST(CliStatusLog, PrinterEscapesControlCharactersInEitherCharset) {
    LogPrinter latin1;
    // The literal is split after \x9b because the compiler would otherwise read the 2 as another
    // hex digit.
    EXPECT_EQ(latin1.Format("500 \x1b]2;x\x07\x9b" "2J bad\r\n"), "500 \\x1b]2;x\\x07\\x9b2J bad\n");
    LogPrinter utf8;
    utf8.SetCharset(Charset::Utf8);
    // In UTF-8 the same control character takes two bytes, C2 9B, yet prints as the one escape
    // \x9b, while C3 A9 passes unchanged.
    EXPECT_EQ(utf8.Format("\xC3\xA9\xC2\x9B" "2J\x1b[0m\r\n"), "\xC3\xA9\\x9b2J\\x1b[0m\n");
}

} // namespace
} // namespace cddb::cli
