// Fuzz target: the reply as the client thread reads it, code, reason and
// body from the reader, or the rejected text, in both modes.
#include "fuzz_target.h"
#include "http/reply_reader.h"

CDDB_FUZZ_TARGET(http_reply) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (const auto mode : {cddb::HttpReplyReader::Mode::Get, cddb::HttpReplyReader::Mode::Submission}) {
        cddb::HttpReplyReader reader(mode, 1 << 20);
        reader.Feed(text);
        reader.Close();
        const bool failed = reader.GetPhase() == cddb::HttpReplyReader::Phase::Failed;
        const std::string raw = reader.Raw();
        const std::string statusLine = reader.StatusLine();
        const cddb::HttpReply reply = reader.TakeReply();
        if (!reply.parsed) {
            if (mode == cddb::HttpReplyReader::Mode::Submission) FUZZ_CHECK(reply.text == raw);
            continue;
        }
        // A GET is read on only with a status the reader accepts.
        FUZZ_CHECK(mode == cddb::HttpReplyReader::Mode::Submission || !failed);
        FUZZ_CHECK(reply.reason.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(reply.body.find('\0') == std::string::npos);
        // The reason is the rest of the status line after the code.
        FUZZ_CHECK(statusLine.ends_with(" " + reply.reason));
        FUZZ_CHECK(text.find(reply.body) != std::string_view::npos);
    }
    return 0;
}
