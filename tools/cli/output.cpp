// Text and JSON forms of results.
#include "output.h"

#include "text.h"

namespace cddb::cli {

namespace {

std::string Str(const char *s) { return s ? std::string(s) : std::string(); }
// Server text for the terminal.
std::string Shown(const std::string &s) { return CrLfToLf(Latin1ToUtf8(s)); }
Json J(const std::string &s) { return Latin1ToUtf8(s); }

void Indent(std::string &out, const std::string &text, const char *prefix) {
    for (const std::string &line : SplitLines(Shown(text))) out += prefix + line + "\n";
}

} // namespace

std::vector<Match> CopyMatches(const CddbQueryResult &r) {
    std::vector<Match> matches;
    for (int32_t i = 0; i < r.count; ++i)
        matches.push_back(Match{Str(r.categories[i]), Str(r.discids[i]), Str(r.artists[i]), Str(r.titles[i])});
    return matches;
}

DiscRecord CopyDisc(const CddbReadResult &r) {
    DiscRecord d{Str(r.discid), Str(r.category), Str(r.artist), Str(r.title), Str(r.extd), Str(r.year), Str(r.genre), {}, {}};
    for (int32_t i = 0; i < r.count && i < 100; ++i) {
        d.ttitles.push_back(Str(r.ttitles[i]));
        d.extts.push_back(Str(r.extts[i]));
    }
    return d;
}

WhomInfo CopyWhom(const CddbWhomResult &r) {
    WhomInfo w{{Str(r.header1), Str(r.header2), Str(r.header3)}, {}};
    for (int32_t i = 0; i + 3 < r.count; i += 4)
        w.entries.push_back({Str(r.entries[i]), Str(r.entries[i + 1]), Str(r.entries[i + 2]), Str(r.entries[i + 3])});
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
    return {{"category", J(m.category)}, {"discid", J(m.discid)}, {"artist", J(m.artist)}, {"title", J(m.title)}};
}

Json JsonOfMatches(const std::vector<Match> &matches) {
    Json list = Json::array();
    for (const Match &m : matches) list.push_back(JsonOfMatch(m));
    return list;
}

Json JsonOfDisc(const DiscRecord &d) {
    Json tracks = Json::array();
    for (std::size_t i = 0; i < d.ttitles.size(); ++i)
        tracks.push_back({{"number", i + 1}, {"title", J(d.ttitles[i])}, {"extt", J(d.extts[i])}});
    return {{"discid", J(d.discid)}, {"category", J(d.category)}, {"artist", J(d.artist)},
            {"title", J(d.title)},   {"year", J(d.year)},         {"genre", J(d.genre)},
            {"extd", J(d.extd)},     {"tracks", tracks}};
}

Json JsonOfWhom(const WhomInfo &w) {
    Json entries = Json::array();
    for (const auto &e : w.entries) entries.push_back({J(e[0]), J(e[1]), J(e[2]), J(e[3])});
    return {{"headers", {J(w.headers[0]), J(w.headers[1]), J(w.headers[2])}}, {"entries", entries}};
}

Json JsonOfServerText(const std::string &text) { return {{"text", J(text)}}; }

} // namespace cddb::cli
