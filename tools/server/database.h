// The database folder in freedb's layout: the index built at start, reads,
// and stores that are atomic and serialized per record.
#pragma once

#include "fuzzy.h"
#include "record.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cddb::server {

// In the order lscat lists them.
extern const std::array<std::string_view, 11> kCategories;
// Position in kCategories of a name given in any case; -1 when it is none.
int CategoryIndex(std::string_view name);

struct Match {
    std::string category;
    uint32_t discid = 0;
    std::string dtitle;
};

struct QueryMatches {
    bool exact = false;
    std::vector<Match> matches; // in category order, then by disc id
};

// A text file of the database folder (motd, sites), in UTF-8.
struct SideFile {
    std::string text;
    std::time_t modified = 0;
};

class Database {
public:
    // Indexes every record under root; warnings name the files left out.
    explicit Database(std::filesystem::path root, std::vector<std::string> *warnings = nullptr);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    const std::filesystem::path &Root() const { return root_; }

    QueryMatches Query(uint32_t discid, const DiscShape &shape) const;
    // The record in UTF-8 with LF line ends; nullopt when there is none.
    std::optional<std::string> Read(std::string_view category, uint32_t discid) const;
    // Indexed records per category, in kCategories order.
    std::array<std::size_t, 11> Counts() const;
    std::optional<SideFile> ReadSideFile(std::string_view name) const;

    struct StoreOutcome {
        enum Kind { Stored, Stale, Failed } kind = Failed;
        int32_t storedRevision = 0; // for Stale
        std::string error;          // for Failed
    };
    // Holding the lock of that record: compares the revision with the stored
    // record's, then, unless dryRun, writes a temporary file, flushes it,
    // renames it into place and files it in the index. text is UTF-8 with LF
    // line ends; facts are its own.
    StoreOutcome Store(std::string_view category, uint32_t discid, std::string_view text,
                       const RecordFacts &facts, bool dryRun);

private:
    struct Entry {
        int category;
        uint32_t discid;
        DiscShape shape;
        std::string dtitle;
    };
    using EntryPtr = std::shared_ptr<const Entry>;

    void File(EntryPtr entry); // indexLock_ held exclusively
    static EntryPtr MakeEntry(int category, uint32_t discid, const RecordFacts &facts);

    std::filesystem::path root_;
    mutable std::shared_mutex indexLock_;
    std::unordered_map<uint32_t, std::vector<EntryPtr>> byId_;
    // Track count, then disc length in seconds: an inexact search reads only
    // the discs of its count whose length is within the tolerance.
    std::map<std::size_t, std::multimap<int32_t, EntryPtr>> byShape_;
    std::array<std::mutex, 64> recordLocks_;
    std::atomic<uint64_t> tempCounter_{0};
};

} // namespace cddb::server
