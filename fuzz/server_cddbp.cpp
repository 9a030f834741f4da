// Fuzz target: a whole line protocol session over the sample database, the
// client's bytes fed whole and in pieces, with the same transcript either
// way. Every reply line ends with CR LF.
#include "fuzz_target.h"
#include "server_pieces.h"

#include "cddbp.h"
#include "database.h"

namespace {

const cddb::server::Database &SampleDatabase() {
    cddb::server::DatabaseOptions options;
    options.persistIndex = false;
    options.checkInterval = std::chrono::milliseconds(0);
    options.buildThreads = 1;
    static const cddb::server::Database db(CDDB_FUZZ_SAMPLE_DB, nullptr, options);
    return db;
}

} // namespace

CDDB_FUZZ_TARGET(server_cddbp) {
    cddb::fuzz::Input in(data, size);
    const uint32_t seed = in.Word();
    const std::size_t maxLine = 16 + in.Byte() * 4;
    const std::string_view bytes = in.Rest();
    const cddb::server::Database &db = SampleDatabase();
    const std::string whole = cddb::server::RunCddbpTranscript(db, bytes, maxLine);
    FUZZ_CHECK(cddb::server::RunCddbpPieces(db, cddb::fuzz::Pieces(bytes, seed), maxLine) == whole);
    FUZZ_CHECK(whole.ends_with("\r\n"));
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (whole[i] == '\n') FUZZ_CHECK(i > 0 && whole[i - 1] == '\r');
        if (whole[i] == '\r') FUZZ_CHECK(i + 1 < whole.size() && whole[i + 1] == '\n');
    }
    return 0;
}
