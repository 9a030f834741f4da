// Each page is one document with a skip link, a labelled search form and a
// main landmark; results are a list of links, a record a table with a
// caption, so that a screen reader announces what each holds.
#include "web_pages.h"

#include <cstdint>

namespace cddb::server {

namespace {

// Length of the UTF-8 character at text[i], 0 when it is none (overlong,
// surrogate, beyond U+10FFFF or cut short).
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // The ranges leave out C0 and C1, which could only start overlong forms, and F5 upwards, which
    // lie beyond Unicode. Starting at C2 also means that a two-byte character needs no check of
    // its value later.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    // Must stand before the loop, which reads up to text[i + n - 1] unchecked.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 is an overlong 0, ED A0 80 is the
    // surrogate D800, and F4 90 80 80 comes to 0x110000.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

// What EscapeHtml writes for a byte that is no UTF-8 and for a control character it does not let
// through.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Takes the title as plain text and escapes it here; a caller that escaped it first would show the
// entities themselves. It leaves body open for Foot to close, and its skip link needs an element
// with the id main on the page.
std::string Head(std::string_view title) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    out += EscapeHtml(title);
    out += "</title>\n<link rel=\"stylesheet\" href=\"/static/style.css\">\n</head>\n<body>\n"
           "<a class=\"skip\" href=\"#main\">Skip to content</a>\n";
    return out;
}

// The form sends q by GET, so a search has an address that can be linked and paged. maxlength
// binds only the browser's field, and counts UTF-16 units rather than bytes, so it does not
// replace the server's own limit.
std::string SearchForm(std::string_view query, bool autofocus) {
    std::string out = "<header>\n<form role=\"search\" action=\"/search\" method=\"get\">\n"
                      "<label for=\"q\">Search the CDDB records</label>\n<div class=\"row\">"
                      "<input type=\"search\" id=\"q\" name=\"q\" maxlength=\"256\" required";
    if (autofocus) out += " autofocus";
    // EscapeHtml turns quotes into entities, so a phrase search such as "harbour lights" cannot
    // end the attribute early.
    out += " value=\"" + EscapeHtml(query) + "\" aria-describedby=\"hint\">";
    out += "<button type=\"submit\">Search</button></div>\n"
           "<p id=\"hint\" class=\"hint\">Artist, album or track words; \"a phrase\"; "
           "artist:, title:, track:, year:, genre:, category: for one field.</p>\n</form>\n</header>\n";
    return out;
}

// Closes the body and html that Head opened. Each Render function ends with it, on its early
// returns too.
std::string Foot() {
    return "<footer><p><a href=\"/\">Search</a> &middot; records served by cddb-server</p></footer>\n</body>\n</html>\n";
}

// Zero takes the plural: "0 tracks", "1 track", "2 tracks".
std::string Plural(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

} // namespace

// The result fits both element text and quoted attributes, and is valid UTF-8 whatever came in. It
// is meant for plain text, once: a second pass would turn &amp; into &amp;amp;. Values placed in a
// URL go through EscapeUrlComponent instead.
std::string EscapeHtml(std::string_view text) {
    std::string out;
    // Room for some entities; the string still grows if there are more.
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t n = Utf8Length(text, i);
        // Skips a single byte and tries again at the next, so no good character after a broken one
        // is lost: E2 82 41 gives two replacements and then A.
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // U+0080 to U+009F are encoded as C2 80 to C2 9F: valid UTF-8, but controls, so the whole
        // pair becomes one replacement. From C2 A0 on they are printable.
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += kReplacement; // C1 control
            i += 2;
            continue;
        }
        if (n > 1) {
            // Beyond this point a character is a single ASCII byte, which is all that the switch
            // has to deal with.
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Tab and line ends stay, because the notes of a record are shown in a pre element that
        // depends on them.
        case '\t':
        case '\r':
        case '\n': out += static_cast<char>(c); break;
        default:
            if (c < 0x20 || c == 0x7F) out += kReplacement;
            else out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

// Works byte by byte and keeps only the unreserved characters of a URL: a space becomes %20, a
// slash %2F, and é, the bytes C3 A9, becomes %C3%A9. Nothing in the result is special in HTML, so
// it goes into an href without EscapeHtml.
std::string EscapeUrlComponent(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // Unsigned, or a byte above 0x7F could be negative and c >> 4 would index before the start
        // of kHex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Minutes are not folded into hours: 65 gives 1:05 and 3725 gives 62:05. A negative length counts
// as 0:00.
std::string MinutesSeconds(int32_t seconds) {
    if (seconds < 0) seconds = 0;
    const int32_t s = seconds % 60;
    return std::to_string(seconds / 60) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
}

// All styling has to live here: the page policy in web.cpp allows styles from the server itself
// only, so a style element or attribute in a page would be ignored. The skip link is moved off the
// screen rather than hidden with display: none, which would take it out of keyboard reach.
const std::string_view kStyleSheet = R"css(:root { color-scheme: light dark; --accent: #1d5fa8; --muted: #5d6670; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 52rem; padding: 0 1rem 2rem; font: 1rem/1.5 system-ui, sans-serif; }
@media (prefers-color-scheme: dark) { :root { --accent: #8ab8ff; --muted: #a8b0b8; } }
a { color: var(--accent); }
a:focus-visible, input:focus-visible, button:focus-visible { outline: 3px solid var(--accent); outline-offset: 2px; }
.skip { position: absolute; left: -999px; }
.skip:focus { left: 1rem; top: .5rem; background: Canvas; padding: .25rem .5rem; }
header { padding: 1rem 0; border-bottom: 1px solid var(--muted); }
label { display: block; font-weight: 600; margin-bottom: .25rem; }
.row { display: flex; gap: .5rem; }
input[type=search] { flex: 1; min-width: 0; font: inherit; padding: .5rem; }
button { font: inherit; padding: .5rem 1rem; }
.hint, .meta { color: var(--muted); font-size: .9rem; }
dl.meta { display: grid; grid-template-columns: max-content 1fr; gap: .1rem 1rem; }
dl.meta dt { font-weight: 600; }
dl.meta dd { margin: 0; }
ol.results { padding-left: 1.5rem; }
ol.results li { margin: .75rem 0; overflow-wrap: anywhere; }
table { border-collapse: collapse; width: 100%; }
caption { text-align: left; font-weight: 600; padding: .5rem 0; }
th, td { text-align: left; padding: .3rem .5rem; border-bottom: 1px solid color-mix(in srgb, var(--muted) 40%, transparent); vertical-align: top; overflow-wrap: anywhere; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
nav.pages { display: flex; gap: 1rem; margin: 1rem 0; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; }
footer { margin-top: 2rem; color: var(--muted); font-size: .9rem; }
)css";

// The only page that puts the focus into the search field. The example links are written already
// encoded, %3A for the colon and %22 for the quotes.
std::string RenderHomePage() {
    std::string out = Head("CDDB search");
    out += SearchForm("", true);
    out += "<main id=\"main\">\n<h1>Find a disc</h1>\n<p>Search every record of this server by artist, album "
           "title, track title, year or genre. Letter case and accents do not matter, and the last word "
           "may be the start of one.</p>\n<p>Examples: <a href=\"/search?q=bjork\">bjork</a>, "
           "<a href=\"/search?q=artist%3Amotorhead\">artist:motorhead</a>, "
           "<a href=\"/search?q=%22harbour+lights%22\">\"harbour lights\"</a>.</p>\n</main>\n";
    return out + Foot();
}

std::string RenderResultsPage(const ResultsPageData &d) {
    std::string out = Head(d.query + " - CDDB search");
    out += SearchForm(d.query, false);
    out += "<main id=\"main\">\n<h1>Results</h1>\n";
    // A message stands in place of the results: counts, rows and page links are left out, but the
    // form keeps the query for another try.
    if (!d.message.empty()) {
        out += "<p role=\"status\">" + EscapeHtml(d.message) + "</p>\n</main>\n";
        return out + Foot();
    }
    out += "<p role=\"status\" class=\"meta\">";
    if (d.total == 0) out += "No record matches.";
    else if (d.capped) out += "More than " + std::to_string(d.total) + " records match; the best are shown first.";
    else out += Plural(d.total, "record matches.", "records match.");
    if (!d.rows.empty())
        out += " Showing " + std::to_string(d.offset + 1) + " to " + std::to_string(d.offset + d.rows.size()) + ".";
    out += "</p>\n";
    if (!d.rows.empty()) {
        out += "<ol class=\"results\" start=\"" + std::to_string(d.offset + 1) + "\">\n";
        for (const ResultRow &r : d.rows) {
            // The two escapes are not interchangeable: the parts of the address are encoded for a
            // URL, the visible names for HTML.
            out += "<li><a href=\"/disc/" + EscapeUrlComponent(r.category) + "/" + EscapeUrlComponent(r.discid) +
                   "\">" + EscapeHtml(r.artist.empty() ? "(no artist)" : r.artist) + " &ndash; " +
                   EscapeHtml(r.title.empty() ? "(no title)" : r.title) + "</a><br><span class=\"meta\">";
            // Holds finished HTML, so values are escaped as they go in and the whole is not
            // escaped again. Year and genre bring their separator with them, so leaving one out
            // leaves no stray dot.
            std::string meta;
            if (!r.year.empty()) meta += EscapeHtml(r.year) + " &middot; ";
            if (!r.genre.empty()) meta += EscapeHtml(r.genre) + " &middot; ";
            meta += Plural(r.tracks, "track", "tracks") + " &middot; " + EscapeHtml(r.category) + " " +
                    EscapeHtml(r.discid);
            out += meta + "</span></li>\n";
        }
        out += "</ol>\n";
    }
    // Depends on the offset and not on the rows: an offset past the last result shows no list but
    // still offers the way back.
    if (d.offset > 0 || d.more) {
        out += "<nav class=\"pages\" aria-label=\"Result pages\">";
        // The ampersand is written as an entity because the address stands inside an attribute;
        // the browser reads it back as a plain one.
        const std::string base = "/search?q=" + EscapeUrlComponent(d.query) + "&amp;offset=";
        if (d.offset > 0)
            out += "<a rel=\"prev\" href=\"" + base + std::to_string(d.offset > d.pageSize ? d.offset - d.pageSize : 0) +
                   "\">Previous page</a>";
        if (d.more) out += "<a rel=\"next\" href=\"" + base + std::to_string(d.offset + d.pageSize) + "\">Next page</a>";
        out += "</nav>\n";
    }
    out += "</main>\n";
    return out + Foot();
}

std::string RenderDiscPage(std::string_view category, std::string_view discid, const DiscView &disc) {
    // Joined as plain text, since Head does the escaping; the heading and the artist line below
    // escape their own copies.
    const std::string name = (disc.artist.empty() ? std::string("(no artist)") : disc.artist) + " - " +
                             (disc.title.empty() ? std::string("(no title)") : disc.title);
    std::string out = Head(name + " - CDDB search");
    out += SearchForm("", false);
    out += "<main id=\"main\">\n<h1>" + EscapeHtml(disc.title.empty() ? "(no title)" : disc.title) + "</h1>\n";
    out += "<p class=\"artist\">" + EscapeHtml(disc.artist.empty() ? "(no artist)" : disc.artist) + "</p>\n<dl class=\"meta\">";
    // Appends to out, so the calls below fix the order of the list. An empty value leaves out the
    // whole entry. The term is not escaped and must be fixed text.
    const auto item = [&](std::string_view term, const std::string &value) {
        if (!value.empty()) out += "<dt>" + std::string(term) + "</dt><dd>" + EscapeHtml(value) + "</dd>";
    };
    item("Year", disc.year);
    item("Genre", disc.genre);
    item("Category", std::string(category));
    item("Disc id", std::string(discid));
    if (disc.lengthSeconds > 0) item("Length", MinutesSeconds(disc.lengthSeconds));
    if (disc.revision) item("Revision", std::to_string(*disc.revision));
    out += "</dl>\n<table class=\"tracks\">\n<caption>Tracks</caption>\n<thead><tr><th scope=\"col\" class=\"num\">#</th>"
           "<th scope=\"col\">Title</th><th scope=\"col\" class=\"num\">Length</th></tr></thead>\n<tbody>\n";
    for (std::size_t i = 0; i < disc.tracks.size(); ++i) {
        const TrackView &t = disc.tracks[i];
        out += "<tr><td class=\"num\">" + std::to_string(i + 1) + "</td><td>";
        // With an artist of its own, a track shows the artist and then name, the part without the
        // artist; otherwise title is shown.
        if (!t.artist.empty()) out += EscapeHtml(t.artist) + " &ndash; " + EscapeHtml(t.name);
        else out += EscapeHtml(t.title);
        if (!t.extended.empty()) out += "<br><span class=\"meta\">" + EscapeHtml(t.extended) + "</span>";
        // A length of zero or less leaves the cell empty rather than showing 0:00; the cell itself
        // must stay to keep the columns aligned.
        out += "</td><td class=\"num\">" + (t.lengthSeconds > 0 ? MinutesSeconds(t.lengthSeconds) : std::string()) +
               "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n";
    // The pre element keeps the line breaks of the notes, which the span used for a track's own
    // text would run together.
    if (!disc.extended.empty()) out += "<h2>Notes</h2>\n<pre>" + EscapeHtml(disc.extended) + "</pre>\n";
    const std::string path = EscapeUrlComponent(category) + "/" + EscapeUrlComponent(discid);
    out += "<p><a href=\"/api/v1/discs/" + path + "/xmcd\">The record as xmcd text</a> &middot; <a href=\"/api/v1/discs/" +
           path + "\">as JSON</a></p>\n</main>\n";
    return out + Foot();
}

// status only picks the heading here; the caller has to give the same number to Page, which sets
// the status of the reply itself. The message is plain text and is escaped here.
std::string RenderMessagePage(int status, std::string_view message) {
    std::string out = Head("CDDB search");
    out += SearchForm("", false);
    out += "<main id=\"main\">\n<h1>" + std::string(status == 404 ? "Not found" : "Cannot answer") + "</h1>\n<p>" +
           EscapeHtml(message) + "</p>\n</main>\n";
    return out + Foot();
}

} // namespace cddb::server
