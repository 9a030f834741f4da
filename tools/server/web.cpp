// Routes, parameters and the JSON of the API. Pages come from web_pages;
// every hit is read back from the folder, so a record removed since the
// index saw it is left out rather than shown stale.
#include "web.h"

#include "base/text.h"
#include "base/toc.h"
#include "cddb/discid.h"
#include "disc_view.h"
#include "record.h"
#include "search_index.h"
#include "web_pages.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace cddb::server {

namespace {

using Json = nlohmann::ordered_json;

// No script at all: the pages work without it, and record text can never
// become one.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

// path points into the request's target, so a Target must not outlive the HttpRequest it was read
// from; params holds its own strings.
struct Target {
    std::string_view path;
    std::map<std::string, std::string> params;
};

// With no question mark, find gives npos and substr(0, npos) keeps the whole target as the path,
// leaving params empty. For "/search?q=abba" the path is "/search" and ParseForm gets "q=abba".
Target ReadTarget(const HttpRequest &request) {
    Target t;
    const std::string_view target = request.target;
    const std::size_t q = target.find('?');
    t.path = target.substr(0, q);
    if (q != std::string_view::npos) t.params = ParseForm(target.substr(q + 1));
    return t;
}

// Starts at 1 to step over the leading slash: "/disc/rock/0a0b0c0d" gives disc, rock, 0a0b0c0d.
// Empty pieces are kept, so "/" gives one empty segment and a trailing slash adds one, which makes
// the size tests in HandleWebRequest fail. The views point into path.
std::vector<std::string_view> Segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t at = 1;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// Compact output with UTF-8 left as it is. Under its default handler dump throws on invalid UTF-8;
// replace puts U+FFFD there instead, so one badly encoded record cannot fail a whole reply.
std::string Dump(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

HttpResponse Common(int status, std::string body, std::string type) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.utf8 = true;
    r.contentType = std::move(type);
    // Stops a browser from guessing another type, so record text sent as text/plain is not taken
    // for HTML.
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

HttpResponse JsonReply(int status, const Json &j) {
    HttpResponse r = Common(status, Dump(j), "application/json; charset=utf-8");
    // Public records, read only: any page may fetch them.
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return r;
}

// Goes through JsonReply so that errors carry the cross-origin header too; without it a script on
// another site could not read the reason.
HttpResponse JsonError(int status, std::string_view message) {
    Json j;
    j["error"] = message;
    j["status"] = status;
    return JsonReply(status, j);
}

// Headers for HTML replies alone. no-referrer keeps the search words in a page's address from
// being passed on by its links, and X-Frame-Options repeats frame-ancestors for browsers that do
// not know it.
HttpResponse Page(int status, std::string html) {
    HttpResponse r = Common(status, std::move(html), "text/html; charset=utf-8");
    r.headers.emplace_back("Content-Security-Policy", std::string(kPagePolicy));
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    return r;
}

// A missing or empty parameter is the fallback, not an error. bad is set on failure and never
// cleared, so one flag can serve several calls and be tested once after them. The result is
// nullopt exactly when this call failed.
std::optional<std::size_t> Number(const std::map<std::string, std::string> &params, const char *name,
                                  std::size_t fallback, bool &bad) {
    const auto it = params.find(name);
    if (it == params.end() || it->second.empty()) return fallback;
    std::size_t value = 0;
    const char *end = it->second.data() + it->second.size();
    const auto [ptr, ec] = std::from_chars(it->second.data(), end, value);
    // Testing ptr against end refuses trailing text such as "20x". A sign, a leading space or a
    // value too large for size_t shows up in ec.
    if (ec != std::errc() || ptr != end) {
        bad = true;
        return std::nullopt;
    }
    return value;
}

// No leading slash: callers put their own prefix before it, for the API and for the page.
std::string DiscPath(std::string_view category, uint32_t discid) {
    return std::string(category) + "/" + DiscIdText(discid);
}

// The year is free text in a record, so the API gives a number only when the whole text is a
// positive one: "1994" becomes 1994, while "", "0", "-5" and "1994?" become null.
Json YearOf(const std::string &year) {
    int value = 0;
    const char *end = year.data() + year.size();
    const auto [ptr, ec] = std::from_chars(year.data(), end, value);
    if (year.empty() || ec != std::errc() || ptr != end || value <= 0) return nullptr;
    return value;
}

// The record of a key, as a search result shows it; nullopt when the file
// is gone.
struct Shown {
    std::string category, discid;
    DiscView view;
};
std::optional<Shown> Show(const Database &db, const SearchHit &hit) {
    const std::string_view category = kCategories[static_cast<std::size_t>(hit.category)];
    // Read is called without its failure flags: a record that yields no text is dropped from the
    // results whatever the reason, and the search still answers.
    const auto text = db.Read(category, hit.discid);
    if (!text) return std::nullopt;
    return Shown{std::string(category), DiscIdText(hit.discid), ReadDiscView(*text)};
}

// A search as both the API and the page run it: the parsed query, then the
// hits that are still in the folder.
struct SearchRun {
    // Stays 200 unless the search fails, and tells which fields hold: page and shown at 200, error
    // otherwise. Callers test it before they touch the rest.
    int status = 200;
    std::string error;
    SearchPage page;
    std::vector<Shown> shown;
};
SearchRun RunSearch(const Database &db, const SearchIndex *search, std::string_view q, std::size_t offset,
                    std::size_t limit) {
    SearchRun run;
    // The tests run from cheap to costly: search switched off is 404, a query that does not parse
    // is 400, and an index that cannot answer at the moment is 503, which tells a client that
    // trying again may help.
    if (!search) {
        run.status = 404;
        run.error = "Search is off on this server.";
        return run;
    }
    SearchQuery query;
    if (auto error = ParseSearchQuery(q, query)) {
        run.status = 400;
        run.error = error->message;
        return run;
    }
    auto outcome = search->Search(query, offset, limit);
    if (auto *failure = std::get_if<SearchFailure>(&outcome)) {
        run.status = 503;
        run.error = *failure == SearchFailure::Busy ? "The server is busy: try again in a moment."
                                                    : "The search index is being built: try again in a moment.";
        return run;
    }
    run.page = std::move(std::get<SearchPage>(outcome));
    // Keeps the order of the hits. A dropped record makes shown shorter than page.hits, while
    // page.total stays as the index counted it, so the two need not agree.
    for (const SearchHit &hit : run.page.hits)
        if (auto shown = Show(db, hit)) run.shown.push_back(std::move(*shown));
    return run;
}

// A missing q is refused here, but an empty one goes on to ParseSearchQuery, which decides about
// it.
HttpResponse ApiSearch(const Database &db, const SearchIndex *search, const Target &t) {
    const auto q = t.params.find("q");
    if (q == t.params.end()) return JsonError(400, "The query q is missing.");
    bool bad = false;
    const auto limit = Number(t.params, "limit", kDefaultSearchLimit, bad);
    const auto offset = Number(t.params, "offset", 0, bad);
    // Must come before the dereferences below: limit or offset is nullopt exactly when bad is set.
    if (bad) return JsonError(400, "limit and offset are whole numbers.");
    // Too large a limit is lowered, not refused: with kMaxSearchLimit at 100, limit=500 is run as
    // 100.
    const SearchRun run = RunSearch(db, search, q->second, *offset, std::min(*limit, kMaxSearchLimit));
    if (run.status != 200) return JsonError(run.status, run.error);
    Json j;
    j["total"] = run.page.total;
    j["capped"] = run.page.capped;
    Json results = Json::array();
    for (const Shown &s : run.shown) {
        Json r;
        r["category"] = s.category;
        r["discid"] = s.discid;
        r["artist"] = s.view.artist;
        r["title"] = s.view.title;
        r["year"] = YearOf(s.view.year);
        r["genre"] = s.view.genre;
        r["tracks"] = s.view.tracks.size();
        r["url"] = "/api/v1/discs/" + s.category + "/" + s.discid;
        results.push_back(std::move(r));
    }
    j["results"] = std::move(results);
    HttpResponse r = JsonReply(200, j);
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
}

// A weak tag of the record's bytes: a changed record gets a new one.
std::string ETagOf(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    // The cast matters: a negative char would be sign-extended into the upper bits of h, and the
    // tag would then depend on whether the platform's char is signed.
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "\"";
    // Writes the 64 bits as 16 hex digits, highest first. The quotes belong to the tag, as HTTP
    // requires, and NotModified compares them as well.
    for (int i = 15; i >= 0; --i) tag += kHex[(h >> (4 * i)) & 15];
    return tag + "\"";
}

bool NotModified(const HttpRequest &request, const std::string &etag) {
    const auto it = request.headers.find("if-none-match");
    // Searching for the tag inside the header also covers a list of tags and one marked W/ by a
    // cache on the way. The quotes around the tag keep it from matching inside a longer one. A
    // star counts only when it is the whole value.
    return it != request.headers.end() && (it->second.find(etag) != std::string::npos || it->second == "*");
}

// Serves one record in two forms, chosen by raw: the stored text, or JSON built from its DiscView.
// Both share the checks, the tag and the cache headers.
HttpResponse ApiDisc(const Database &db, const HttpRequest &request, std::string_view category,
                     std::string_view id, bool raw) {
    const int c = CategoryIndex(category);
    const auto discid = ParseDiscId8(id);
    if (c < 0) return JsonError(404, "There is no category of that name.");
    if (!discid) return JsonError(404, "A disc id is 8 hexadecimal digits.");
    // From here on the table's own spelling of the category is used, in the read, the JSON and the
    // links, rather than the text of the request.
    const std::string_view name = kCategories[static_cast<std::size_t>(c)];
    bool failed = false, corrupt = false;
    const auto text = db.Read(name, *discid, &failed, &corrupt);
    // Both flags are looked at before the missing text: otherwise a damaged or briefly unreadable
    // record would be reported as 404, and a client could take it as gone.
    if (corrupt) return JsonError(403, "The record is damaged and is not served.");
    if (failed) return JsonError(503, "The record cannot be read now: try again in a moment.");
    if (!text) return JsonError(404, "There is no such record.");
    // Computed from the stored text, not from the reply, so a match is answered before the record
    // is parsed or any JSON is built.
    const std::string etag = ETagOf(*text);
    HttpResponse r;
    if (NotModified(request, etag)) {
        r = Common(304, "", raw ? "text/plain; charset=utf-8" : "application/json; charset=utf-8");
        r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    } else if (raw) {
        r = Common(200, *text, "text/plain; charset=utf-8");
        r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    } else {
        const DiscView v = ReadDiscView(*text);
        Json j;
        j["category"] = name;
        j["discid"] = DiscIdText(*discid);
        j["artist"] = v.artist;
        j["title"] = v.title;
        j["year"] = YearOf(v.year);
        j["genre"] = v.genre;
        j["length"] = v.lengthSeconds;
        // Both arms need the type Json for the conditional to compile. A record without a revision
        // gives null, which a client can tell from revision 0.
        j["revision"] = v.revision ? Json(*v.revision) : Json(nullptr);
        Json tracks = Json::array();
        for (std::size_t i = 0; i < v.tracks.size(); ++i) {
            const TrackView &t = v.tracks[i];
            Json tj;
            tj["number"] = i + 1;
            tj["title"] = t.name;
            tj["artist"] = t.artist.empty() ? Json(nullptr) : Json(t.artist);
            tj["length"] = t.lengthSeconds;
            tj["offset"] = t.offset;
            tj["extended"] = t.extended;
            tracks.push_back(std::move(tj));
        }
        j["tracks"] = std::move(tracks);
        j["extended"] = v.extended;
        j["play_order"] = v.playOrder;
        j["xmcd"] = "/api/v1/discs/" + DiscPath(name, *discid) + "/xmcd";
        j["page"] = "/disc/" + DiscPath(name, *discid);
        r = JsonReply(200, j);
    }
    r.headers.emplace_back("ETag", etag);
    // no-cache lets a client keep the reply but makes it ask again before reuse; with the ETag, an
    // unchanged record then costs just a 304 without a body.
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
}

// "first last leadout offset...", the form the command-line host takes.
std::optional<std::vector<int32_t>> ParseToc(std::string_view text) {
    std::vector<int32_t> numbers;
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of separators count as one. Any other character makes from_chars fail, either here
        // or on the next turn: "1;2" reads 1 and then stops at the semicolon.
        if (text[i] == ' ' || text[i] == '+' || text[i] == ',') {
            ++i;
            continue;
        }
        int32_t value = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        if (ec != std::errc() || ptr == text.data() + i || value < 0) return std::nullopt;
        numbers.push_back(value);
        // Checked while reading, so an overlong parameter is dropped early instead of filling the
        // vector.
        if (numbers.size() > 3 + static_cast<std::size_t>(kMaxRecordTracks)) return std::nullopt;
        i = static_cast<std::size_t>(ptr - text.data());
    }
    // Guards the reads of numbers[0] to numbers[2] below and asks for at least one offset.
    if (numbers.size() < 4) return std::nullopt;
    const int32_t first = numbers[0], last = numbers[1];
    // The count must fit the track range: "1 2 30000 150 15000" has 3 + 2 - 1 + 1 = 5 numbers and
    // passes.
    if (first < 1 || last < first || last > 99 || numbers.size() != static_cast<std::size_t>(3 + last - first + 1))
        return std::nullopt;
    for (std::size_t k = 3; k < numbers.size(); ++k)
        if (numbers[k] < 150 || (k > 3 && numbers[k] <= numbers[k - 1])) return std::nullopt;
    if (numbers[2] <= numbers.back() || numbers[2] > kMaxDiscFrames) return std::nullopt;
    return numbers;
}

HttpResponse ApiLookup(const Database &db, const Target &t) {
    const auto it = t.params.find("toc");
    if (it == t.params.end()) return JsonError(400, "The table of contents toc is missing.");
    const auto numbers = ParseToc(it->second);
    if (!numbers)
        return JsonError(400, "toc is \"first last lead-out offset...\" in frames, the lead-in included.");
    // Layout: the track count in 0, the track starts from 1 on, the lead-out in 101. Starts and
    // lead-out are stored without the lead-in, while shape.offsets keeps it. "1 2 30000 150 15000"
    // gives toc[0] = 2, toc[1] = 0, toc[2] = 14850 and toc[101] = 29850. ParseToc allows at most
    // 99 tracks, so the starts never reach slot 101.
    std::array<int32_t, kTocSize> toc{};
    const std::size_t n = numbers->size() - 3;
    toc[0] = static_cast<int32_t>(n);
    DiscShape shape;
    for (std::size_t k = 0; k < n; ++k) {
        toc[1 + k] = (*numbers)[3 + k] - 150;
        shape.offsets.push_back((*numbers)[3 + k]);
    }
    toc[101] = (*numbers)[2] - 150;
    shape.lengthSeconds = DiscLengthSeconds(toc.data());
    const uint32_t discid = ComputeDiscId(toc.data());
    const QueryMatches found = db.Query(discid, shape);
    Json j;
    j["discid"] = DiscIdText(discid);
    Json matches = Json::array();
    for (const Match &m : found.matches) {
        const DiscTitle split = SplitDiscTitle(m.dtitle);
        Json mj;
        mj["category"] = m.category;
        mj["discid"] = DiscIdText(m.discid);
        mj["artist"] = split.artist;
        mj["title"] = split.title;
        // Query is given the shape as well as the id, and a match whose own id differs from the
        // computed one is marked false here.
        mj["exact"] = m.discid == discid;
        mj["url"] = "/api/v1/discs/" + DiscPath(m.category, m.discid);
        matches.push_back(std::move(mj));
    }
    j["matches"] = std::move(matches);
    return JsonReply(200, j);
}

HttpResponse PageSearch(const Database &db, const SearchIndex *search, const Target &t) {
    ResultsPageData d;
    const auto q = t.params.find("q");
    d.query = q == t.params.end() ? "" : q->second;
    bool bad = false;
    // Unlike the API, the page forgives a bad offset: "offset=abc" shows the first page.
    d.offset = Number(t.params, "offset", 0, bad).value_or(0);
    // A visit to /search with no words is no error: it gets the form and a prompt with status 200.
    if (d.query.empty()) {
        d.message = "Type something to search for.";
        return Page(200, RenderResultsPage(d));
    }
    // Asks for one hit more than a page holds; that extra one is how the page learns, below,
    // whether there is a next page.
    const SearchRun run = RunSearch(db, search, d.query, d.offset, d.pageSize + 1);
    if (run.status != 200) {
        d.message = run.error;
        // A query beyond the limit is not echoed, which keeps an arbitrarily long text out of the
        // title and the form of the error page.
        if (d.query.size() > kMaxSearchQueryBytes) d.query.clear();
        return Page(run.status, RenderResultsPage(d));
    }
    d.total = run.page.total;
    d.capped = run.page.capped;
    // Counts the hits of the index, not the records shown, so a record that has vanished does not
    // hide the link to the next page.
    d.more = run.page.hits.size() > d.pageSize;
    for (std::size_t i = 0; i < run.shown.size() && d.rows.size() < d.pageSize; ++i) {
        const Shown &s = run.shown[i];
        d.rows.push_back({s.category, s.discid, s.view.artist, s.view.title, s.view.year, s.view.genre,
                          s.view.tracks.size()});
    }
    HttpResponse r = Page(200, RenderResultsPage(d));
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
}

// The page twin of ApiDisc, with the same order of checks but an HTML message for each refusal; a
// bad category and a bad id share one 404.
HttpResponse PageDisc(const Database &db, std::string_view category, std::string_view id) {
    const int c = CategoryIndex(category);
    const auto discid = ParseDiscId8(id);
    if (c < 0 || !discid) return Page(404, RenderMessagePage(404, "There is no such record."));
    const std::string_view name = kCategories[static_cast<std::size_t>(c)];
    bool failed = false, corrupt = false;
    const auto text = db.Read(name, *discid, &failed, &corrupt);
    if (corrupt) return Page(403, RenderMessagePage(403, "The record is damaged and is not served."));
    if (failed) return Page(503, RenderMessagePage(503, "The record cannot be read now: try again in a moment."));
    if (!text) return Page(404, RenderMessagePage(404, "There is no such record."));
    return Page(200, RenderDiscPage(name, DiscIdText(*discid), ReadDiscView(*text)));
}

} // namespace

// Expects the path without its query: "/search?q=x" would not match. The prefixes take in more
// than is answered, and HandleWebRequest gives its own 404 for the rest.
bool IsWebPath(std::string_view path) {
    return path == "/" || path == "/search" || path.starts_with("/disc/") || path.starts_with("/static/") ||
           path.starts_with("/api/");
}

bool IsSearchPath(std::string_view path) { return path == "/search" || path == "/api/v1/search"; }

HttpResponse HandleWebRequest(const Database &db, const SearchIndex *search, const HttpRequest &request) {
    const Target t = ReadTarget(request);
    // Decides the form of the errors too: a client of the API gets JSON even for a wrong method or
    // path, a browser gets a page.
    const bool api = t.path.starts_with("/api/");
    if (request.method != "GET") {
        HttpResponse r = api ? JsonError(405, "Only GET is answered here.")
                             : Page(405, RenderMessagePage(405, "Only GET is answered here."));
        // HTTP requires a 405 to name the methods that are allowed.
        r.allow = "GET";
        return r;
    }
    const std::vector<std::string_view> s = Segments(t.path);
    if (api) {
        // The size is tested first in these conditions, since s[1] and the later ones exist only
        // when there are enough segments.
        if (s.size() == 3 && s[1] == "v1" && s[2] == "search") return ApiSearch(db, search, t);
        if (s.size() == 3 && s[1] == "v1" && s[2] == "lookup") return ApiLookup(db, t);
        if ((s.size() == 5 || (s.size() == 6 && s[5] == "xmcd")) && s[1] == "v1" && s[2] == "discs")
            return ApiDisc(db, request, s[3], s[4], s.size() == 6);
        return JsonError(404, "No such API path: see /api/v1/search, /api/v1/discs, /api/v1/lookup.");
    }
    if (t.path == "/") return Page(200, RenderHomePage());
    if (t.path == "/search") return PageSearch(db, search, t);
    if (s.size() == 3 && s[0] == "disc") return PageDisc(db, s[1], s[2]);
    if (t.path == "/static/style.css") {
        HttpResponse r = Common(200, std::string(kStyleSheet), "text/css; charset=utf-8");
        // Browsers may keep the sheet for 86400 seconds, a day, without asking, so a change to it
        // can take that long to show.
        r.headers.emplace_back("Cache-Control", "max-age=86400");
        return r;
    }
    return Page(404, RenderMessagePage(404, "There is no page here."));
}

} // namespace cddb::server
