// The review folder of a server whose submissions are spooled: each
// accepted submission is a file there, outside the database and so not
// served, until an operator accepts it into the database or rejects it.
#pragma once

#include "database.h"
#include "submission.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::server {

struct SpoolEntry {
    std::string id; // the file's name: "<category>-<discid>-<seconds>-<n>"
    std::string category;
    uint32_t discid = 0;
    std::string email;
    std::string from; // the submitter's address, when known
    std::time_t received = 0;
    std::string text; // the record, UTF-8 with LF line ends
};

// The entry's file: a few header lines, an empty line, the record.
std::string SpoolFileText(const SpoolEntry &entry);
// nullopt when text is no entry file.
std::optional<SpoolEntry> ParseSpoolFile(std::string_view id, std::string_view text);
// A name an entry may have: no path, no dot file.
bool ValidSpoolId(std::string_view id);

// Writes a checked record into dir, whole or not at all (a temporary name
// renamed into place, never over another entry). The new id, or nullopt
// with error.
std::optional<std::string> SpoolRecord(const std::string &dir, const CheckedRecord &record, std::string_view email,
                                       std::string_view from, std::string *error);

// Entries oldest first; files that are no entries are left out.
std::optional<std::vector<SpoolEntry>> ListSpool(const std::string &dir, std::string *error);
std::optional<SpoolEntry> ReadSpoolEntry(const std::string &dir, std::string_view id, std::string *error);

// Checks the entry again and stores it in db; on success the entry is
// removed. The outcome line for the operator; ok tells success.
std::string AcceptSpoolEntry(Database &db, const std::string &dir, const SpoolEntry &entry, bool *ok);
bool RemoveSpoolEntry(const std::string &dir, std::string_view id, std::string *error);

// "cddb-server spool --spool DIR --db DIR list|show ID|accept ID|reject ID".
int RunSpoolCommand(int argc, char **argv);

} // namespace cddb::server
