// Fuzz target: the server's submission checks, headers and body made of the
// input. A submission is taken or refused; a taken record passes the record
// checks again as stored, and a refusal is one status line.
#include "fuzz_target.h"

#include "record.h"
#include "submission.h"

#include <string>

CDDB_FUZZ_TARGET(server_submission) {
    cddb::fuzz::Input in(data, size);
    cddb::server::HeaderMap headers;
    const int count = in.Byte() % 9;
    for (int i = 0; i < count; ++i) {
        const std::string name(in.Piece());
        headers[name] = std::string(in.Piece());
    }
    const std::string_view body = in.Rest();

    const cddb::server::SubmissionVerdict verdict = cddb::server::CheckSubmission(headers, body);
    if (!verdict.record) {
        const std::string &reply = verdict.reply;
        FUZZ_CHECK(reply.size() >= 5 && reply.ends_with("\r\n") && reply.find('\n') == reply.size() - 1);
        FUZZ_CHECK(reply[0] >= '2' && reply[0] <= '5');
        return 0;
    }
    const cddb::server::CheckedRecord &record = *verdict.record;
    FUZZ_CHECK(cddb::server::CategoryIndex(record.category) >= 0);
    FUZZ_CHECK(record.text.find('\r') == std::string::npos && record.text.ends_with('\n'));
    FUZZ_CHECK(!cddb::server::FindRecordProblem(record.text));
    FUZZ_CHECK(!cddb::server::CheckRecordText(record.discid, record.text, false));
    FUZZ_CHECK(cddb::server::NormalizeLineEnds(record.text) == record.text);
    return 0;
}
