// The status log as the program reads it: failure messages, verdicts, the
// end of an exchange and the text streamed to the terminal.
#include "status_log.h"

#include <gtest/gtest.h>

namespace cddb::cli {
namespace {

using namespace std::chrono_literals;

TEST(CliStatusLog, FailureMessageIsTheLastWordThatIsNotProgress) {
    struct Case {
        std::vector<std::string> log;
        const char *message;
    } cases[] = {
        {{"CDDB Query\r\n", "Connecting...", "Connection closed! (Error code: 0x00000001)\r\n"},
         "Connection closed! (Error code: 0x00000001)"},
        {{"CDDB Query\r\n", "Connecting...", "Connection failed! (Error code: 0x0000006F)\r\n",
          "Connection closed! (Error code: 0x0000006F)\r\n"},
         "Connection failed! (Error code: 0x0000006F)"},
        // The handler's line may come before or after the closing line.
        {{"CDDB Query\r\n", "Connecting...", "Connected.\r\n", "Waiting for the response...\r\n",
          "Receiving response...\r\n", "Processing response...\r\n", "No match found\r\n", "Connection closed.\r\n"},
         "No match found"},
        {{"CDDB Read\r\n", "Connecting...", "Connected.\r\n", "Processing response...\r\n", "HTTP Error\r\n",
          "Not Found", "Connection closed.\r\n"},
         "HTTP Error: Not Found"},
        {{"CDDB Motd\r\n", "Processing response...\r\n",
          "HTTP response parser error, rejected response follows:\r\n\r\n", "garbage\r\nmore\r\n"},
         "HTTP response parser error: garbage"},
        {{"CDDB Whom\r\n", "Connecting...", "Connected.\r\n", "Parser error -> invalid data"},
         "Parser error -> invalid data"},
        {{"CDDB Stat\r\n", "Connecting...", "Connected.\r\n"}, ""},
        // An HTTP status says more than the failed close that follows it.
        {{"CDDB Motd\r\n", "Processing response...\r\n", "HTTP Error\r\n", "Service Unavailable",
          "Connection closed! (Error code: 0x00000002)\r\n"},
         "HTTP Error: Service Unavailable"},
    };
    for (const Case &c : cases) EXPECT_EQ(FailureMessage(c.log), c.message) << c.log.back();
}

TEST(CliStatusLog, TheVerdictFollowsTheProcessingLine) {
    std::vector<std::string> accepted = {"CDDB Submit\r\n", "Connecting...", "Connected.\r\n",
                                         "Sending request...\r\n", "Connection closed.\r\n",
                                         "Processing response...\r\n", "OK, submission has been sent."};
    EXPECT_EQ(SubmissionVerdict(accepted), "OK, submission has been sent.");
    EXPECT_TRUE(IsAcceptedVerdict(*SubmissionVerdict(accepted)));

    std::vector<std::string> refused = {"CDDB Submit\r\n", "Processing response...\r\n",
                                        "Invalid category: opera", "Connection closed.\r\n"};
    EXPECT_EQ(SubmissionVerdict(refused), "Invalid category: opera");
    EXPECT_FALSE(IsAcceptedVerdict("Invalid category: opera"));

    EXPECT_EQ(SubmissionVerdict({"CDDB Submit\r\n", "Connecting...", "Connection failed! (Error code: 0x0000006F)\r\n"}),
              std::nullopt);
}

TEST(CliStatusLog, ErrorCodesAreExplained) {
    EXPECT_EQ(ExplainFailure("Connection closed! (Error code: 0x00000002)", "127.0.0.1:9"),
              "Connection closed! (Error code: 0x00000002): no usable reply from 127.0.0.1:9 (refused, unreachable, silent or an HTTP error)");
    EXPECT_EQ(ExplainFailure("Connection closed! (Error code: 0x00000001)", "h:80"),
              "Connection closed! (Error code: 0x00000001): the request to h:80 could not be set up");
    EXPECT_EQ(ExplainFailure("Connection failed! (Error code: 0x0000006F)", "h:80"),
              "Connection failed! (Error code: 0x0000006F): Connection refused (h:80)");
    EXPECT_EQ(ExplainFailure("Connection failed! (Error code: 0x0000274D)", "h:80"),
              "Connection failed! (Error code: 0x0000274D)");
    EXPECT_EQ(ExplainFailure("No match for disc ID 02000a01.", "h:80"), "No match for disc ID 02000a01.");
    EXPECT_EQ(ExplainFailure("HTTP Error: Not Found", "h:80"), "HTTP Error: Not Found (an HTTP error status from h:80)");
}

TEST(CliStatusLog, AnExchangeEndsAtResultAndCloseOrAfterAQuietGrace) {
    const auto t0 = Clock::now();
    {
        ExchangeEnd end(false, 300ms);
        end.OnResult(t0);
        EXPECT_FALSE(end.Done(t0 + 100ms)); // waits for the closing line
        end.OnEntry("Connection closed.\r\n", t0 + 100ms);
        EXPECT_TRUE(end.Done(t0 + 100ms));
    }
    {
        ExchangeEnd end(false, 300ms);
        end.OnEntry("Connection closed.\r\n", t0);
        EXPECT_FALSE(end.Done(t0 + 200ms));
        end.OnEntry("No match found\r\n", t0 + 200ms); // a late handler line restarts the grace
        EXPECT_FALSE(end.Done(t0 + 400ms));
        EXPECT_TRUE(end.Done(t0 + 500ms));
    }
    {
        ExchangeEnd end(true, 300ms);
        end.OnEntry("Connection closed.\r\n", t0);
        end.OnEntry("Processing response...\r\n", t0);
        EXPECT_FALSE(end.Done(t0));
        end.OnEntry("OK, submission has been sent.", t0);
        EXPECT_TRUE(end.Done(t0));
    }
    {
        ExchangeEnd end(false, 300ms);
        end.OnEntry("Connecting...", t0);
        EXPECT_FALSE(end.Done(t0 + 10s)); // only the overall time-out ends this one
    }
}

TEST(CliStatusLog, PrinterPutsEachEntryOnALineButJoinsConnecting) {
    LogPrinter p;
    std::string out;
    for (const char *e : {"CDDB Query\r\n", "Connecting...", "Connected.\r\n", "Processing response...\r\n",
                          "HTTP Error\r\n", "Not Found", "Connection closed.\r\n", "Caf\xE9"})
        out += p.Format(e);
    out += p.Finish();
    EXPECT_EQ(out, "CDDB Query\nConnecting...Connected.\nProcessing response...\nHTTP Error\nNot Found\n"
                   "Connection closed.\nCaf\xC3\xA9\n");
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
