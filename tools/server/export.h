// Writing a freedb-style update archive of a database folder, so that
// another mirror's import makes it serve the same answers: tar, members
// "<category>/<discid>", a record filed under several of its DISCIDs written
// once and linked under the others.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cddb::server {

struct ExportOptions {
    // Only records stored or changed at or after this time (a file's
    // modification time); nullopt: every record.
    std::optional<std::time_t> since;
    // A compressing program of its own cores (lbzip2, pigz, xz) when one is
    // installed; false, or none installed: libarchive compresses.
    bool compressorProgram = true;
};

struct ExportResult {
    uint64_t records = 0; // members written with their bytes
    uint64_t links = 0;   // members written as hard links
    uint64_t refused = 0; // files that fail the record rule, left out
    bool ok = false;
    std::string error;
};

// The compression follows the name: .tar, .tar.gz or .tgz, .tar.xz, and
// bzip2 for anything else (.tar.bz2). The archive is written beside file
// and renamed into place when whole. refused is told each file left out.
ExportResult ExportArchive(const std::filesystem::path &db, const std::string &file, const ExportOptions &options,
                           const std::function<void(const std::string &)> &refused = {});

// "YYYY-MM-DD" as midnight UTC; nullopt when it is no such date.
std::optional<std::time_t> ParseDay(std::string_view text);

// "cddb-server export --db DIR [--since YYYY-MM-DD] FILE": the exit code.
int RunExportCommand(int argc, char **argv);

} // namespace cddb::server
