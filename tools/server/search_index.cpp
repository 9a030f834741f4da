// The FTS5 table holds no text of its own (content=''): its rows are named
// by a sequential id, and the table doc maps each live id to its record and
// the stamp of the file it was read from. A contentless row cannot be
// deleted without its old text, so a record that changes gets a new id and
// its old rows stay behind, found but joined to nothing; when too many are
// left the index is built anew. Ids in filing order keep the doclists'
// deltas small.
#include "search_index.h"

#include "charset.h"
#include "database.h"
#include "disc_view.h"
#include "event_log.h"
#include "folder.h"
#include "record.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <set>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace cddb::server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Bumped whenever the schema or what a row holds changes: an index of
// another format is built anew.
constexpr std::string_view kFormat = "cddb-search 1";

// The texts themselves are not stored in f, so doc is the only way back from a matching rowid to a
// record. The key column is not declared unique: ApplyChanges keeps one live row per key by
// deleting the old row before it inserts the new one.
constexpr std::string_view kSchema =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value);"
    // One prefix index, for the one-letter prefix a search box sends at
    // its first key: longer prefixes are read from the terms themselves.
    "CREATE VIRTUAL TABLE f USING fts5(artist, title, tartist, track, year, genre, category,"
    " content='', tokenize='unicode61 remove_diacritics 2', prefix='1', detail=full);"
    "CREATE TABLE doc(id INTEGER PRIMARY KEY, key INTEGER NOT NULL, stamp INTEGER NOT NULL);";
// Insert binds these by position: ?1 is the id, ?2 to ?8 follow the column order of kSchema. A
// column added to the table has to be added here, in Insert and in kWeights together.
constexpr std::string_view kInsertRow = "INSERT INTO f(rowid, artist, title, tartist, track, year, genre, category) "
                                        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Takes the same id as the row just put into f; the join of the two tables rests on that.
constexpr std::string_view kInsertDoc = "INSERT INTO doc(id, key, stamp) VALUES(?1, ?2, ?3)";
// After the first load: filling an index in key order would cost more.
constexpr std::string_view kDocIndex = "CREATE INDEX IF NOT EXISTS doc_key ON doc(key, stamp);";

// Column weights of the ranking, in the table's column order.
constexpr std::array<double, 7> kWeights = {10, 10, 4, 2, 1, 1, 1};
// Positions in the column list of kSchema; RankFunction uses them both as bit numbers and as
// column arguments to FTS5.
constexpr int kArtistColumn = 0, kTitleColumn = 1;

using Key = RecordKey;

// Of the stamp as the mapped index keeps it (time and size folded into a
// tag), so that the view's stamps and a file's own compare alike.
int64_t StampHash(const FileStamp &full) {
    // Tagged first, so that a stamp taken from a file (ReadRecord, Build) and one listed by the
    // database (Records) give the same hash. Without it ReconcileNow would find unchanged records
    // different and read them again.
    const FileStamp s = Tagged(full);
    // Inode, time and size are mixed into one number. A change to this mix makes the stamps
    // already stored in doc useless for comparison, so it calls for a new kFormat as well.
    uint64_t h = s.ino * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(s.mtimeNs) ^ (s.size << 40);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    // Keeping 31 bits leaves the value non-negative, and SQLite then needs no more than four bytes
    // for it.
    return static_cast<int64_t>(h & 0x7fffffff); // four bytes in a row
}

// Tells errors that make the index file itself suspect from passing ones such as SQLITE_BUSY. The
// mask reduces an extended code to its primary one: SQLITE_IOERR_READ is 266, and 266 & 0xff is
// 10, SQLITE_IOERR.
bool Damage(int code) {
    code &= 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_IOERR || code == SQLITE_FORMAT ||
           code == SQLITE_CANTOPEN;
}

// The v2 close accepts a connection that still has unfinalized statements: it lives on until the
// last of them is finalized, where plain sqlite3_close would refuse.
struct CloseDb {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
struct Finalize {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, Finalize>;

// Not derived from std::exception, so a handler for that type does not catch it; Run has a clause
// for each.
struct SqlError {
    int code;
    std::string text;
};

// Takes the result of a step as well as of a prepare, since SQLITE_ROW and SQLITE_DONE pass. The
// text is the connection's latest message, so call it before other work on the same connection
// replaces it.
void Check(sqlite3 *db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) throw SqlError{rc, sqlite3_errmsg(db)};
}

// Runs one or several statements separated by semicolons and drops whatever rows they return. The
// SQL is copied because sqlite3_exec needs a terminating zero, which a string_view does not
// promise.
void Exec(sqlite3 *db, std::string_view sql) {
    char *error = nullptr;
    const int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // The message is copied into the exception before sqlite3_free releases it.
        SqlError e{rc, error ? error : sqlite3_errstr(rc)};
        sqlite3_free(error);
        throw e;
    }
}

// Compiles the first statement of sql only. On failure SQLite leaves s null, so throwing before
// the pointer has an owner loses nothing. The persistent flag tells SQLite the statement will be
// kept and reused.
StmtPtr Prepare(sqlite3 *db, std::string_view sql) {
    sqlite3_stmt *s = nullptr;
    Check(db, sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                                 nullptr));
    return StmtPtr(s);
}

// SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer need not outlive the
// call. The first parameter is number 1, not 0.
void BindText(sqlite3_stmt *s, int at, std::string_view text) {
    sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Higher is better: each phrase found in a column adds that column's
// weight once (a word in twelve track titles counts as one), a phrase set
// that fills the whole artist or title field adds far more, and a shorter
// artist and title win a tie.
void RankFunction(const Fts5ExtensionApi *x, Fts5Context *ctx, sqlite3_context *out, int, sqlite3_value **) {
    const int phrases = x->xPhraseCount(ctx);
    // One byte for each phrase, one bit in it for each column the phrase was found in. Setting a
    // bit twice changes nothing, which is how repeated hits in a column count once. Instances of
    // phrases beyond the array are left out.
    std::array<uint8_t, kMaxSearchTerms + 1> columns{};
    int instances = 0;
    if (x->xInstCount(ctx, &instances) != SQLITE_OK) return sqlite3_result_double(out, 0);
    for (int i = 0; i < instances; ++i) {
        int phrase = 0, column = 0, offset = 0;
        if (x->xInst(ctx, i, &phrase, &column, &offset) != SQLITE_OK) break;
        if (phrase >= 0 && phrase < static_cast<int>(columns.size()) && column >= 0 && column < 8)
            columns[static_cast<std::size_t>(phrase)] |= static_cast<uint8_t>(1u << column);
    }
    double score = 0;
    int words = 0;
    // Starts with all bits set and is narrowed by each phrase, so after the loop a bit survives
    // only for a column that holds all the phrases.
    uint8_t everyPhrase = 0xff;
    for (int p = 0; p < phrases && p < static_cast<int>(columns.size()); ++p) {
        // Counts tokens, not phrases: a phrase of two words adds 2. The sum is compared with the
        // field lengths below, which are in tokens too.
        words += x->xPhraseSize(ctx, p);
        everyPhrase &= columns[static_cast<std::size_t>(p)];
        for (std::size_t c = 0; c < kWeights.size(); ++c)
            if (columns[static_cast<std::size_t>(p)] & (1u << c)) score += kWeights[c];
    }
    // Lengths in tokens of this row's artist and title. FTS5 keeps them apart from the text, so
    // they are there for a contentless table as well.
    int artistWords = 0, titleWords = 0;
    x->xColumnSize(ctx, kArtistColumn, &artistWords);
    x->xColumnSize(ctx, kTitleColumn, &titleWords);
    // A field is filled when it holds every phrase and is exactly as long as the query. Searching
    // "abba" on a record whose artist is "Abba" scores 10 + 1000; "abba gold" with one word in the
    // artist and the other in the title scores 10 + 10 and no bonus. Without the test for phrases
    // > 0, an empty query would match an empty field.
    if (phrases > 0 && (((everyPhrase & (1u << kArtistColumn)) && artistWords == words) ||
                        ((everyPhrase & (1u << kTitleColumn)) && titleWords == words)))
        score += 1000;
    // An artist of one word and a title of two add 1 / 4 = 0.25; longer fields add less, which
    // decides between otherwise equal scores.
    score += 1.0 / (1 + artistWords + titleWords);
    sqlite3_result_double(out, score);
}

// FTS5 hands out its API through a pointer: the address of api is bound under the type name FTS5
// expects, and stepping the statement fills it in. The function belongs to this one connection, so
// OpenDb calls this for each it opens.
void RegisterRank(sqlite3 *db) {
    fts5_api *api = nullptr;
    StmtPtr s = Prepare(db, "SELECT fts5(?1)");
    sqlite3_bind_pointer(s.get(), 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(s.get());
    if (!api) throw SqlError{SQLITE_ERROR, "this SQLite has no FTS5"};
    Check(db, api->xCreateFunction(api, "cddb_rank", nullptr, RankFunction, nullptr));
}

// Without create, a missing file is an error and not a new empty database. With
// SQLITE_OPEN_NOMUTEX a connection must not be used by two threads at once; the pool sees to that
// for searches by lending each connection to one caller at a time.
DbPtr OpenDb(const std::string &uri, bool create) {
    sqlite3 *raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
    // Owned before rc is looked at, because sqlite3_open_v2 usually gives a handle even when it
    // fails, and that handle must be closed too.
    DbPtr db(raw);
    if (rc != SQLITE_OK) throw SqlError{rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_extended_result_codes(raw, 0);
    // Readers and the writer of an in-memory index take turns; a wait has a bound.
    sqlite3_busy_timeout(raw, 2000);
    RegisterRank(raw);
    return db;
}

// Escapes the three characters that would end or alter the path within a URI: "a?b#c" becomes
// "a%3Fb%23c". The percent sign is escaped as well, or a file name containing "%41" would be
// decoded to another name.
std::string FileUri(const fs::path &path) {
    std::string uri = "file:";
    for (char c : path.string()) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[c & 15];
        } else {
            uri += c;
        }
    }
    return uri;
}

// Gathers one field of all tracks, chosen by a pointer to member, one per line. Tracks where it is
// empty are skipped, so the result has no blank lines and is empty when no track has the field.
std::string Join(const std::vector<TrackView> &tracks, std::string TrackView::*part) {
    std::string out;
    for (const TrackView &t : tracks) {
        if ((t.*part).empty()) continue;
        if (!out.empty()) out += '\n';
        out += t.*part;
    }
    return out;
}

} // namespace

// Build and ApplyChanges both get their rows from here, by way of Indexable. A change to what a
// field holds makes existing indexes differ from new ones, so kFormat must change with it.
SearchDocument DocumentOf(std::string_view category, std::string_view text) {
    const DiscView v = ReadDiscView(text);
    SearchDocument d;
    d.artist = FoldLetters(v.artist);
    // "Artist" alone: the whole field is both artist and title.
    if (v.title != v.artist) d.title = FoldLetters(v.title);
    d.trackArtists = FoldLetters(Join(v.tracks, &TrackView::artist));
    d.tracks = FoldLetters(Join(v.tracks, &TrackView::title));
    d.year = v.year;
    d.genre = FoldLetters(v.genre);
    d.category = std::string(category);
    return d;
}

namespace {

// A file's bytes as the index holds them; nullopt for a record the server
// would not serve (it fails the record rule), which no search may find.
std::optional<std::pair<SearchDocument, int64_t>> Indexable(int category, uint32_t discid, std::string_view bytes,
                                                            const FileStamp &stamp) {
    // The same conversion and the same check, with exactId false, as RecordStore::Read makes, so
    // that a hit is a record Read would hand out. Changing one without the other would break that.
    const std::string text = NormalizeLineEnds(StoredToUtf8(bytes));
    if (CheckRecordText(discid, text, false)) return std::nullopt;
    return std::pair{DocumentOf(kCategories[static_cast<std::size_t>(category)], text), StampHash(stamp)};
}

} // namespace

// Answers whether an index file for this many records can be built beside file; on false, why (if
// given) receives the reason. An empty parent path means the current folder.
bool SearchIndexFits(const fs::path &file, std::size_t records, std::string *why) {
    struct statvfs st{};
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (::statvfs(dir.c_str(), &st) != 0) {
        if (why) *why = "cannot see the free space of " + dir.string();
        return false;
    }
    if (::access(dir.c_str(), W_OK) != 0) {
        if (why) *why = dir.string() + " cannot be written";
        return false;
    }
    // f_bavail counts the blocks open to ordinary users, which can be fewer than those free in
    // total.
    const double free = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
    // In double, so that large counts do not overflow. For 1,000,000 records: 2 * 400 * 1,000,000
    // = 800,000,000 bytes, plus 64 << 20 = 67,108,864, which the message gives as 867 MB.
    const double need = 2.0 * 400.0 * static_cast<double>(records) + (64 << 20);
    if (free < need) {
        if (why) *why = "the disk holding " + dir.string() + " has " + std::to_string(static_cast<long long>(free / 1e6)) +
                        " MB free, the index needs about " + std::to_string(static_cast<long long>(need / 1e6)) +
                        " MB while it is built";
        return false;
    }
    return true;
}

// One thread, started by the constructor and running Run, does all the writing; callers of Changed
// and Reconcile only leave work for it under lock_ and wake it. Searches run on their callers'
// threads with connections lent from a pool under poolLock_. generation_ ties a pooled connection
// to the index it was opened on, so that a rebuild can retire the older ones.
class SearchIndex::Impl {
public:
    Impl(Database &db, SearchOptions options) : db_(db), options_(std::move(options)) {
        if (options_.file.empty()) options_.file = db_.Root() / ".cddb-search";
        // The leading slash makes a memdb database visible to every connection in the process that
        // opens the same name. The process id and the object's address keep two indexes apart.
        memoryName_ = "file:/cddb-search-" + std::to_string(::getpid()) + "-" +
                      std::to_string(reinterpret_cast<uintptr_t>(this)) + "?vfs=memdb";
        // Registered before the thread starts: a change that arrives in between waits in dirty_.
        // The thread is started last because Run uses the members set up above.
        db_.SetChangeListener([this](int category, uint32_t discid) { Changed(category, discid); });
        thread_ = std::thread([this] { Run(); });
    }

    // The order matters: the listener goes first so that the database stops calling into this
    // object, then the thread is told to stop and joined, and the pooled connections are closed
    // after that.
    ~Impl() {
        db_.SetChangeListener(nullptr);
        {
            std::lock_guard hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        std::lock_guard hold(poolLock_);
        free_.clear();
    }

    std::variant<SearchPage, SearchFailure> Search(const SearchQuery &query, std::size_t offset,
                                                   std::size_t limit) const;

    // Called for a record stored, changed or gone. It only notes the key, so the caller does not
    // wait for SQLite; the set folds repeated changes of one record into a single entry.
    void Changed(int category, uint32_t discid) {
        {
            std::lock_guard hold(lock_);
            // The key and the count go in under one lock, so that when Run takes the count it also
            // has the work counted.
            dirty_.insert(KeyOf(category, discid));
            ++handedIn_;
        }
        wake_.notify_all();
    }

    // Asks for a comparison of the whole database with the index, for when it is not known which
    // records changed.
    void Reconcile() {
        {
            std::lock_guard hold(lock_);
            reconcile_ = true;
            ++handedIn_;
        }
        wake_.notify_all();
    }

    bool Ready() const { return ready_.load(); }

    // Waits for what was handed in before the call, not for later work: with handedIn_ at 5, it is
    // done once applied_ reaches 5, even if a sixth change has come meanwhile. False means the
    // timeout passed first.
    bool WaitCurrent(std::chrono::milliseconds timeout) const {
        std::unique_lock hold(lock_);
        const uint64_t target = handedIn_;
        return applied_cv_.wait_for(hold, timeout, [&] { return stop_ || (ready_.load() && applied_ >= target); });
    }

    std::string Describe() const {
        std::lock_guard hold(lock_);
        return describe_;
    }

private:
    // The statements are declared after db and so are destroyed before it.
    struct Connection {
        DbPtr db;
        StmtPtr rank, count;
        uint64_t generation = 0;
    };
    using ConnectionPtr = std::unique_ptr<Connection>;

    // Valid for the index in use at the moment of the call, as Build may move it between memory
    // and file.
    std::string Uri() const { return inMemory_.load() ? memoryName_ : FileUri(options_.file); }

    ConnectionPtr TakeConnection() const;
    void GiveBack(ConnectionPtr c) const;
    // Closes every connection of an older index, waiting (bounded) for
    // those in use; generation_ is already the new one.
    void DrainConnections() const;
    // Called by searches, which do not touch the writer's state themselves: they leave a flag, and
    // Run opens or builds the index again.
    void MarkDamaged() const {
        {
            std::lock_guard hold(lock_);
            damaged_ = true;
        }
        wake_.notify_all();
    }

    void Run();
    bool OpenExisting();
    void Build(const std::vector<std::pair<Key, int64_t>> &records);
    std::vector<std::pair<Key, int64_t>> Records() const;
    void ApplyChanges(const std::set<Key> &keys);
    // How many records differed from what the index held.
    std::size_t ReconcileNow();
    void SetDescribe(std::string text) {
        std::lock_guard hold(lock_);
        describe_ = std::move(text);
    }
    void Log(const std::string &text, LogLevel level = LogLevel::Warning) const { LogEvent(level, text); }
    // What a change reads: the record's text and stamp, nullopt when gone.
    std::optional<std::pair<SearchDocument, int64_t>> ReadRecord(int category, uint32_t discid);
    void WriteMeta();
    // One record as the next id: its FTS5 row and its doc row.
    void Insert(sqlite3 *db, sqlite3_stmt *row, sqlite3_stmt *doc, Key key, const SearchDocument &d, int64_t stamp);

    Database &db_;
    SearchOptions options_;
    std::string memoryName_;
    std::atomic<bool> inMemory_{false}; // read by searches as they open connections
    DbPtr keeper_; // the in-memory index lives while a connection to it is open
    DbPtr writer_;
    Fd root_; // of the writer's thread
    // These belong to the connection in writer_, so Build finalizes them before it makes another.
    StmtPtr insertRow_, insertDoc_, findDoc_, deleteDoc_;
    // The id the next row gets. Ids are not reused within one index, so nextId_ - 1 is the number
    // of rows ever put into f.
    int64_t nextId_ = 1;
    // Rows in doc. The difference from nextId_ - 1 is the number of stale rows in f, which Run
    // weighs after a batch.
    int64_t live_ = 0;

    mutable std::mutex lock_;
    mutable std::condition_variable wake_;
    mutable std::condition_variable applied_cv_;
    std::set<Key> dirty_;
    bool reconcile_ = false;
    mutable bool damaged_ = false;
    bool stop_ = false;
    // Running counts of requests made and requests the index reflects; WaitCurrent compares them.
    // Both are guarded by lock_.
    uint64_t handedIn_ = 0, applied_ = 0;
    std::string describe_ = "search on: starting";
    std::atomic<bool> ready_{false};
    // Raised by Build for each new index. A connection with another number is closed instead of
    // being lent again.
    std::atomic<uint64_t> generation_{0};

    mutable std::mutex poolLock_;
    mutable std::condition_variable poolFree_;
    mutable std::vector<ConnectionPtr> free_;
    // Connections that exist or are being opened, idle and lent together; it is what the limit
    // applies to.
    mutable std::size_t open_ = 0;

    std::thread thread_;
};

SearchIndex::Impl::ConnectionPtr SearchIndex::Impl::TakeConnection() const {
    // Read before the connection is opened: if a build starts in between, the connection carries
    // the older number and GiveBack closes it instead of pooling it.
    const uint64_t generation = generation_.load();
    std::unique_lock hold(poolLock_);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        while (!free_.empty()) {
            ConnectionPtr c = std::move(free_.back());
            free_.pop_back();
            if (c->generation == generation) return c;
            --open_; // of an index since replaced
        }
        // Below the limit a new connection is opened; at the limit the caller waits until one
        // comes back, for two seconds in total however often it is woken. A limit of 0 counts as
        // 1. A null result reaches the client as Busy.
        if (open_ < std::max<std::size_t>(options_.connections, 1)) break;
        if (poolFree_.wait_until(hold, deadline) == std::cv_status::timeout && free_.empty()) return nullptr;
    }
    // The place is taken before the lock is let go, so that others cannot pass the limit while
    // this thread opens the file. The handler below gives the place back if opening fails.
    ++open_;
    hold.unlock();
    try {
        auto c = std::make_unique<Connection>();
        c->db = OpenDb(Uri(), false);
        c->generation = generation;
        // The connection is opened for reading and writing, as OpenDb does for all; query_only
        // then makes SQLite refuse writes through it.
        Exec(c->db.get(), "PRAGMA query_only=1; PRAGMA cache_size=-2048;");
        // SQLite does not reorder a CROSS JOIN: f is searched first and each match looked up in
        // doc by its id. Stale rows find no partner and drop out, so they do not use up the LIMIT.
        c->rank = Prepare(c->db.get(), "SELECT d.key, cddb_rank(f) FROM f CROSS JOIN doc d ON d.id = f.rowid "
                                       "WHERE f MATCH ?1 LIMIT ?2");
        c->count = Prepare(c->db.get(), "SELECT count(*) FROM (SELECT 1 FROM f CROSS JOIN doc d ON d.id = f.rowid "
                                        "WHERE f MATCH ?1 LIMIT ?2)");
        return c;
    } catch (...) {
        std::lock_guard again(poolLock_);
        --open_;
        poolFree_.notify_one();
        throw;
    }
}

void SearchIndex::Impl::GiveBack(ConnectionPtr c) const {
    {
        std::lock_guard hold(poolLock_);
        // Only a connection to the current index goes back into the pool. Otherwise it gives up
        // its place, which is also what DrainConnections waits for.
        if (c && c->generation == generation_.load()) free_.push_back(std::move(c));
        else --open_;
    }
    poolFree_.notify_one();
}

void SearchIndex::Impl::DrainConnections() const {
    std::unique_lock hold(poolLock_);
    // Idle connections are closed at once; lent ones leave the count as they are given back. This
    // works only after generation_ was raised, or GiveBack would pool them again and open_ would
    // not fall.
    open_ -= free_.size();
    free_.clear();
    poolFree_.wait_for(hold, std::chrono::seconds(10), [&] { return open_ == 0; });
}

std::variant<SearchPage, SearchFailure> SearchIndex::Impl::Search(const SearchQuery &query, std::size_t offset,
                                                                  std::size_t limit) const {
    SearchPage page;
    // A query without terms is an empty page and not a failure, even while the index is still
    // being built.
    if (query.terms.empty()) return page;
    if (!ready_.load()) return SearchFailure::Building;
    ConnectionPtr c;
    try {
        c = TakeConnection();
    } catch (const SqlError &) {
        MarkDamaged();
        return SearchFailure::Failed;
    }
    if (!c) return SearchFailure::Busy;
    const std::string expression = Fts5MatchExpression(query);
    struct Ranked {
        double score;
        Key key;
    };
    std::vector<Ranked> ranked;
    // Runs one expression and appends its matches to ranked, at most kSearchRankWindow of them.
    // The reset ends the read, so the pooled statement holds no lock and can be run again.
    // SQLITE_DONE is the one result that means success.
    const auto rank = [&](const std::string &match) {
        sqlite3_stmt *s = c->rank.get();
        BindText(s, 1, match);
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(kSearchRankWindow));
        int code;
        while ((code = sqlite3_step(s)) == SQLITE_ROW)
            ranked.push_back({sqlite3_column_double(s, 1), static_cast<Key>(sqlite3_column_int64(s, 0))});
        sqlite3_reset(s);
        return code;
    };
    int rc = rank(expression);
    // Exactly a full window means there may be more matches than were read. A window that is not
    // full holds them all, and its size is then the true total.
    const bool full = rc == SQLITE_DONE && ranked.size() == kSearchRankWindow;
    page.total = ranked.size();
    // The window holds the first matches in filing order, not the best: the
    // matches in artist and title, which rank first, get a window of their
    // own, so that an exact artist is not lost behind a thousand tracks.
    const std::string head = Fts5MatchExpression(query, true);
    if (full && head != expression) {
        rc = rank(head);
        // A record can be in both windows. std::unique only removes neighbours, so the list is
        // ordered by key first; the order by score comes later.
        std::sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) { return a.key < b.key; });
        ranked.erase(std::unique(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) { return a.key == b.key; }),
                     ranked.end());
    }
    if (rc == SQLITE_DONE && full) {
        sqlite3_stmt *s = c->count.get();
        BindText(s, 1, expression);
        // The limit inside the subquery stops the counting at the cap. A total equal to the cap
        // therefore means "at least this many", which capped tells the caller.
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(kSearchCountCap));
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            page.total = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
            page.capped = page.total >= kSearchCountCap;
            // The count's single row is all that is needed, so it is turned into the code that the
            // checks below take for success.
            rc = SQLITE_DONE;
        }
        sqlite3_reset(s);
    }
    const bool damaged = rc != SQLITE_DONE && Damage(rc);
    GiveBack(std::move(c));
    if (damaged) {
        MarkDamaged();
        return SearchFailure::Failed;
    }
    if (rc != SQLITE_DONE) {
        // A query FTS5 cannot read (none should reach it) finds nothing.
        if ((rc & 0xff) == SQLITE_BUSY) return SearchFailure::Busy;
        return SearchPage{};
    }
    // Equal scores are ordered by key, so the order does not vary between calls and the pages of
    // one query over an unchanged index fit together.
    std::sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) {
        return a.score != b.score ? a.score > b.score : a.key < b.key;
    });
    // Written as i - offset < limit because offset + limit could overflow. An offset past the end
    // gives no hits, while total is still filled in.
    for (std::size_t i = offset; i < ranked.size() && i - offset < limit; ++i)
        page.hits.push_back({CategoryOf(ranked[i].key), DiscIdOf(ranked[i].key)});
    return page;
}

// The sorted order is relied on twice: ReconcileNow merges by it, and Build files the rows in it.
std::vector<std::pair<Key, int64_t>> SearchIndex::Impl::Records() const {
    std::vector<std::pair<Key, int64_t>> records;
    db_.ForEachRecord([&](int category, uint32_t discid, const FileStamp &stamp) {
        records.emplace_back(KeyOf(category, discid), StampHash(stamp));
    });
    std::sort(records.begin(), records.end());
    return records;
}

std::optional<std::pair<SearchDocument, int64_t>> SearchIndex::Impl::ReadRecord(int category, uint32_t discid) {
    // A category outside the table would index past kCategories below.
    if (category < 0 || category >= static_cast<int>(kCategories.size())) return std::nullopt;
    const std::string_view name = kCategories[static_cast<std::size_t>(category)];
    // Opened at the first need and kept for later changes; only the writer's thread uses it.
    if (!root_) root_ = OpenRoot(db_.Root().string());
    if (!root_) return std::nullopt;
    const Fd dir = OpenSubdir(root_.Get(), name);
    if (!dir) return std::nullopt;
    FileStamp stamp;
    const auto text = ReadBeneath(dir.Get(), DiscIdText(discid), kMaxRecordFileBytes, &stamp);
    if (!text) return std::nullopt;
    // The stamp comes from the same read as the bytes, so what doc records belongs to the text
    // that was indexed. A record that fails the record rule gives nullopt here, like one that is
    // gone.
    return Indexable(category, discid, *text, stamp);
}

void SearchIndex::Impl::Insert(sqlite3 *db, sqlite3_stmt *row, sqlite3_stmt *doc, Key key, const SearchDocument &d,
                               int64_t stamp) {
    sqlite3_bind_int64(row, 1, nextId_);
    BindText(row, 2, d.artist);
    BindText(row, 3, d.title);
    BindText(row, 4, d.trackArtists);
    BindText(row, 5, d.tracks);
    BindText(row, 6, d.year);
    BindText(row, 7, d.genre);
    BindText(row, 8, d.category);
    // The result is kept and the statement reset before Check can throw, so a failure does not
    // leave it in the middle of a step.
    int rc = sqlite3_step(row);
    sqlite3_reset(row);
    Check(db, rc);
    sqlite3_bind_int64(doc, 1, nextId_);
    sqlite3_bind_int64(doc, 2, static_cast<sqlite3_int64>(key));
    sqlite3_bind_int64(doc, 3, stamp);
    rc = sqlite3_step(doc);
    sqlite3_reset(doc);
    Check(db, rc);
    // Counted only once both rows are in. Run the two inserts inside a transaction, as the callers
    // do, or a failure at the second would leave a row in f without its doc row.
    ++nextId_;
    ++live_;
}

void SearchIndex::Impl::WriteMeta() {
    // Without these counters a reopened index would not know which id comes next or how many rows
    // are stale. ApplyChanges writes them within its transaction, so they agree with the rows
    // after a crash too.
    Exec(writer_.get(), "INSERT OR REPLACE INTO meta VALUES('format', '" + std::string(kFormat) +
                            "'), ('next', " + std::to_string(nextId_) + "), ('live', " + std::to_string(live_) + ");");
}

bool SearchIndex::Impl::OpenExisting() {
    // An index in memory is not opened again this way; false sends Run to Build.
    if (inMemory_ || !fs::exists(options_.file)) return false;
    try {
        writer_ = OpenDb(Uri(), false);
        Exec(writer_.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
        StmtPtr meta = Prepare(writer_.get(), "SELECT name, value FROM meta");
        std::string format;
        int rc;
        while ((rc = sqlite3_step(meta.get())) == SQLITE_ROW) {
            const std::string name = reinterpret_cast<const char *>(sqlite3_column_text(meta.get(), 0));
            if (name == "format") format = reinterpret_cast<const char *>(sqlite3_column_text(meta.get(), 1));
            if (name == "next") nextId_ = sqlite3_column_int64(meta.get(), 1);
            if (name == "live") live_ = sqlite3_column_int64(meta.get(), 1);
        }
        Check(writer_.get(), rc);
        // An index without a format entry leaves the string empty and is built anew as well.
        if (format != kFormat) {
            Log("search index " + options_.file.string() + " is of another format; building it anew");
            writer_.reset();
            return false;
        }
        // The tables are read once through, so that a damaged page shows now.
        Exec(writer_.get(), "SELECT count(*) FROM doc; PRAGMA quick_check(1);");
        return true;
    } catch (const SqlError &e) {
        Log("search index " + options_.file.string() + " is damaged (" + e.text + "); building it anew");
        writer_.reset();
        return false;
    }
}

// Makes a new index from the sorted list: reader threads parse the records, this thread writes
// them, and an index on disk is written under a temporary name and renamed when complete. Until
// that rename, the earlier file keeps its name. Errors are thrown on to Run.
void SearchIndex::Impl::Build(const std::vector<std::pair<Key, int64_t>> &records) {
    const auto start = Clock::now();
    // From here new searches are told Building, and connections of the earlier index are no longer
    // put back into the pool.
    ready_ = false;
    ++generation_;
    writer_.reset();
    insertRow_.reset();
    insertDoc_.reset();
    findDoc_.reset();
    deleteDoc_.reset();
    keeper_.reset();
    // A small collection stays in memory, unless an index file already exists: then the file is
    // replaced, so that it does not stay behind with old contents.
    inMemory_ = records.size() < options_.persistFrom && !fs::exists(options_.file);
    // In the same folder as the final file, because rename cannot move a file to another file
    // system.
    const fs::path temp = options_.file.string() + ".build-" + std::to_string(::getpid());
    DbPtr db;
    try {
        if (inMemory_) {
            db = OpenDb(memoryName_, true);
            // Searches may still hold connections to an earlier index in memory, which keep it
            // alive under the same name. Its tables have to go before kSchema can create them
            // again.
            Exec(db.get(), "DROP TABLE IF EXISTS meta; DROP TABLE IF EXISTS f; DROP TABLE IF EXISTS doc;");
        } else {
            // A file left under this name would be opened with its tables in it, and kSchema would
            // fail.
            fs::remove(temp);
            db = OpenDb(FileUri(temp), true);
            // No journal and no syncing: a crash can ruin this file, but not the index, since it
            // has not yet taken the index's name.
            Exec(db.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;"
                           "PRAGMA cache_size=-32768;");
        }
    } catch (const SqlError &e) {
        Log("cannot write the search index " + temp.string() + " (" + e.text + "); it is kept in memory");
        // Searches read this flag through Uri(), so it has to change together with the database
        // that is written.
        inMemory_ = true;
        db = OpenDb(memoryName_, true);
    }
    Exec(db.get(), kSchema);

    // Readers on every core parse records in batches; this thread writes
    // them in order, one batch at a time.
    constexpr std::size_t kBatch = 512;
    // Rounded up, so the last batch may be short: 1000 records make (1000 + 511) / 512 = 2
    // batches, 512 make 1 and none make 0.
    const std::size_t batches = (records.size() + kBatch - 1) / kBatch;
    struct Batch {
        std::vector<std::optional<std::pair<SearchDocument, int64_t>>> docs;
        bool done = false;
    };
    std::vector<Batch> slots(batches);
    std::mutex slotLock;
    std::condition_variable slotDone, slotFreed;
    std::atomic<std::size_t> nextBatch{0};
    std::size_t written = 0; // batches the writer took, under slotLock
    std::atomic<bool> abandon{false};
    // 0 means as many as the machine has; hardware_concurrency may itself return 0 when it cannot
    // tell, hence the lower bound of 1.
    const unsigned cores = options_.buildThreads ? options_.buildThreads : std::max(1u, std::thread::hardware_concurrency());
    // One core is left to the writing thread, and there are no more readers than batches: 8 cores
    // give 7 readers, but 3 for a list of 3 batches. The inner maximum keeps the clamp's upper
    // bound from falling below its lower one.
    const std::size_t readers = std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, std::max<std::size_t>(batches, 1));
    std::vector<std::thread> pool;
    // Runs on each reader thread with folder descriptors of its own. A category folder that cannot
    // be opened leaves an empty descriptor, and its records are passed over.
    const auto read = [&] {
        const Fd root = OpenRoot(db_.Root().string());
        std::array<Fd, kCategories.size()> dirs;
        for (std::size_t c = 0; c < kCategories.size() && root; ++c) dirs[c] = OpenSubdir(root.Get(), kCategories[c]);
        for (std::size_t b; (b = nextBatch.fetch_add(1)) < batches && !abandon.load();) {
            {
                // At most a few batches ahead of the writer, for memory.
                std::unique_lock hold(slotLock);
                // With 7 readers and nothing taken yet, batch 28 waits and batches 0 to 27 may be
                // read. The batch the writer needs next is below the limit, so the two sides
                // cannot wait for each other. The wait has a bound because setting abandon
                // notifies nobody.
                while (b >= written + 4 * readers && !abandon.load())
                    slotFreed.wait_for(hold, std::chrono::milliseconds(100));
            }
            // One reader owns this slot until done is set, so docs is filled without the lock.
            Batch &batch = slots[b];
            const std::size_t end = std::min(records.size(), (b + 1) * kBatch);
            for (std::size_t i = b * kBatch; i < end; ++i) {
                const int c = CategoryOf(records[i].first);
                const Fd &dir = dirs[static_cast<std::size_t>(c)];
                FileStamp stamp;
                const uint32_t discid = DiscIdOf(records[i].first);
                std::optional<std::string> text;
                if (dir) text = ReadBeneath(dir.Get(), DiscIdText(discid), kMaxRecordFileBytes, &stamp);
                // A record that is missing or refused still takes a place, because the writer
                // pairs documents with keys by position.
                batch.docs.push_back(text ? Indexable(c, discid, *text, stamp) : std::nullopt);
            }
            {
                // Setting done under the lock also makes the documents written before it visible
                // to the writer.
                std::lock_guard hold(slotLock);
                batch.done = true;
            }
            slotDone.notify_all();
        }
    };
    for (std::size_t i = 0; i < readers; ++i) pool.emplace_back(read);
    // Ids start again from 1 with the empty tables.
    nextId_ = 1;
    live_ = 0;
    try {
        Exec(db.get(), "BEGIN");
        StmtPtr row = Prepare(db.get(), kInsertRow);
        StmtPtr doc = Prepare(db.get(), kInsertDoc);
        for (std::size_t b = 0; b < batches; ++b) {
            {
                std::unique_lock hold(slotLock);
                while (!slots[b].done) slotDone.wait_for(hold, std::chrono::milliseconds(100));
                // Counted when the batch is taken, not when its rows are in, so the readers go on
                // while this thread writes.
                written = b + 1;
            }
            slotFreed.notify_all();
            std::size_t i = b * kBatch;
            for (auto &entry : slots[b].docs) {
                // The position moves on before an empty entry is skipped; otherwise every later
                // document of the batch would be filed under the wrong key.
                const Key key = records[i++].first;
                if (!entry) continue;
                Insert(db.get(), row.get(), doc.get(), key, entry->first, entry->second);
            }
            // The swap with an empty vector frees the memory now; clear() would keep the capacity
            // for the rest of the build.
            std::vector<std::optional<std::pair<SearchDocument, int64_t>>>().swap(slots[b].docs);
        }
        row.reset();
        doc.reset();
        Exec(db.get(), "COMMIT");
        // One segment: the smallest file and the fewest pages per query.
        Exec(db.get(), "INSERT INTO f(f) VALUES('optimize');");
        Exec(db.get(), kDocIndex);
        // WriteMeta writes through writer_, so the connection is handed over first.
        writer_ = std::move(db);
        WriteMeta();
    } catch (...) {
        // The readers refer to local variables of this function, and destroying a thread that was
        // not joined ends the process. They must all be finished before the exception leaves.
        abandon = true;
        for (std::thread &t : pool) t.join();
        throw;
    }
    for (std::thread &t : pool) t.join();
    if (!inMemory_) {
        // The space the merged segments left is given back, then the file
        // goes into place whole.
        Exec(writer_.get(), "VACUUM;");
        // Closed before the rename, so that the file is complete and no longer locked when it
        // takes its place.
        writer_.reset();
        // SQLite finds a file's WAL by its name: no connection to the old
        // file may remain when the new one takes that name.
        DrainConnections();
        if (::rename(temp.c_str(), options_.file.c_str()) != 0) {
            // Saved first, since removing the temporary file can change errno.
            const int error = errno;
            fs::remove(temp);
            throw SqlError{SQLITE_CANTOPEN, ErrnoText("cannot rename into " + options_.file.string(), error)};
        }
        // Opened again under the final name, now with a write-ahead log, which lets searches read
        // while this connection commits.
        writer_ = OpenDb(Uri(), false);
        Exec(writer_.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    } else {
        // A second connection, so that the index in memory does not vanish with the writer's.
        keeper_ = OpenDb(memoryName_, false);
    }
    // What the build held (the key list, the batches) goes back to the
    // system: a server keeps running for months.
    ::malloc_trim(0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", seconds);
    const std::string where = inMemory_ ? std::string("in memory") : options_.file.string();
    // Run looks for " built: " in this text to tell whether the opening ended in a build, and cuts
    // off the "search on: " prefix for the log. Change the wording in both places.
    SetDescribe("search on: index " + where + " built: " + std::to_string(live_) + " records in " + took + " s");
}

// Brings the index in line with the files of the given records, in one transaction: either all of
// them and the counters change, or nothing does.
void SearchIndex::Impl::ApplyChanges(const std::set<Key> &keys) {
    if (keys.empty()) return;
    if (!insertRow_) {
        insertRow_ = Prepare(writer_.get(), kInsertRow);
        insertDoc_ = Prepare(writer_.get(), kInsertDoc);
        findDoc_ = Prepare(writer_.get(), "SELECT id, stamp FROM doc WHERE key = ?1");
        deleteDoc_ = Prepare(writer_.get(), "DELETE FROM doc WHERE id = ?1");
    }
    sqlite3 *db = writer_.get();
    // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows before
    // any record is read.
    Exec(db, "BEGIN IMMEDIATE");
    try {
        for (Key key : keys) {
            // The key says only that something changed; the file as it is now decides what to do.
            // Several changes of one record within a batch end in one read of its latest state.
            const auto record = ReadRecord(CategoryOf(key), DiscIdOf(key));
            std::optional<std::pair<int64_t, int64_t>> old;
            sqlite3_bind_int64(findDoc_.get(), 1, static_cast<sqlite3_int64>(key));
            int rc = sqlite3_step(findDoc_.get());
            if (rc == SQLITE_ROW) old.emplace(sqlite3_column_int64(findDoc_.get(), 0), sqlite3_column_int64(findDoc_.get(), 1));
            sqlite3_reset(findDoc_.get());
            Check(db, rc);
            // The same stamp means the row is current. Skipping it saves an id and a stale row,
            // and makes it harmless to be handed the same key twice.
            if (old && record && old->second == record->second) continue;
            if (old) {
                // Only the doc row goes. The row in f stays behind, matches nothing in the join
                // and counts as stale.
                sqlite3_bind_int64(deleteDoc_.get(), 1, old->first);
                Check(db, sqlite3_step(deleteDoc_.get()));
                sqlite3_reset(deleteDoc_.get());
                --live_;
            }
            if (record) Insert(db, insertRow_.get(), insertDoc_.get(), key, record->first, record->second);
        }
        WriteMeta();
        Exec(db, "COMMIT");
    } catch (...) {
        // The result of the rollback is ignored, so that the error that led here is the one Run
        // sees. nextId_ and live_ may have moved on by then; opening the index again reads them
        // from meta, and a build resets them.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Compares what the database lists with what doc holds, by key and stamp, and reads only the
// records that differ.
std::size_t SearchIndex::Impl::ReconcileNow() {
    const auto records = Records();
    std::vector<std::pair<Key, int64_t>> indexed;
    {
        StmtPtr s = Prepare(writer_.get(), "SELECT key, stamp FROM doc ORDER BY key");
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
            indexed.emplace_back(static_cast<Key>(sqlite3_column_int64(s.get(), 0)), sqlite3_column_int64(s.get(), 1));
        Check(writer_.get(), rc);
    }
    // A sorted merge of the two lists: what differs is read again.
    std::set<Key> differ;
    // With records 1, 2, 4 and indexed keys 2, 3, 4: 1 is new, 2 is compared by stamp, 3 is gone
    // from the database, and 4 is compared by stamp. Both lists must ascend by key, or records
    // present in both would be taken for new and gone.
    std::size_t a = 0, b = 0;
    while (a < records.size() || b < indexed.size()) {
        if (b == indexed.size() || (a < records.size() && records[a].first < indexed[b].first)) {
            differ.insert(records[a++].first);
        } else if (a == records.size() || indexed[b].first < records[a].first) {
            differ.insert(indexed[b++].first);
        } else {
            if (records[a].second != indexed[b].second) differ.insert(records[a].first);
            ++a;
            ++b;
        }
    }
    // Frees the list before a possible build, which needs memory of its own.
    std::vector<std::pair<Key, int64_t>>().swap(indexed);
    // Much changed while the server was down (an import): reading it all
    // again costs less than filing it row by row beside stale rows.
    if (static_cast<double>(differ.size()) > options_.staleShare * static_cast<double>(records.size()) &&
        differ.size() > 1000) {
        // Both conditions must hold. With a staleShare of 0.25, 5000 differences in 10,000 records
        // lead to a build, while 900 in 1000 are still filed one by one.
        LogEvent(LogLevel::Notice, "search index: " + std::to_string(differ.size()) +
                                       " records changed since it was written; building it anew");
        Build(records);
        return differ.size();
    }
    ApplyChanges(differ);
    ::malloc_trim(0);
    return differ.size();
}

// The writer's thread. While opened is false it opens or builds the index; after that it waits for
// work and applies it in batches. An error sends it back to the opening step, which compares all
// records again or builds from them, so the keys of a failed batch are not lost.
void SearchIndex::Impl::Run() {
    // Also called while lock_ is held, so it must not take that lock itself, as SetDescribe would.
    const auto fail = [&](const std::string &what) {
        Log("search index failed: " + what + "; it is built anew");
        ready_ = false;
    };
    bool opened = false;
    for (;;) {
        {
            std::lock_guard hold(lock_);
            if (stop_) break;
        }
        try {
            if (!opened) {
                // Changes that come meanwhile are read after the build.
                uint64_t seen;
                {
                    std::lock_guard hold(lock_);
                    // Taken before the records are read: what was handed in up to here is covered
                    // by the opening. Later changes are not counted as applied yet and wait in
                    // dirty_.
                    seen = handedIn_;
                    // Cleared before the opening, not after it, so that damage a search reports
                    // meanwhile is not forgotten.
                    damaged_ = false;
                }
                if (OpenExisting()) {
                    const std::size_t changed = ReconcileNow();
                    if (Describe().find(" built: ") == std::string::npos)
                        SetDescribe("search on: index " + options_.file.string() + ", " + std::to_string(live_) +
                                    " records, " + std::to_string(changed) + " changed since it was written");
                } else {
                    Build(Records());
                    Log(Describe().substr(std::string_view("search on: ").size()), LogLevel::Notice);
                }
                opened = true;
                ready_ = true;
                std::lock_guard hold(lock_);
                // The maximum keeps the count from going back, which would make a satisfied
                // WaitCurrent wait again.
                applied_ = std::max(applied_, seen);
                applied_cv_.notify_all();
                continue;
            }
            std::set<Key> keys;
            bool reconcile;
            uint64_t taken;
            {
                std::unique_lock hold(lock_);
                // The condition is checked on entry, so work noted while this thread was busy is
                // seen at once. After a second without work the loop simply starts over.
                wake_.wait_for(hold, std::chrono::seconds(1),
                               [&] { return stop_ || damaged_ || reconcile_ || !dirty_.empty(); });
                if (stop_) break;
                if (damaged_) {
                    opened = false;
                    fail("a search found it damaged");
                    continue;
                }
                if (dirty_.empty() && !reconcile_) continue;
                // A store often comes with others: wait a moment and write
                // them in one transaction.
                wake_.wait_for(hold, options_.batchDelay, [&] { return stop_; });
                // Keys, flag and count are taken under one lock, so taken counts nothing that is
                // not in this batch. If the stop came during the delay above, the batch is still
                // written before the loop ends.
                keys.swap(dirty_);
                reconcile = reconcile_;
                reconcile_ = false;
                taken = handedIn_;
            }
            // A reconcile looks at all records, so the keys taken with it need no pass of their
            // own.
            if (reconcile) ReconcileNow();
            else ApplyChanges(keys);
            if (nextId_ > 1 && static_cast<double>(nextId_ - 1 - live_) > options_.staleShare * static_cast<double>(nextId_ - 1) &&
                nextId_ - 1 - live_ > 1000) {
                // With nextId_ at 10,001 and live_ at 7000, 3000 of 10,000 rows are stale; at a
                // staleShare of 0.25 the limit is 2500, so the index is rebuilt. The floor of 1000
                // keeps small indexes from being rebuilt after a few changes.
                Log("search index: " + std::to_string(nextId_ - 1 - live_) + " stale rows; building it anew");
                Build(Records());
                ready_ = true;
            }
            std::lock_guard hold(lock_);
            // Raised only after the transaction is committed, so a caller released from
            // WaitCurrent finds its change in the index.
            applied_ = std::max(applied_, taken);
            applied_cv_.notify_all();
        } catch (const SqlError &e) {
            fail(e.text);
            opened = false;
            // Whatever failed may fail again at once: not faster than this.
            std::unique_lock hold(lock_);
            wake_.wait_for(hold, std::chrono::seconds(1), [&] { return stop_; });
        } catch (const std::exception &e) {
            fail(e.what());
            opened = false;
            std::unique_lock hold(lock_);
            wake_.wait_for(hold, std::chrono::seconds(1), [&] { return stop_; });
        }
    }
    // The statements go before their connection, on the thread that used them. The last
    // notification wakes callers still in WaitCurrent, whose condition includes stop_.
    insertRow_.reset();
    insertDoc_.reset();
    findDoc_.reset();
    deleteDoc_.reset();
    writer_.reset();
    applied_cv_.notify_all();
}

// Attached to the database only when impl_ is complete, since the database may use the index from
// then on.
SearchIndex::SearchIndex(Database &db, SearchOptions options)
    : impl_(std::make_unique<Impl>(db, std::move(options))), db_(db) {
    db_.AttachSearch(this);
}
// Detached first: impl_ is destroyed after this body, and the database must no longer point to the
// index by then.
SearchIndex::~SearchIndex() {
    db_.AttachSearch(nullptr);
}

std::variant<SearchPage, SearchFailure> SearchIndex::Search(const SearchQuery &query, std::size_t offset,
                                                            std::size_t limit) const {
    return impl_->Search(query, offset, limit);
}
void SearchIndex::Changed(int category, uint32_t discid) { impl_->Changed(category, discid); }
void SearchIndex::Reconcile() { impl_->Reconcile(); }
bool SearchIndex::Ready() const { return impl_->Ready(); }
bool SearchIndex::WaitCurrent(std::chrono::milliseconds timeout) const { return impl_->WaitCurrent(timeout); }
std::string SearchIndex::Describe() const { return impl_->Describe(); }

} // namespace cddb::server
