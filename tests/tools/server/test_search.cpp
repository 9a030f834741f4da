// The search API and pages through their handlers, over a small database
// of made-up records with a search index of its own.
#include "harness.h"
#include "records.h"
#include "search_index.h"
#include "search_query.h"
#include "web.h"
#include "web_pages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace cddb::server::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Feeds requests straight to the HTTP handler, with no socket, and checks the JSON, pages and
// headers that come back. Most tests share one flow: a table of discs becomes record files in a
// scratch folder, a Database opens the folder, a SearchIndex is built on that Database, and
// requests wait until the index has caught up. The handler is given just the Database, so creating
// a SearchIndex on it is what turns search on. Tests name discs by position in the table and
// derive their keys from it, so its order and contents are part of what they expect. The query
// parser and the escaping helpers are tested directly, without a database.
struct Disc {
    std::string category, dtitle, year, genre;
    std::vector<std::string> tracks;
    int trackSeconds = 200;
};

// Filed under the id its table gives; the track length keeps ids apart.
MadeRecord Made(const Disc &d) {
    // The disc id, offsets and length all come from this call, so they depend on the track count
    // and length and not on the titles put in below.
    MadeRecord r = MakeRecord(static_cast<int>(d.tracks.size()), d.trackSeconds, 0, d.dtitle);
    std::string text;
    std::size_t line = 0;
    // Walks the text line by line, newline included. The last line must end in a newline too:
    // without one, find gives npos, end wraps to 0 and the walk starts over for ever.
    for (std::size_t at = 0; at < r.text.size();) {
        const std::size_t end = r.text.find('\n', at) + 1;
        std::string l = r.text.substr(at, end - at);
        // The titles are numbered afresh from 0, and line moves on only after it has been used for
        // both the number and the lookup. The record may hold no more TTITLE lines than the disc
        // has tracks.
        if (l.starts_with("TTITLE")) l = "TTITLE" + std::to_string(line) + "=" + d.tracks[line] + "\n", ++line;
        text += l;
        // Year and genre go in straight after the title line. This assumes a title that fits on
        // one DTITLE line, since a second such line would get the pair again.
        if (l.starts_with("DTITLE=")) text += "DYEAR=" + d.year + "\nDGENRE=" + d.genre + "\n";
        at = end;
    }
    // Only the text is swapped; discid, offsets and lengthSeconds still describe it because no
    // step above touched the track layout.
    r.text = text;
    return r;
}

// The tests use positions in this list, so a new disc belongs at the end, with a track length of
// its own. Its words matter as well: one more word starting with "a" would change the total of 4
// that the paging test expects.
const std::vector<Disc> &Discs() {
    static const std::vector<Disc> discs = {
        {"misc", "Björk / Debut", "1993", "Pop", {"Human Behaviour", "Crying", "Venus as a Boy"}, 201},
        {"rock", "Motörhead / Ace of Spades", "1980", "Heavy Metal", {"Ace of Spades", "Love Me Like a Reptile"}, 202},
        {"rock", "The Lantern Engines / Harbour Lights", "2001", "Rock", {"Lighthouse", "Tide"}, 203},
        {"folk", "Lights / Songs for Winter", "2010", "Folk", {"Snow", "Ice"}, 204},
        {"jazz", "Various / Night Music", "1999", "Jazz", {"Madonna / Northern Lights", "Søren Ågård / Havn"}, 205},
        {"blues", "Sal Monroe / Delta <script>alert(1)</script> \"Quotes\" & 'more'", "1966", "Blues",
         {"<img src=x onerror=alert(2)>", "Plain"}, 206},
        // Control bytes: the record rule keeps it from being served at all.
        {"data", "Ctrl / Controlled\x01\x1b[2J Zone", "2000", "Data", {"Bell\x07"}, 207},
    };
    return discs;
}

// The form category/discid is the one used in result lists, in the API and page addresses and, as
// a relative path, in the database folder.
std::string Key(const Disc &d) { return d.category + "/" + DiscIdText(Made(d).discid); }
std::string KeyOf(std::size_t i) { return Key(Discs()[i]); }

// Made gives the same result for the same disc, so the file name written here agrees with what Key
// works out later.
void Fill(const fs::path &root) {
    for (const Disc &d : Discs()) WriteText(root / d.category / DiscIdText(Made(d).discid), Made(d).text);
}

// Header names must be given in lower case, as the "if-none-match" of the tag test is.
HttpResponse Get(Database &db, const std::string &target, HeaderMap headers = {}) {
    HttpRequest request;
    request.method = "GET";
    request.target = target;
    request.headers = std::move(headers);
    return HandleHttpRequest(db, request, {});
}

// Compares names exactly, case included, and returns the first match. A missing header and an
// empty one both give an empty string, so a test that needs the header has to check for that.
std::string Header(const HttpResponse &r, std::string_view name) {
    for (const auto &[n, v] : r.headers)
        if (n == name) return v;
    return {};
}

// Keeps the order of the results, which lets callers check ranking. An error body has no
// "results", so at() throws and the calling test fails instead of seeing an empty list.
std::vector<std::string> Found(const HttpResponse &r) {
    std::vector<std::string> keys;
    const Json j = Json::parse(r.body);
    for (const Json &hit : j.at("results")) keys.push_back(hit.at("category").get<std::string>() + "/" + hit.at("discid").get<std::string>());
    return keys;
}

// The query is escaped but the address is left open at its end, so a caller can append further
// parameters such as "&limit=3".
std::string Query(std::string_view q) { return "/api/v1/search?q=" + EscapeUrlComponent(q); }

class Search : public ::testing::Test {
protected:
    // The files must exist before the Database opens the folder, and the Database before the index
    // that reads it. Without the wait a query could run against a half-built index; if the wait
    // fails, the fatal assertion keeps the test body from running.
    void SetUp() override {
        Fill(scratch_.Path());
        db_ = std::make_unique<Database>(scratch_.Path());
        search_ = std::make_unique<SearchIndex>(*db_);
        ASSERT_TRUE(search_->WaitCurrent(std::chrono::seconds(10)));
    }
    // Members are destroyed in reverse order: first the index, which was built on the database,
    // then the database, then the folder under both. Reordering them would break that.
    ScratchDb scratch_{ScratchDb::kEmpty};
    std::unique_ptr<Database> db_;
    std::unique_ptr<SearchIndex> search_;
};

TEST_F(Search, QueriesFindTheRecordsExpected) {
    struct Case {
        const char *q;
        std::vector<std::string> expected; // in rank order
    };
    const std::vector<Case> cases = {
        {"bjork", {KeyOf(0)}},                  // diacritics fold
        {"MOTORHEAD", {KeyOf(1)}},              // and case
        {"soren agard", {KeyOf(4)}},            // letters with no base letter
        {"harb", {KeyOf(2)}},                   // the last word is a prefix
        {"harb lights", {}},                    // an earlier one is not
        {"harb* lights", {KeyOf(2)}},           // unless marked
        {"lights harbour", {KeyOf(2)}},         // every word, in any order
        {"\"lights harbour\"", {}},             // a phrase keeps its order
        {"\"harbour lights\"", {KeyOf(2)}},
        {"\"ace of spades\"", {KeyOf(1)}},
        {"title:lights", {KeyOf(2)}},           // one field
        {"artist:lights", {KeyOf(3)}},
        {"artist:madonna", {KeyOf(4)}}, // a compilation's track artist counts as artist
        {"track:reptile", {KeyOf(1)}},
        {"track:ace", {KeyOf(1)}},
        {"year:1980", {KeyOf(1)}},
        {"genre:\"heavy metal\"", {KeyOf(1)}},
        {"category:folk", {KeyOf(3)}},
        {"ARTIST:björk debut", {KeyOf(0)}},
        // The whole artist field first, then the album title, then a track.
        {"lights", {KeyOf(3), KeyOf(2), KeyOf(4)}},
        {"script alert", {KeyOf(5)}},
        {"onerror", {KeyOf(5)}},
        {"nosuchword", {}},
        {"\"", {}},
        {"* - !", {}},
        {"AND OR NOT NEAR", {}}, // no FTS5 syntax gets through
        {"lights)", {KeyOf(3), KeyOf(2), KeyOf(4)}},
        {"{artist}: lights", {}}, // a word "artist", not a column filter
    };
    // Queries with nothing to search for, such as a lone quote, must still answer 200 with an
    // empty list. An unexpected status ends the loop, while a wrong result is reported and the
    // remaining cases still run.
    for (const Case &c : cases) {
        const HttpResponse r = Get(*db_, Query(c.q));
        ASSERT_EQ(r.status, 200) << c.q << "\n" << r.body;
        EXPECT_EQ(Found(r), c.expected) << c.q;
        // The total counts all matches and not just those on the page. The two agree here because
        // no case expects more than three.
        EXPECT_EQ(Json::parse(r.body).at("total"), c.expected.size()) << c.q;
    }
}

TEST_F(Search, ResultsCarryTheRecordsFieldsAndPage) {
    HttpResponse r = Get(*db_, Query("debut"));
    // Only the first disc has this word. An empty result list would make at(0) throw, which also
    // fails the test.
    const Json hit = Json::parse(r.body).at("results").at(0);
    EXPECT_EQ(hit.at("artist"), "Björk");
    EXPECT_EQ(hit.at("title"), "Debut");
    EXPECT_EQ(hit.at("year"), 1993);
    EXPECT_EQ(hit.at("genre"), "Pop");
    EXPECT_EQ(hit.at("tracks"), 3);
    EXPECT_EQ(hit.at("url"), "/api/v1/discs/" + KeyOf(0));
    EXPECT_EQ(Header(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");

    // Four records hold a word that starts with "a": pages of two.
    std::vector<std::string> all;
    // Offsets 0 and 2 give two records each; 4 and 6 lie past the end and must give empty pages,
    // still with status and total intact.
    for (int offset = 0; offset < 8; offset += 2) {
        r = Get(*db_, "/api/v1/search?q=a&limit=2&offset=" + std::to_string(offset));
        const auto page = Found(r);
        EXPECT_LE(page.size(), 2u);
        EXPECT_EQ(Json::parse(r.body).at("total"), 4);
        all.insert(all.end(), page.begin(), page.end());
    }
    // Sorting first is needed because std::unique only notices neighbours that are equal. Four
    // distinct keys in all mean that the pages neither repeat a record nor skip one.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), 4u);
}

TEST_F(Search, BadRequestsGetJsonErrors) {
    struct Case {
        std::string target;
        int status;
    };
    // A toc holds the first track, the last track, the lead-out and then one offset for each
    // track. So 1+3+20000+150+10000 promises three tracks but brings two offsets, and 1+2+3 brings
    // none. The two long queries test separate bounds, one on bytes and one on the number of
    // words, with seventeen words from a to q.
    const std::vector<Case> cases = {
        {"/api/v1/search", 400},
        {"/api/v1/search?q=a&limit=x", 400},
        {"/api/v1/search?q=a&offset=-1", 400},
        {Query(std::string(kMaxSearchQueryBytes + 1, 'a')), 400},
        {Query("a b c d e f g h i j k l m n o p q"), 400},
        {"/api/v1/nothing", 404},
        {"/api/v1/discs/nocategory/12345678", 404},
        {"/api/v1/discs/rock/1234", 404},
        {"/api/v1/discs/rock/12345678", 404},
        {"/api/v1/lookup", 400},
        {"/api/v1/lookup?toc=1+2+3", 400},
        {"/api/v1/lookup?toc=1+3+20000+150+10000", 400}, // a track missing
        {"/api/v1/lookup?toc=1+2+20000+150+100", 400},   // offsets out of order
    };
    for (const Case &c : cases) {
        const HttpResponse r = Get(*db_, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        const Json j = Json::parse(r.body);
        // The body repeats the HTTP status, so a client that sees only the JSON can still tell
        // what went wrong.
        EXPECT_EQ(j.at("status"), c.status) << c.target;
        EXPECT_FALSE(j.at("error").get<std::string>().empty()) << c.target;
    }
    HttpRequest post;
    post.method = "POST";
    // The same address is valid with GET, so the method alone causes the refusal.
    post.target = "/api/v1/search?q=a";
    const HttpResponse r = HandleHttpRequest(*db_, post, {});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.allow, "GET");
    // A limit above the bound is the bound.
    EXPECT_EQ(Get(*db_, "/api/v1/search?q=a&limit=100000").status, 200);
}

TEST_F(Search, DiscRecordWholeWithItsTag) {
    // The compilation, whose track titles have the form "artist / title" and must come back split
    // into two fields.
    const Disc &d = Discs()[4];
    const HttpResponse r = Get(*db_, "/api/v1/discs/" + Key(d));
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = Json::parse(r.body);
    EXPECT_EQ(j.at("artist"), "Various");
    EXPECT_EQ(j.at("title"), "Night Music");
    EXPECT_EQ(j.at("revision"), 0);
    ASSERT_EQ(j.at("tracks").size(), 2u);
    EXPECT_EQ(j.at("tracks")[0].at("artist"), "Madonna");
    EXPECT_EQ(j.at("tracks")[0].at("title"), "Northern Lights");
    // Lengths are in seconds and offsets in frames, 75 to the second. The first track starts at
    // frame 150 and lasts 205 * 75 = 15375 frames, so the second starts at 15525.
    EXPECT_EQ(j.at("tracks")[0].at("length"), 205);
    EXPECT_EQ(j.at("tracks")[0].at("offset"), 150);
    EXPECT_EQ(j.at("tracks")[1].at("offset"), 150 + 205 * 75);
    EXPECT_EQ(j.at("xmcd"), "/api/v1/discs/" + Key(d) + "/xmcd");

    const std::string etag = Header(r, "ETag");
    ASSERT_FALSE(etag.empty());
    // Sending the tag back unchanged must give 304, as the record has not changed in between.
    EXPECT_EQ(Get(*db_, "/api/v1/discs/" + Key(d), {{"if-none-match", etag}}).status, 304);
    const HttpResponse raw = Get(*db_, "/api/v1/discs/" + Key(d) + "/xmcd");
    // The xmcd form is the stored text byte for byte, not a record rebuilt from the parsed fields.
    EXPECT_EQ(raw.body, Made(d).text);
    EXPECT_EQ(raw.contentType, "text/plain; charset=utf-8");
}

TEST_F(Search, LookupMarksTheExactMatch) {
    const MadeRecord m = Made(Discs()[1]);
    // Builds the toc from the record's own layout: first track, last track, lead-out, then the
    // offsets. The length is held in seconds, so it is multiplied by 75 to give frames like the
    // offsets.
    std::string toc = "1+" + std::to_string(m.offsets.size()) + "+" + std::to_string(m.lengthSeconds * 75);
    for (int32_t o : m.offsets) toc += "+" + std::to_string(o);
    const HttpResponse r = Get(*db_, "/api/v1/lookup?toc=" + toc);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = Json::parse(r.body);
    EXPECT_EQ(j.at("discid"), DiscIdText(m.discid));
    // The lookup works out the disc id from the toc alone, and must reach the same id that the
    // record is filed under.
    ASSERT_EQ(j.at("matches").size(), 1u);
    EXPECT_EQ(j.at("matches")[0].at("exact"), true);
    EXPECT_EQ(j.at("matches")[0].at("artist"), "Motörhead");
}

TEST_F(Search, HostileTextStaysText) {
    const Disc &d = Discs()[5];
    const HttpResponse json = Get(*db_, "/api/v1/discs/" + Key(d));
    // JSON carries the title as it was stored; turning markup into entities is left to the HTML
    // pages.
    EXPECT_EQ(Json::parse(json.body).at("title"), "Delta <script>alert(1)</script> \"Quotes\" & 'more'");
    // A record with control bytes is found by no search and shown nowhere.
    EXPECT_TRUE(Found(Get(*db_, Query("controlled"))).empty());
    // The file is there but may not be served, hence 403 and not the 404 of a missing record.
    EXPECT_EQ(Get(*db_, "/api/v1/discs/" + KeyOf(6)).status, 403);
    EXPECT_EQ(Get(*db_, "/disc/" + KeyOf(6)).status, 403);

    // Both pages print the disc's title, so both must contain its escaped form. The disc page also
    // lists the tracks, one of which is an img tag.
    for (const std::string &target : std::vector<std::string>{"/disc/" + Key(d), "/search?q=script"}) {
        const HttpResponse page = Get(*db_, target);
        ASSERT_EQ(page.status, 200) << target;
        // The pages have no script element of their own, so a single occurrence would have to come
        // from the record or the query.
        EXPECT_EQ(page.body.find("<script"), std::string::npos) << target;
        EXPECT_EQ(page.body.find("<img"), std::string::npos) << target;
        EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt; &quot;Quotes&quot; &amp; &#39;more&#39;"),
                  std::string::npos)
            << target;
        // Without a script-src, browsers apply default-src to scripts, and 'none' then blocks
        // them. Adding a script-src would replace that rule for scripts.
        const std::string csp = Header(page, "Content-Security-Policy");
        EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
        EXPECT_EQ(csp.find("script-src"), std::string::npos); // none at all
        EXPECT_EQ(Header(page, "X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(Search, PagesRenderAndPage) {
    HttpResponse r = Get(*db_, "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("role=\"search\""), std::string::npos);
    EXPECT_NE(r.body.find("<label for=\"q\""), std::string::npos);
    r = Get(*db_, "/search?q=lights");
    // The same three discs that the API finds for "lights". They fit on one page, so there must be
    // no link to a next one.
    EXPECT_NE(r.body.find("3 records match."), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("href=\"/disc/" + KeyOf(3) + "\""), std::string::npos);
    EXPECT_EQ(r.body.find("rel=\"next\""), std::string::npos);
    r = Get(*db_, "/disc/" + KeyOf(4));
    EXPECT_NE(r.body.find("Madonna &ndash; Northern Lights"), std::string::npos) << r.body;
    // The 205 seconds of the first track, shown as 3 minutes and 25 seconds.
    EXPECT_NE(r.body.find("3:25"), std::string::npos);
    EXPECT_EQ(Get(*db_, "/disc/rock/00000000").status, 404);
    r = Get(*db_, "/static/style.css");
    EXPECT_EQ(r.contentType, "text/css; charset=utf-8");
    EXPECT_EQ(r.body, kStyleSheet);
}

TEST_F(Search, ARecordStoredWhileRunningIsFoundWithinTwoSeconds) {
    const MadeRecord m = Made({"reggae", "Zebulon Quay / Island Time", "1977", "Reggae", {"Sunrise", "Dub"}, 210});
    // Store takes the facts read from the text alongside the text itself, so they must come from
    // the very text that is stored.
    const auto facts = ReadRecordFacts(m.text);
    ASSERT_TRUE(facts);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(db_->Store("reggae", m.discid, m.text, *facts, false).kind, Database::StoreOutcome::Stored);
    std::vector<std::string> found;
    // Polls through the search API and does not call WaitCurrent, since the point is that the
    // index notices the new record by itself within the time allowed.
    while (found.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        found = Found(Get(*db_, Query("zebulon")));
        if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(found, std::vector<std::string>{"reggae/" + DiscIdText(m.discid)});

    // A correction replaces what was found; a removed file is no longer shown.
    const MadeRecord fixed = Made({"reggae", "Zebulon Quay / Island Hours", "1977", "Reggae", {"Sunrise", "Dub"}, 210});
    std::string text = fixed.text;
    // 13 is the length of "# Revision: 0". If the text lacked that line, find would give npos and
    // replace would throw.
    text.replace(text.find("# Revision: 0"), 13, "# Revision: 1");
    ASSERT_EQ(db_->Store("reggae", m.discid, text, *ReadRecordFacts(text), false).kind, Database::StoreOutcome::Stored);
    ASSERT_TRUE(search_->WaitCurrent(std::chrono::seconds(2)));
    // Every word has to match, so the old title is gone once "time" is, although "island" is still
    // there.
    EXPECT_TRUE(Found(Get(*db_, Query("island time"))).empty());
    EXPECT_EQ(Found(Get(*db_, Query("island hours"))).size(), 1u);
    // The file is deleted behind the database's back, so the database has to sync before the index
    // can learn of it.
    fs::remove(scratch_.Path() / "reggae" / DiscIdText(m.discid));
    db_->Sync(false); // as the database's own pass finds it
    ASSERT_TRUE(search_->WaitCurrent(std::chrono::seconds(2)));
    EXPECT_TRUE(Found(Get(*db_, Query("island hours"))).empty());
}

TEST(SearchIndexFile, EmptyDatabaseAndSearchOff) {
    ScratchDb scratch(ScratchDb::kEmpty);
    Database db(scratch.Path());
    // No SearchIndex exists for this database yet; the same request succeeds once one has been
    // built on it.
    EXPECT_EQ(Get(db, Query("anything")).status, 404); // search is off
    SearchIndex search(db);
    ASSERT_TRUE(search.WaitCurrent(std::chrono::seconds(10)));
    const HttpResponse r = Get(db, Query("anything"));
    EXPECT_EQ(r.status, 200);
    // Both sides are parsed before comparing, so key order and spacing do not matter, but an extra
    // or missing key does.
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"total":0,"capped":false,"results":[]})"));
}

TEST(SearchIndexFile, KeptBesideTheIndexAndRebuiltWhenDamaged) {
    ScratchDb scratch(ScratchDb::kEmpty);
    Fill(scratch.Path());
    const fs::path file = scratch.Path() / ".cddb-search";
    SearchOptions options;
    // The steps below need an index file on disk even for this handful of records.
    options.persistFrom = 0;
    {
        Database db(scratch.Path());
        // The inner block ends the index and then the database, so nothing holds the file while
        // the test changes the folder.
        SearchIndex search(db, options);
        ASSERT_TRUE(search.WaitCurrent(std::chrono::seconds(10)));
        EXPECT_EQ(Found(Get(db, Query("bjork"))), std::vector<std::string>{KeyOf(0)});
    }
    ASSERT_TRUE(fs::exists(file));
    // A record added while the server was down is found at the next start.
    const MadeRecord m = Made({"data", "Quill / Offline", "2020", "Data", {"One"}, 211});
    // Written straight into the folder while no Database is open, so only the comparison made at
    // the next start can reveal it.
    WriteText(scratch.Path() / "data" / DiscIdText(m.discid), m.text);
    {
        Database db(scratch.Path());
        SearchIndex search(db, options);
        ASSERT_TRUE(search.WaitCurrent(std::chrono::seconds(10)));
        EXPECT_EQ(Found(Get(db, Query("quill"))).size(), 1u);
    }
    // Every page overwritten past the header: damage is found and the
    // index built anew from the folder.
    {
        // Opening for both reading and writing keeps the contents; opening for output alone would
        // empty the file and test something else.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        // The junk is as long as what it replaces, so the file keeps its size and its header, and
        // only the contents are wrong.
        const std::string junk(fs::file_size(file) - 100, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    Database db(scratch.Path());
    SearchIndex search(db, options);
    ASSERT_TRUE(search.WaitCurrent(std::chrono::seconds(10)));
    // Finding both an original disc and the one added later shows that the rebuild read the whole
    // folder.
    EXPECT_EQ(Found(Get(db, Query("bjork"))), std::vector<std::string>{KeyOf(0)});
    EXPECT_EQ(Found(Get(db, Query("quill"))).size(), 1u);
}

TEST(SearchIndexFile, AnExactArtistFiledLastStillComesFirst) {
    // More track matches than the window ranks, all filed before the one
    // record whose artist is the word.
    ScratchDb scratch(ScratchDb::kEmpty);
    // Each record has "Love Song" as a track and a length of its own, from 100 seconds up, which
    // gives it an id of its own.
    for (int i = 0; i < static_cast<int>(kSearchRankWindow) + 100; ++i) {
        const MadeRecord r = Made({"blues", "Band " + std::to_string(i) + " / Songs", "1990", "Blues",
                                   {"Love Song", "Other"}, 100 + i});
        WriteText(scratch.Path() / "blues" / DiscIdText(r.discid), r.text);
    }
    // The category sorts after "blues", so a ranking that only looked at the first matches filed
    // would miss this record.
    const MadeRecord love = Made({"soundtrack", "Love / Forever Changes", "1967", "Rock", {"Alone Again Or"}, 90});
    WriteText(scratch.Path() / "soundtrack" / DiscIdText(love.discid), love.text);
    Database db(scratch.Path());
    SearchIndex search(db);
    ASSERT_TRUE(search.WaitCurrent(std::chrono::seconds(20)));
    const HttpResponse r = Get(db, Query("love") + "&limit=3");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto found = Found(r);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0], "soundtrack/" + DiscIdText(love.discid));
    // The 100 extra records and this one make the window plus 101: the window limits ranking, not
    // the total.
    EXPECT_EQ(Json::parse(r.body).at("total"), kSearchRankWindow + 101);
}

TEST(SearchQueryParse, TermsAndBounds) {
    SearchQuery q;
    // The parser returns something that tests true on an error, so false means success. Each
    // successful call replaces the terms that q held before.
    ASSERT_FALSE(ParseSearchQuery("artist:\"Ace of\" year:1980 spa", q));
    ASSERT_EQ(q.terms.size(), 3u);
    // The last two values mark a phrase and a prefix. Only "spa", the last word and neither quoted
    // nor tied to a field, becomes a prefix.
    EXPECT_EQ(q.terms[0], (SearchTerm{SearchField::Artist, "Ace of", true, false}));
    EXPECT_EQ(q.terms[1], (SearchTerm{SearchField::Year, "1980", false, false}));
    EXPECT_EQ(q.terms[2], (SearchTerm{SearchField::Any, "spa", false, true}));
    // An artist term searches two columns, the album's and the track's, while a term without a
    // field gets no column filter.
    EXPECT_EQ(Fts5MatchExpression(q), "{artist tartist} : \"Ace of\" AND {year} : \"1980\" AND \"spa\" *");
    // With true, terms without a field are narrowed to the artist, title and tartist columns;
    // terms that name a field stay as they were.
    EXPECT_EQ(Fts5MatchExpression(q, true),
              "{artist tartist} : \"Ace of\" AND {year} : \"1980\" AND {artist title tartist} : \"spa\" *");
    ASSERT_FALSE(ParseSearchQuery("love \xc3\xb8", q)); // a one-letter prefix stays free
    EXPECT_EQ(Fts5MatchExpression(q, true), "{artist title tartist} : \"love\" AND \"o\" *");
    // The quote left after "hi" belongs to the word and is doubled inside the FTS5 string. The
    // space at the end closes the word, so it gets no star, unlike a"b below.
    ASSERT_FALSE(ParseSearchQuery("say \"\"hi\" ", q));
    EXPECT_EQ(Fts5MatchExpression(q), "\"say\" AND \"hi\"\"\""); // "" is an empty phrase, dropped
    ASSERT_FALSE(ParseSearchQuery("a\"b", q));
    EXPECT_EQ(Fts5MatchExpression(q), "\"a\"\"b\" *");
    ASSERT_FALSE(ParseSearchQuery("vol 3", q)); // a number is taken whole
    EXPECT_EQ(Fts5MatchExpression(q), "\"vol\" AND \"3\"");
    EXPECT_TRUE(ParseSearchQuery(std::string(kMaxSearchQueryBytes + 1, 'x'), q));
}

} // namespace
} // namespace cddb::server::test

namespace cddb::server::test {
namespace {

// A control character or a byte that is not part of valid UTF-8 becomes U+FFFD, whose three bytes
// are held in bad; tab and newline pass through.
TEST(WebPages, EscapeMarkupControlsAndBytesThatAreNoUtf8) {
    EXPECT_EQ(EscapeHtml("<a href=\"x\" title='y'>&</a>"), "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
    const std::string bad = "\xEF\xBF\xBD";
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and the b would be read as part of it.
    EXPECT_EQ(EscapeHtml("a\x01" "b\x1b[2Jc\x7f"), "a" + bad + "b" + bad + "[2Jc" + bad);
    // The pair c2 85 is valid UTF-8 for a control character, so it gives one mark. ff gives one,
    // and c3 without its second byte gives one and leaves the "(" alone. The surrogate ed a0 80
    // gives one for each of its three bytes.
    EXPECT_EQ(EscapeHtml("\xc2\x85\xff\xc3\x28\xed\xa0\x80 \xc3\xb8\tok\n"), bad + bad + bad + "(" + bad + bad + bad + " \xc3\xb8\tok\n");
    // Escaping works byte by byte, so the two bytes of ø become two escapes, and a space becomes
    // %20 and not a plus sign.
    EXPECT_EQ(EscapeUrlComponent("a b&c/\xc3\xb8"), "a%20b%26c%2F%C3%B8");
}

} // namespace
} // namespace cddb::server::test
