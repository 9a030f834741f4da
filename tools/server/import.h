// Loading freedb dump archives (tar, plain or with bzip2, gzip or xz) into
// the database folder: each member "category/discid" is checked as a
// submission is, and stored as a submission is.
#pragma once

#include "database.h"
#include "submission.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cddb::server {

// What a dump member holds: a record to store, or why it is left out.
struct MemberVerdict {
    std::optional<CheckedRecord> record;
    std::string reason;
};

// The checks of one member, writing nothing: its path in the archive and its
// bytes (Latin-1 or UTF-8, as the dump has them) in, a verdict out.
MemberVerdict CheckDumpMember(std::string_view path, std::string_view bytes);

struct ImportCounts {
    uint64_t imported = 0;
    uint64_t duplicates = 0; // the stored record's revision is as high
    uint64_t invalid = 0;    // refused by the checks
    uint64_t other = 0;      // no record: another kind of member or name
};

struct ImportResult {
    ImportCounts counts;
    bool ok = false;   // the archive was read to its end and every store worked
    std::string error; // when not ok
};

struct ImportHooks {
    // A member left out and why ("rock/1a2b3c4d: ...").
    std::function<void(const std::string &)> skipped;
    // Bytes of the archive file read so far, now and then.
    std::function<void(uint64_t done, uint64_t total, const ImportCounts &)> progress;
};

struct ImportOptions {
    // Threads that check and store members; 0: from the number of cores.
    unsigned workers = 0;
    // A compressed archive is decompressed by a program of its own cores
    // (lbzip2, pigz, xz) when one is installed; false, or none installed:
    // by the reading thread itself.
    bool decompressorProgram = true;
};

// Reads the archive on this thread while workers check and store its
// members; members of one record are stored in the archive's order. The
// hooks are called from any of the threads, one call at a time.
ImportResult ImportArchive(Database &db, const std::string &file, const ImportHooks &hooks = {},
                           const ImportOptions &options = {});

// "cddb-server import --db DIR FILE...": the exit code.
int RunImportCommand(int argc, char **argv);

} // namespace cddb::server
