// Fuzz target: one HTTP exchange of the server, the request's bytes fed
// whole and in pieces, with the same answer either way. A submission may
// store a record, so each way has its own copy of the sample database; the
// two copies see the same requests and stay alike.
#include "fuzz_target.h"
#include "server_pieces.h"

#include "database.h"
#include "http_exchange.h"

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// A copy of the sample database in a folder of its own, removed at exit.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const char *name) {
        // In memory when it can be: a submission flushes what it stores.
        char shm[] = "/dev/shm/cddb-fuzz-XXXXXX", tmp[] = "/tmp/cddb-fuzz-XXXXXX";
        const char *folder = ::mkdtemp(shm);
        if (!folder) folder = ::mkdtemp(tmp);
        if (!folder) std::abort();
        root_ = fs::path(folder) / name;
        fs::copy(CDDB_FUZZ_SAMPLE_DB, root_, fs::copy_options::recursive);
        // The files' times as the sample's: motd's reply names its date, and
        // the two copies are made a moment apart, maybe across a second.
        for (const auto &entry : fs::recursive_directory_iterator(CDDB_FUZZ_SAMPLE_DB))
            if (entry.is_regular_file())
                fs::last_write_time(root_ / fs::relative(entry.path(), CDDB_FUZZ_SAMPLE_DB), entry.last_write_time());
        cddb::server::DatabaseOptions options;
        options.persistIndex = false;
        options.checkInterval = std::chrono::milliseconds(0);
        options.buildThreads = 1;
        db_.emplace(root_, nullptr, options);
    }
    ~ScratchDatabase() {
        db_.reset();
        std::error_code ec;
        fs::remove_all(root_.parent_path(), ec);
    }
    cddb::server::Database &Get() { return *db_; }

private:
    fs::path root_;
    std::optional<cddb::server::Database> db_;
};

} // namespace

CDDB_FUZZ_TARGET(server_http) {
    static ScratchDatabase wholeDb("whole"), piecesDb("pieces");
    cddb::fuzz::Input in(data, size);
    const uint32_t seed = in.Word();
    cddb::server::ServerLimits limits;
    limits.maxLineBytes = 64 + in.Byte() * 8;
    limits.maxHeaderCount = 1 + in.Byte() % 32;
    limits.maxHeaderBytes = 256 + in.Byte() * 32;
    limits.maxBodyBytes = 64 + in.Byte() * 64;
    const std::string_view bytes = in.Rest();
    const std::string whole = cddb::server::AnswerHttpBytes(wholeDb.Get(), bytes, limits);
    const std::string pieces = cddb::server::AnswerHttpPieces(piecesDb.Get(), cddb::fuzz::Pieces(bytes, seed), limits);
    FUZZ_CHECK(pieces == whole);
    // A simple request is answered by the body alone; any other by a status line.
    FUZZ_CHECK(!whole.empty());
    return 0;
}
