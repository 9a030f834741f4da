// Text and JSON forms of results.
#include "output.h"

#include "text.h"
#include "xmcd_file.h"

#include <algorithm>
#include <tuple>

namespace cddb::cli {

namespace {

// Turns the library's C results and xmcd text into UTF-8 records, and those records into terminal
// text, JSON or xmcd again. A disc record comes from CopyDisc, with AddToc supplying the timing,
// or from RecordFromXmcd; TextOfDisc, JsonOfDisc and XmcdOfRecord then read it. Both sources keep
// ttitles and extts equally long, which TextOfDisc and JsonOfDisc depend on when they index the
// two together. The text forms pass record strings through Shown, while JSON and xmcd take them
// without it.
std::string Str(const char *s, Charset charset) { return s ? ToUtf8(s, charset) : std::string(); }

void Indent(std::string &out, const std::string &text, const char *prefix) {
    for (const std::string &line : SplitLines(Shown(text))) out += prefix + line + "\n";
}

} // namespace

// Line ends are converted first, so that TerminalSafe does not meet the CR of a CR LF pair.
std::string Shown(const std::string &s) { return TerminalSafe(CrLfToLf(s)); }

std::vector<Match> CopyMatches(const CddbQueryResult &r, Charset c) {
    std::vector<Match> matches;
    for (int32_t i = 0; i < r.count; ++i)
        matches.push_back(Match{Str(r.categories[i], c), Str(r.discids[i], c), Str(r.artists[i], c), Str(r.titles[i], c)});
    return matches;
}

// Leaves offsets, seconds, leadOut, revision and playorder unset; AddToc can fill in the first
// three.
DiscRecord CopyDisc(const CddbReadResult &r, Charset c) {
    DiscRecord d;
    d.discid = Str(r.discid, c);
    d.category = Str(r.category, c);
    d.artist = Str(r.artist, c);
    d.title = Str(r.title, c);
    d.extd = Str(r.extd, c);
    d.year = Str(r.year, c);
    d.genre = Str(r.genre, c);
    // Tracks past the hundredth are left out, the same bound as in RecordFromXmcd.
    for (int32_t i = 0; i < r.count && i < 100; ++i) {
        d.ttitles.push_back(Str(r.ttitles[i], c));
        d.extts.push_back(Str(r.extts[i], c));
    }
    return d;
}

namespace {

// As the library reads a record: "\\n" is a line break (CR LF), any other
// escape keeps just its character, so a record reads the same either way.
std::string UnescapeRecordValue(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
        } else if (i + 1 < raw.size()) {
            // Steps past the escaped character, so an escaped backslash followed by n yields a
            // backslash and an n, not a line break. A lone backslash at the end is dropped.
            ++i;
            if (raw[i] == 'n') out += "\r\n";
            else out += raw[i];
        }
    }
    return out;
}

} // namespace

DiscRecord RecordFromXmcd(std::string_view text, const std::string &category) {
    const XmcdFields f = ReadXmcdFields(text);
    auto value = [&](std::string_view key) {
        auto it = f.values.find(key);
        return it == f.values.end() ? std::string() : UnescapeRecordValue(it->second);
    };
    DiscRecord d;
    d.category = category;
    d.discid = value("DISCID");
    std::tie(d.artist, d.title) = SplitDtitle(value("DTITLE"));
    d.year = value("DYEAR");
    d.genre = value("DGENRE");
    d.extd = value("EXTD");
    d.offsets = f.offsets;
    d.seconds = f.seconds;
    d.revision = f.revision;
    d.playorder = value("PLAYORDER");
    // As the library counts: up to the highest track a title or the offsets name.
    std::size_t tracks = std::min<std::size_t>(f.offsets.size(), 100);
    // Two offsets and a TTITLE4 line make five tracks, those without a line left empty; an index
    // from 100 up is ignored.
    for (const auto &[key, raw] : f.values)
        for (const char *prefix : {"TTITLE", "EXTT"})
            if (int i = TrackIndex(key, prefix); i >= 0 && i < 100) tracks = std::max(tracks, static_cast<std::size_t>(i) + 1);
    // Sized before the second pass, whose same index test then keeps each write in range.
    d.ttitles.assign(tracks, "");
    d.extts.assign(tracks, "");
    for (const auto &[key, raw] : f.values)
        for (const char *prefix : {"TTITLE", "EXTT"})
            if (int i = TrackIndex(key, prefix); i >= 0 && i < 100)
                (prefix[0] == 'T' ? d.ttitles : d.extts)[static_cast<std::size_t>(i)] = UnescapeRecordValue(raw);
    return d;
}

void AddToc(DiscRecord &d, const Toc &toc) {
    d.offsets = toc.offsets;
    // Integer division drops the odd frames; leadOut keeps the exact value for the last track's
    // length.
    d.seconds = toc.leadOut / kFramesPerSecond;
    d.leadOut = toc.leadOut;
    // The lists only grow: titles beyond the disc's own track count stay.
    if (d.ttitles.size() < toc.offsets.size()) {
        d.ttitles.resize(toc.offsets.size());
        d.extts.resize(toc.offsets.size());
    }
}

namespace {

// A value as an xmcd line holds it: line breaks and backslashes escaped.
std::string EscapeXmcd(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A CR LF pair and a lone LF are written alike, so a lone LF comes back from
        // UnescapeRecordValue as CR LF.
        if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue; // the LF writes it
        if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

// KEY=value, on continued lines of the same key where it is long (freedb's
// lines stay within 256 bytes); never inside a UTF-8 character or an escape.
void AppendKey(std::string &out, const std::string &key, std::string_view value) {
    const std::string text = EscapeXmcd(value);
    // The 2 is for "=" and the line end: the key DISCID leaves 248 bytes of value on a line.
    const std::size_t room = 256 - key.size() - 2;
    std::size_t start = 0;
    // Runs once even for an empty value, which gives a bare "KEY=" line.
    do {
        std::size_t end = std::min(text.size(), start + room);
        // Moves the cut back while it falls inside a UTF-8 character or just after a backslash.
        // Stopping at start + 1 keeps at least one byte on the line, so the outer loop always
        // advances.
        while (end < text.size() && end > start + 1 &&
               ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 || text[end - 1] == '\\'))
            --end;
        out += key + "=" + text.substr(start, end - start) + "\n";
        start = end;
    } while (start < text.size());
}

} // namespace

std::string XmcdOfRecord(const DiscRecord &d) {
    std::string out = "# xmcd\n#\n";
    if (!d.offsets.empty()) {
        out += "# Track frame offsets:\n";
        for (int32_t offset : d.offsets) out += "#\t" + std::to_string(offset) + "\n";
        out += "#\n";
    }
    if (d.seconds) out += "# Disc length: " + std::to_string(*d.seconds) + " seconds\n#\n";
    // Tests presence, not value, so revision 0 is written too.
    if (d.revision) out += "# Revision: " + std::to_string(*d.revision) + "\n#\n";
    AppendKey(out, "DISCID", d.discid);
    AppendKey(out, "DTITLE", DiscTitle(d.artist, d.title));
    AppendKey(out, "DYEAR", d.year);
    AppendKey(out, "DGENRE", d.genre);
    // Keys count from 0, unlike the track numbers in TextOfDisc and JsonOfDisc, which start at 1.
    for (std::size_t i = 0; i < d.ttitles.size(); ++i) AppendKey(out, "TTITLE" + std::to_string(i), d.ttitles[i]);
    AppendKey(out, "EXTD", d.extd);
    for (std::size_t i = 0; i < d.extts.size(); ++i) AppendKey(out, "EXTT" + std::to_string(i), d.extts[i]);
    AppendKey(out, "PLAYORDER", d.playorder);
    return out;
}

WhomInfo CopyWhom(const CddbWhomResult &r, Charset c) {
    WhomInfo w{{Str(r.header1, c), Str(r.header2, c), Str(r.header3, c)}, {}};
    // Four texts make one entry; an incomplete group at the end is left out, so a count of 10
    // gives two entries.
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
        // Pads the number to three places, so that the titles of tracks 7 and 12 line up.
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
    // Empty text stays empty instead of becoming a blank line.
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

namespace {

// A number where the text is one, else the text as it is.
Json NumberOrText(const std::string &text) {
    // Nine digits fit even a 32-bit long, so stol cannot overflow. Leading zeros are lost: "007"
    // becomes 7.
    if (!text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos)
        return std::stol(text);
    return text;
}

// "0,2,1" as numbers when every entry is one, else the text.
Json PlayOrder(const std::string &text) {
    Json order = Json::array();
    for (const std::string &entry : SplitOn(text, ',')) {
        Json n = NumberOrText(entry);
        // One entry that is not a number gives back the whole text, as for "0,x,1", never a mixed
        // list.
        if (!n.is_number()) return text;
        order.push_back(n);
    }
    return order;
}

} // namespace

Json JsonOfDisc(const DiscRecord &d) {
    Json tracks = Json::array();
    // Track times need one offset for each title, and the seconds, which the last track's end may
    // be worked out from.
    const bool timed = d.offsets.size() == d.ttitles.size() && d.seconds;
    for (std::size_t i = 0; i < d.ttitles.size(); ++i) {
        Json t = {{"number", i + 1}, {"title", d.ttitles[i]}, {"artist", d.artist}};
        // A compilation names each track's artist as "Artist / Title".
        if (std::size_t slash = d.ttitles[i].find(" / "); slash != std::string::npos) {
            // Splits at the first separator: "A / B / C" gives artist "A" and title "B / C".
            t["artist"] = d.ttitles[i].substr(0, slash);
            t["title"] = d.ttitles[i].substr(slash + 3);
        }
        t["extt"] = d.extts[i];
        if (timed) {
            // A track ends where the next begins, so offsets 150 and 15000 give the first 14850
            // frames. The last ends at the lead-out or, without it, at the length in whole
            // seconds.
            const int32_t end = i + 1 < d.offsets.size() ? d.offsets[i + 1] : d.leadOut.value_or(*d.seconds * kFramesPerSecond);
            t["offset"] = d.offsets[i];
            t["length"] = std::max<int32_t>(end - d.offsets[i], 0);
        }
        tracks.push_back(t);
    }
    Json doc = {{"discid", d.discid}, {"category", d.category}, {"artist", d.artist},
                {"title", d.title},   {"year", NumberOrText(d.year)}, {"genre", d.genre},
                {"extd", d.extd}};
    // In seconds, while each track's length above is in frames.
    if (d.seconds) doc["length"] = *d.seconds;
    if (d.revision) doc["revision"] = *d.revision;
    if (!d.playorder.empty()) doc["playorder"] = PlayOrder(d.playorder);
    doc["tracks"] = tracks;
    return doc;
}

Json JsonOfWhom(const WhomInfo &w) {
    Json entries = Json::array();
    for (const auto &e : w.entries) entries.push_back({e[0], e[1], e[2], e[3]});
    return {{"headers", {w.headers[0], w.headers[1], w.headers[2]}}, {"entries", entries}};
}

Json JsonOfServerText(const std::string &text) { return {{"text", text}, {"lines", SplitLines(text)}}; }

} // namespace cddb::cli
