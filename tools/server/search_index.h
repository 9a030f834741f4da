// The full-text index of the database's records, kept by SQLite's FTS5 in
// a file beside the mapped index (DIR/.cddb-search), or in memory for a
// small folder. It is never the truth: built from the folder at first
// start, brought up to date from the database's changes, rebuilt when it is
// damaged or too much of it is stale, and a hit is always read back from
// the folder before it is shown.
//
// One thread writes (build, changes); searches run on any thread, each on a
// connection of its own taken from a small pool.
#pragma once

#include "search_query.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cddb::server {

class Database;

// Matches ranked: this many of all, and as many of those in the artist or
// title (see SearchIndex::Search).
constexpr std::size_t kSearchRankWindow = 1000;
// Matches are counted up to this many; a total at it is "at least".
constexpr std::size_t kSearchCountCap = 10000;

struct SearchDocument {
    std::string artist, title, trackArtists, tracks, year, genre, category;
};
// What the index holds of a record (UTF-8, LF line ends).
SearchDocument DocumentOf(std::string_view category, std::string_view text);

struct SearchOptions {
    std::filesystem::path file; // empty: ".cddb-search" in the root
    // A folder of fewer records keeps its index in memory (built again at
    // each start, in milliseconds) unless the file exists already.
    std::size_t persistFrom = 4096;
    // Changes are gathered this long before one transaction writes them.
    std::chrono::milliseconds batchDelay{100};
    // Rebuilt when this share of the indexed rows are no longer live.
    double staleShare = 0.25;
    unsigned buildThreads = 0; // readers of the first build; zero: one per core
    std::size_t connections = 8; // concurrent searches at most
};

struct SearchHit {
    int category = 0;
    uint32_t discid = 0;
};

struct SearchPage {
    std::size_t total = 0;
    bool capped = false; // total is kSearchCountCap: there are more
    std::vector<SearchHit> hits;
};

enum class SearchFailure {
    Building,  // not ready yet: the first build or a rebuild is under way
    Busy,      // every connection in use past the wait
    Failed,    // the index failed (it is being rebuilt)
};

class SearchIndex {
public:
    // Starts the thread that builds or checks the index and then follows
    // db, which must outlive this object; attaches itself to db for the
    // pages to find.
    SearchIndex(Database &db, SearchOptions options = {});
    ~SearchIndex();
    SearchIndex(const SearchIndex &) = delete;
    SearchIndex &operator=(const SearchIndex &) = delete;

    // The best matches first: an exact match of the whole artist or title
    // field, then matches in the artist and title before matches in track
    // titles. Only the first kSearchRankWindow matches found are ranked,
    // and as many more of those in the artist or title; offset + limit
    // beyond them gives nothing more.
    std::variant<SearchPage, SearchFailure> Search(const SearchQuery &query, std::size_t offset,
                                                   std::size_t limit) const;

    // A record was stored, removed or found changed.
    void Changed(int category, uint32_t discid);
    // The folder was rescanned: every record is compared again.
    void Reconcile();

    bool Ready() const;
    // Waits until every change handed in so far is searchable, or timeout.
    bool WaitCurrent(std::chrono::milliseconds timeout) const;

    // For the start-up log: where the index is and how it was found.
    std::string Describe() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
    Database &db_;
};

// Whether an index at file would fit: the disk holding it has room for
// about twice what records of this many need (the build writes a copy).
bool SearchIndexFits(const std::filesystem::path &file, std::size_t records, std::string *why);

} // namespace cddb::server
