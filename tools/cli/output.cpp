// Text and JSON forms of results.
#include "output.h"

#include "text.h"

namespace cddb::cli {

namespace {

std::string Str(const char *s, Charset charset) { return s ? ToUtf8(s, charset) : std::string(); }

void Indent(std::string &out, const std::string &text, const char *prefix) {
    for (const std::string &line : SplitLines(Shown(text))) out += prefix + line + "\n";
}

} // namespace

std::string Shown(const std::string &s) { return TerminalSafe(CrLfToLf(s)); }

std::vector<Match> CopyMatches(const CddbQueryResult &r, Charset c) {
    std::vector<Match> matches;
    for (int32_t i = 0; i < r.count; ++i)
        matches.push_back(Match{Str(r.categories[i], c), Str(r.discids[i], c), Str(r.artists[i], c), Str(r.titles[i], c)});
    return matches;
}

DiscRecord CopyDisc(const CddbReadResult &r, Charset c) {
    DiscRecord d{Str(r.discid, c), Str(r.category, c), Str(r.artist, c), Str(r.title, c),
                 Str(r.extd, c),   Str(r.year, c),     Str(r.genre, c),  {},
                 {}};
    for (int32_t i = 0; i < r.count && i < 100; ++i) {
        d.ttitles.push_back(Str(r.ttitles[i], c));
        d.extts.push_back(Str(r.extts[i], c));
    }
    return d;
}

WhomInfo CopyWhom(const CddbWhomResult &r, Charset c) {
    WhomInfo w{{Str(r.header1, c), Str(r.header2, c), Str(r.header3, c)}, {}};
    for (int32_t i = 0; i + 3 < r.count; i += 4)
        w.entries.push_back({Str(r.entries[i], c), Str(r.entries[i + 1], c), Str(r.entries[i + 2], c), Str(r.entries[i + 3], c)});
    return w;
}

std::string DiscTitle(const std::string &artist, const std::string &title) {
    return artist == title ? artist : artist + " / " + title;
}

std::string TextOfMatches(const std::vector<Match> &matches) {
    std::string out;
    for (const Match &m : matches) out += Shown(m.category + " " + m.discid + " " + DiscTitle(m.artist, m.title)) + "\n";
    return out;
}

std::string TextOfDisc(const DiscRecord &d) {
    std::string out = Shown(DiscTitle(d.artist, d.title)) + "\n";
    out += "Disc id:  " + Shown(d.discid) + (d.category.empty() ? "" : " (" + Shown(d.category) + ")") + "\n";
    if (!d.year.empty()) out += "Year:     " + Shown(d.year) + "\n";
    if (!d.genre.empty()) out += "Genre:    " + Shown(d.genre) + "\n";
    for (std::size_t i = 0; i < d.ttitles.size(); ++i) {
        std::string number = std::to_string(i + 1);
        out += std::string(number.size() < 3 ? 3 - number.size() : 0, ' ') + number + ". " + Shown(d.ttitles[i]) + "\n";
        if (!d.extts[i].empty()) Indent(out, d.extts[i], "       ");
    }
    if (!d.extd.empty()) {
        out += "Notes:\n";
        Indent(out, d.extd, "  ");
    }
    return out;
}

std::string TextOfWhom(const WhomInfo &w) {
    std::string out = Shown(w.headers[0] + " " + w.headers[1] + " " + w.headers[2]) + "\n";
    for (const auto &e : w.entries) out += Shown(e[0] + " " + e[1] + " " + e[2] + " " + e[3]) + "\n";
    return out;
}

std::string TextOfServerText(const std::string &text) {
    std::string out = Shown(text);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

Json JsonOfToc(const Toc &toc) {
    return {{"discid", DiscIdHex(DiscId(toc))},
            {"tracks", toc.Tracks()},
            {"offsets", toc.offsets},
            {"seconds", DiscSeconds(toc)}};
}

Json JsonOfMatch(const Match &m) {
    return {{"category", m.category}, {"discid", m.discid}, {"artist", m.artist}, {"title", m.title}, {"exact", m.exact}};
}

Json JsonOfMatches(const std::vector<Match> &matches) {
    Json list = Json::array();
    for (const Match &m : matches) list.push_back(JsonOfMatch(m));
    return list;
}

Json JsonOfDisc(const DiscRecord &d) {
    Json tracks = Json::array();
    for (std::size_t i = 0; i < d.ttitles.size(); ++i)
        tracks.push_back({{"number", i + 1}, {"title", d.ttitles[i]}, {"extt", d.extts[i]}});
    return {{"discid", d.discid}, {"category", d.category}, {"artist", d.artist},
            {"title", d.title},   {"year", d.year},         {"genre", d.genre},
            {"extd", d.extd},     {"tracks", tracks}};
}

Json JsonOfWhom(const WhomInfo &w) {
    Json entries = Json::array();
    for (const auto &e : w.entries) entries.push_back({e[0], e[1], e[2], e[3]});
    return {{"headers", {w.headers[0], w.headers[1], w.headers[2]}}, {"entries", entries}};
}

Json JsonOfServerText(const std::string &text) { return {{"text", text}, {"lines", SplitLines(text)}}; }

} // namespace cddb::cli
