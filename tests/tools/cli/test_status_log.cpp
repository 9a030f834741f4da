// The status log as the program reads it: failure messages, verdicts, the
// end of an exchange and the text streamed to the terminal.
#include "status_log.h"

#include "base/log_text.h"

#include <gtest/gtest.h>

namespace cddb::cli {
namespace {

using namespace std::chrono_literals;
namespace lt = cddb::logtext;

std::string S(std::string_view text) { return std::string(text); }
std::string Line(std::string_view text) { return std::string(TrimLineEnd(text)); }

TEST(CliStatusLog, FailureMessageIsTheLastWordThatIsNotProgress) {
    struct Case {
        std::vector<std::string> log;
        std::string message;
    } cases[] = {
        {{S(lt::kTitleQuery), S(lt::kConnecting), lt::WithCode(lt::kClosedWithError, 1)},
         Line(lt::WithCode(lt::kClosedWithError, 0x1))},
        {{S(lt::kTitleQuery), S(lt::kConnecting), lt::WithCode(lt::kConnectFailed, 0x6F),
          lt::WithCode(lt::kClosedWithError, 0x6F)},
         Line(lt::WithCode(lt::kConnectFailed, 0x6F))},
        // The handler's line may come before or after the closing line.
        {{S(lt::kTitleQuery), S(lt::kConnecting), S(lt::kConnected), S(lt::kWaiting),
          S(lt::kReceiving), S(lt::kProcessing), "No match found\r\n", S(lt::kClosed)},
         "No match found"},
        {{S(lt::kTitleRead), S(lt::kConnecting), S(lt::kConnected), S(lt::kProcessing), S(lt::kHttpError),
          "Not Found", S(lt::kClosed)},
         "HTTP Error: Not Found"},
        {{S(lt::kTitleMotd), S(lt::kProcessing),
          S(lt::kHttpParserError), "garbage\r\nmore\r\n"},
         "HTTP response parser error: garbage"},
        {{S(lt::kTitleWhom), S(lt::kConnecting), S(lt::kConnected), S(lt::kWhomParserError)},
         S(lt::kWhomParserError)},
        {{S(lt::kTitleStat), S(lt::kConnecting), S(lt::kConnected)}, ""},
        // An HTTP status says more than the failed close that follows it.
        {{S(lt::kTitleMotd), S(lt::kProcessing), S(lt::kHttpError), "Service Unavailable",
          lt::WithCode(lt::kClosedWithError, 2)},
         "HTTP Error: Service Unavailable"},
    };
    for (const Case &c : cases) EXPECT_EQ(FailureMessage(c.log), c.message) << c.log.back();
}

TEST(CliStatusLog, TheVerdictFollowsTheProcessingLine) {
    std::vector<std::string> accepted = {S(lt::kTitleSubmit), S(lt::kConnecting), S(lt::kConnected),
                                         S(lt::kSending), S(lt::kClosed),
                                         S(lt::kProcessing), "OK, submission has been sent."};
    EXPECT_EQ(SubmissionVerdict(accepted), "OK, submission has been sent.");
    EXPECT_TRUE(IsAcceptedVerdict(*SubmissionVerdict(accepted)));

    std::vector<std::string> refused = {S(lt::kTitleSubmit), S(lt::kProcessing),
                                        "Invalid category: opera", S(lt::kClosed)};
    EXPECT_EQ(SubmissionVerdict(refused), "Invalid category: opera");
    EXPECT_FALSE(IsAcceptedVerdict("Invalid category: opera"));

    EXPECT_EQ(SubmissionVerdict({S(lt::kTitleSubmit), S(lt::kConnecting), lt::WithCode(lt::kConnectFailed, 0x6F)}),
              std::nullopt);
}

TEST(CliStatusLog, ErrorCodesAreExplained) {
    const std::string closed2 = Line(lt::WithCode(lt::kClosedWithError, 2)), closed1 = Line(lt::WithCode(lt::kClosedWithError, 1));
    const std::string refused = Line(lt::WithCode(lt::kConnectFailed, 0x6F)), odd = Line(lt::WithCode(lt::kConnectFailed, 0x274D));
    EXPECT_EQ(ExplainFailure(closed2, "127.0.0.1:9"),
              closed2 + ": no usable reply from 127.0.0.1:9 (refused, unreachable, silent or an HTTP error)");
    EXPECT_EQ(ExplainFailure(closed1, "h:80"), closed1 + ": the request to h:80 could not be set up");
    EXPECT_EQ(ExplainFailure(refused, "h:80"), refused + ": Connection refused (h:80)");
    EXPECT_EQ(ExplainFailure(odd, "h:80"), odd);
    EXPECT_EQ(ExplainFailure("No match for disc ID 02000a01.", "h:80"), "No match for disc ID 02000a01.");
    EXPECT_EQ(ExplainFailure(Line(lt::kHttpError) + ": Not Found", "h:80"),
              Line(lt::kHttpError) + ": Not Found (an HTTP error status from h:80)");
}

TEST(CliStatusLog, AnExchangeEndsAtResultAndCloseOrAfterAQuietGrace) {
    const auto t0 = Clock::now();
    {
        ExchangeEnd end(false, 300ms);
        end.OnResult(t0);
        EXPECT_FALSE(end.Done(t0 + 100ms)); // waits for the closing line
        end.OnEntry(S(lt::kClosed), t0 + 100ms);
        EXPECT_TRUE(end.Done(t0 + 100ms));
    }
    {
        ExchangeEnd end(false, 300ms);
        end.OnEntry(S(lt::kClosed), t0);
        EXPECT_FALSE(end.Done(t0 + 200ms));
        end.OnEntry("No match found\r\n", t0 + 200ms); // a late handler line restarts the grace
        EXPECT_FALSE(end.Done(t0 + 400ms));
        EXPECT_TRUE(end.Done(t0 + 500ms));
    }
    {
        ExchangeEnd end(true, 300ms);
        end.OnEntry(S(lt::kClosed), t0);
        end.OnEntry(S(lt::kProcessing), t0);
        EXPECT_FALSE(end.Done(t0));
        end.OnEntry("OK, submission has been sent.", t0);
        EXPECT_TRUE(end.Done(t0));
    }
    {
        ExchangeEnd end(false, 300ms);
        end.OnEntry(S(lt::kConnecting), t0);
        EXPECT_FALSE(end.Done(t0 + 10s)); // only the overall time-out ends this one
    }
}

TEST(CliStatusLog, PrinterPutsEachEntryOnALineButJoinsConnecting) {
    LogPrinter p;
    std::string out;
    for (std::string_view e : {lt::kTitleQuery, lt::kConnecting, lt::kConnected, lt::kProcessing, lt::kHttpError,
                               std::string_view("Not Found"), lt::kClosed, std::string_view("Caf\xE9")})
        out += p.Format(e);
    out += p.Finish();
    EXPECT_EQ(out, Line(lt::kTitleQuery) + "\n" + S(lt::kConnecting) + Line(lt::kConnected) + "\n" +
                       Line(lt::kProcessing) + "\n" + Line(lt::kHttpError) + "\nNot Found\n" + Line(lt::kClosed) +
                       "\nCaf\xC3\xA9\n");
    EXPECT_EQ(p.Finish(), "");
}

TEST(CliStatusLog, PrinterEscapesControlCharactersInEitherCharset) {
    LogPrinter latin1;
    EXPECT_EQ(latin1.Format("500 \x1b]2;x\x07\x9b" "2J bad\r\n"), "500 \\x1b]2;x\\x07\\x9b2J bad\n");
    LogPrinter utf8;
    utf8.SetCharset(Charset::Utf8);
    EXPECT_EQ(utf8.Format("\xC3\xA9\xC2\x9B" "2J\x1b[0m\r\n"), "\xC3\xA9\\x9b2J\\x1b[0m\n");
}

} // namespace
} // namespace cddb::cli
