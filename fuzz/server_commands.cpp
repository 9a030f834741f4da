// Fuzz target: the server's command parser and dispatcher over the sample
// database. Each input line is one command of a session (proto may change
// its level); the rest of the input, cut in pieces, makes a cddb.cgi
// request. Every reply is a status line of three digits and CR LF lines.
#include "fuzz_target.h"

#include "commands.h"
#include "database.h"

#include <string>
#include <string_view>

namespace {

using std::string_view;

cddb::server::Database &SampleDatabase() {
    cddb::server::DatabaseOptions options;
    options.persistIndex = false;
    options.checkInterval = std::chrono::milliseconds(0);
    options.buildThreads = 1;
    static cddb::server::Database db(CDDB_FUZZ_SAMPLE_DB, nullptr, options);
    return db;
}

void CheckReply(string_view reply) {
    FUZZ_CHECK(reply.size() >= 5 && reply.ends_with("\r\n"));
    FUZZ_CHECK(reply[0] >= '1' && reply[0] <= '5');
    FUZZ_CHECK(reply[1] >= '0' && reply[1] <= '9' && reply[2] >= '0' && reply[2] <= '9');
    FUZZ_CHECK(reply[3] == ' ' || reply[3] == '-' || reply[3] == '\r');
    // Every line ends with CR LF; no bare CR or LF gets out.
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (reply[i] == '\n') FUZZ_CHECK(i > 0 && reply[i - 1] == '\r');
        if (reply[i] == '\r') FUZZ_CHECK(i + 1 < reply.size() && reply[i + 1] == '\n');
    }
}

} // namespace

CDDB_FUZZ_TARGET(server_commands) {
    const cddb::server::Database &db = SampleDatabase();
    cddb::fuzz::Input in(data, size);
    const cddb::server::ServerStatus status{};

    // The session: up to eight command lines.
    int level = 1;
    const string_view session = in.Piece();
    std::size_t start = 0;
    for (int n = 0; n < 8 && start < session.size(); ++n) {
        std::size_t end = session.find('\n', start);
        if (end == string_view::npos) end = session.size();
        const std::vector<std::string> words = cddb::server::Words(session.substr(start, end - start));
        start = end + 1;
        const std::string reply = cddb::server::RunCommand(db, words, level, status);
        CheckReply(reply);
        FUZZ_CHECK(level >= 1 && level <= cddb::server::kMaxProtocolLevel);
    }

    // One cddb.cgi request; an absent field is one the input does not reach.
    cddb::server::CgiFields fields;
    const uint8_t present = in.Byte();
    const string_view cmd = in.Piece(), hello = in.Piece(), proto = in.Piece();
    if (present & 1) fields.cmd = std::string(cmd);
    if (present & 2) fields.hello = std::string(hello);
    if (present & 4) fields.proto = std::string(proto);
    const cddb::server::CgiReply reply = cddb::server::RunCgiCommand(db, fields, status);
    CheckReply(reply.body);
    return 0;
}
