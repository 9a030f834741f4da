// Comment-block reading, disc identifiers and the well-formedness checks of
// records.
#include "record.h"

#include "base/text.h"
#include "cddb/discid.h"
#include "charset.h"
#include "xmcd/xmcd.h"

#include <algorithm>
#include <array>

namespace cddb::server {

namespace {

// Larger numbers are no frame offsets, lengths or revisions of a real disc;
// the bound also keeps the arithmetic far from overflow.
constexpr int64_t kMaxNumber = 100'000'000;

// The result is a view into the caller's text. A CR is dropped only at the end, where a CR LF line
// leaves one; a leading CR stays.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool StartsNoCase(std::string_view s, std::string_view lowerPrefix) { return StartsWithIgnoreCase(s, lowerPrefix); }

// Digits only: an empty text, a sign or a space gives nullopt, while leading zeros pass, so "007"
// gives 7.
std::optional<int32_t> WholeNumber(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Tested after each digit, so v stays near ten times the bound at most and the cast to 32
        // bits below loses nothing.
        if (v > kMaxNumber) return std::nullopt;
    }
    return static_cast<int32_t>(v);
}

// Leading digits; "2222 seconds" gives 2222.
std::optional<int32_t> LeadingNumber(std::string_view s) {
    s = Trim(s);
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // Without a leading digit the slice is empty, which WholeNumber turns into nullopt rather than
    // 0.
    return WholeNumber(s.substr(0, n));
}

// Blank lines inside the text are kept, so an index plus one is the true line number; a final LF
// adds no empty line. "a\n\nb\n" gives "a", "" and "b". A CR stays on its line.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) lf = text.size();
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

// Case counts, and the rest of the key must be all digits: "TTITLE12" gives 12, while "TTITLE" and
// "TTITLE1x" give nullopt.
std::optional<int> TrackSlot(std::string_view key, std::string_view prefix) {
    if (!key.starts_with(prefix)) return std::nullopt;
    const auto n = WholeNumber(key.substr(prefix.size()));
    if (!n) return std::nullopt;
    return *n;
}

// Empty parts are kept: "a,,b" gives three ids and an empty value gives one empty id.
// FindRecordProblem relies on this to refuse a stray comma.
std::vector<std::string> SplitDiscIds(std::string_view value) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        ids.emplace_back(Trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                   : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return ids;
}

std::string OneLine(std::string_view value) {
    std::string out(Trim(value));
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole; the cast stops a
    // signed char from making them look like control characters.
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

} // namespace

// Reads the comment lines in one pass and judges nothing: absent values stay unset, and the
// callers decide what they require. For the length and the revision the first line that yields a
// number wins.
XmcdComments ParseXmcdComments(std::string_view text) {
    XmcdComments c;
    bool inOffsets = false;
    bool first = true;
    for (std::string_view line : SplitLines(text)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) c.signature = line.starts_with("# xmcd");
        first = false;
        if (line.empty() || line[0] != '#') {
            inOffsets = false;
            continue;
        }
        const std::string_view body = Trim(line.substr(1));
        // While the list is open, each comment that is just a number is an offset. Any other one
        // closes it and falls through to the heading tests, so a "Disc length:" line right after
        // the last offset is still read.
        if (inOffsets) {
            if (auto n = WholeNumber(body)) {
                c.offsets.push_back(*n);
                continue;
            }
            // Some writers put an empty comment line under the heading.
            if (body.empty() && c.offsets.empty()) continue;
            inOffsets = false;
        }
        // A second heading opens no list, so its numbers cannot be appended to the first disc's
        // offsets.
        if (!c.offsetsHeading && StartsNoCase(body, "track frame offsets")) {
            c.offsetsHeading = true;
            inOffsets = true;
        } else if (!c.discLength && StartsNoCase(body, "disc length:")) {
            // 12 is the length of "disc length:", as 9 is that of "revision:" below. " 2222
            // seconds" remains and gives 2222.
            c.discLength = LeadingNumber(body.substr(12));
        } else if (!c.revision && StartsNoCase(body, "revision:")) {
            c.revision = LeadingNumber(body.substr(9));
        }
    }
    return c;
}

std::string NormalizeLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    // Copied a stretch at a time: a CR LF pair loses its CR.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t cr = text.find('\r', start);
        // Steps over each CR that no LF follows, so a lone CR stays in the text and "\r\r\n"
        // becomes "\r\n".
        while (cr != std::string_view::npos && !(cr + 1 < text.size() && text[cr + 1] == '\n'))
            cr = text.find('\r', cr + 1);
        if (cr == std::string_view::npos) {
            out.append(text.substr(start));
            break;
        }
        out.append(text.substr(start, cr - start));
        // Continues at the LF itself, which the next stretch then copies.
        start = cr + 1;
    }
    // Ends a last line that lacks its LF; an empty text stays empty.
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

std::string DiscIdText(uint32_t discid) {
    static const char hex[] = "0123456789abcdef";
    std::string s(8, '0');
    // Fills from the right, the lowest four bits first, so small ids keep their leading zeros:
    // 0x2a gives "0000002a".
    for (int i = 7; i >= 0; --i, discid >>= 4) s[static_cast<std::size_t>(i)] = hex[discid & 15];
    return s;
}

// Takes one to eight digits in either case, so "2A" gives 42. The limit of eight keeps the shifts
// within 32 bits.
std::optional<uint32_t> ParseDiscIdLoose(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char ch : text) {
        uint32_t d;
        if (ch >= '0' && ch <= '9') d = static_cast<uint32_t>(ch - '0');
        else if (ch >= 'a' && ch <= 'f') d = static_cast<uint32_t>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F') d = static_cast<uint32_t>(ch - 'A' + 10);
        else return std::nullopt;
        v = (v << 4) | d;
    }
    return v;
}

std::optional<uint32_t> ParseDiscId8(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    return ParseDiscIdLoose(text);
}

namespace {

// A missing disc length passes here; both callers test for its presence themselves.
bool WithinDisc(const XmcdComments &c) {
    if (c.discLength && (*c.discLength < 0 || *c.discLength > kMaxDiscSeconds)) return false;
    for (int32_t off : c.offsets)
        if (off < 0 || off > kMaxDiscFrames) return false;
    return true;
}

} // namespace

// Gives nullopt unless the offsets rise strictly from at least 150 and the disc ends after the
// last track starts, since an id from any other layout would mean nothing.
std::optional<uint32_t> ComputedDiscId(const XmcdComments &c) {
    const std::size_t n = c.offsets.size();
    if (n == 0 || n > static_cast<std::size_t>(kMaxRecordTracks) || !c.discLength || !WithinDisc(c))
        return std::nullopt;
    for (std::size_t i = 0; i < n; ++i)
        if (c.offsets[i] < 150 || (i > 0 && c.offsets[i] <= c.offsets[i - 1])) return std::nullopt;
    // Widened to 64 bits before the multiplication; a second has 75 frames.
    if (int64_t{*c.discLength} * 75 <= c.offsets.back()) return std::nullopt;
    std::array<int32_t, kTocSize> toc{};
    toc[0] = static_cast<int32_t>(n);
    // Comment offsets count the two seconds (150 frames) before the first track, the table does
    // not. Offsets 150 and 15150 with a length of 400 seconds give starts 0 and 15000, and 29850
    // as the disc's end in slot 101.
    for (std::size_t i = 0; i < n; ++i) toc[1 + i] = c.offsets[i] - 150;
    toc[101] = *c.discLength * 75 - 150;
    return ComputeDiscId(toc.data());
}

// Asks less than FindRecordProblem: the order of the offsets is not checked, and a missing DISCID
// or DTITLE just leaves its field empty.
std::optional<RecordFacts> ReadRecordFacts(std::string_view text) {
    RecordFacts f;
    f.comments = ParseXmcdComments(text);
    if (f.comments.offsets.empty() || f.comments.offsets.size() > static_cast<std::size_t>(kMaxRecordTracks) ||
        !f.comments.discLength || !WithinDisc(f.comments))
        return std::nullopt;
    const std::vector<std::string> lines = SplitXmcdLines(text);
    if (auto id = LookupXmcdValue(lines, "DISCID")) f.discids = SplitDiscIds(*id);
    if (auto title = LookupXmcdValue(lines, "DTITLE")) f.dtitle = OneLine(*title);
    return f;
}

// Returns the first problem found, or nullopt for a well-formed record. The lines are checked
// first, then the comments, then the fields, and later steps index and compare on the strength of
// earlier ones.
std::optional<std::string> FindRecordProblem(std::string_view text) {
    const std::vector<std::string_view> raw = SplitLines(text);
    if (raw.empty() || !raw[0].starts_with("# xmcd"))
        return "the first line must be the \"# xmcd\" signature";
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::string_view line = raw[i];
        const std::string at = "line " + std::to_string(i + 1);
        // Also what allows line[0] to be read further down.
        if (Trim(line).empty()) return at + " is blank";
        if (CountCharacters(line) > kMaxRecordLine)
            return at + " is longer than " + std::to_string(kMaxRecordLine) + " characters";
        // C1 controls as well: U+009B is a terminal's CSI, as ESC is. A
        // Latin-1 text arrives here converted, so one test covers both sets.
        for (std::size_t k = 0; k < line.size(); ++k) {
            const auto ch = static_cast<unsigned char>(line[k]);
            // In UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F, which the mask picks
            // out; 0xC2 0xA0, a no-break space, passes. A CR fails the test below, so CR LF text
            // has to go through NormalizeLineEnds first.
            const bool c1 = ch == 0xC2 && k + 1 < line.size() && (static_cast<unsigned char>(line[k + 1]) & 0xE0u) == 0x80u;
            if ((ch < 0x20 && ch != '\t') || ch == 0x7F || c1) return at + " holds a control character";
        }
        if (line[0] != '#') {
            const std::size_t eq = line.find('=');
            // The key may not be empty but the value may: "EXTD=" passes.
            if (eq == std::string_view::npos || eq == 0) return at + " is neither a comment nor a KEY=value line";
        }
    }

    const XmcdComments c = ParseXmcdComments(text);
    if (!c.offsetsHeading) return std::string("there is no \"# Track frame offsets:\" comment");
    const std::size_t n = c.offsets.size();
    if (n == 0) return std::string("no track frame offsets follow their heading");
    if (n > static_cast<std::size_t>(kMaxRecordTracks))
        return "more than " + std::to_string(kMaxRecordTracks) + " track frame offsets";
    if (c.offsets[0] < 150) return std::string("the first track frame offset is below 150");
    for (std::size_t i = 0; i < n; ++i)
        if (c.offsets[i] > kMaxDiscFrames)
            return "track frame offset " + std::to_string(i + 1) + " lies beyond 99:59:74";
    for (std::size_t i = 1; i < n; ++i)
        if (c.offsets[i] <= c.offsets[i - 1])
            return "track frame offset " + std::to_string(i + 1) + " does not come after offset " +
                   std::to_string(i);
    if (!c.discLength) return std::string("there is no \"# Disc length: N seconds\" comment");
    if (*c.discLength > kMaxDiscSeconds) return std::string("the disc length lies beyond 99:59:74");
    // With the last offset at 30000, a length of 400 seconds is refused (400 * 75 = 30000) and 401
    // is accepted.
    if (int64_t{*c.discLength} * 75 <= c.offsets.back())
        return std::string("the disc length ends before the last track starts");
    // A record without a revision comment is revision 0: some clients send none.

    const std::vector<std::string> lines = SplitXmcdLines(text);
    const auto discid = LookupXmcdValue(lines, "DISCID");
    if (!discid || Trim(*discid).empty()) return std::string("there is no DISCID line");
    // One malformed id refuses the whole record, even if the others are good.
    for (const std::string &id : SplitDiscIds(*discid))
        if (!ParseDiscId8(id)) return "DISCID holds \"" + id + "\", which is not 8 hexadecimal digits";
    const auto dtitle = LookupXmcdValue(lines, "DTITLE");
    if (!dtitle) return std::string("there is no DTITLE line");
    if (Trim(*dtitle).empty()) return std::string("DTITLE is empty");
    // One pass over the lines, not one per track: imports check millions.
    std::vector<bool> titled(n, false);
    for (const std::string &line : lines) {
        // A comment without '=' yields the whole line as key, which matches neither prefix because
        // it starts with '#'.
        const std::string_view key = std::string_view(line).substr(0, line.find('='));
        auto slot = TrackSlot(key, "TTITLE");
        if (slot && static_cast<std::size_t>(*slot) < n) titled[static_cast<std::size_t>(*slot)] = true;
        // Reuses slot so that one range test serves both kinds of key. With ten tracks TTITLE9 is
        // the last allowed, and both TTITLE10 and EXTT10 are refused. A missing EXTT line is no
        // problem.
        if (!slot) slot = TrackSlot(key, "EXTT");
        if (slot && static_cast<std::size_t>(*slot) >= n)
            return std::string(key) + " names a track the disc does not have";
    }
    // Only the presence of the line counts, so a track with an empty title passes.
    for (std::size_t t = 0; t < n; ++t)
        if (!titled[t]) return "there is no TTITLE" + std::to_string(t) + " line for track " + std::to_string(t + 1);
    return std::nullopt;
}

std::string Echo(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        // Tested before a byte is added: 40 bytes are shown whole, and a 41st brings the dots
        // instead. Each byte of a non-ASCII character becomes its own '?'.
        if (out.size() >= 40) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

// Returns the complete error reply, or nullopt when the record may stand under discid. Form is
// checked first, then the DISCID list, then the id computed from the offsets.
std::optional<std::string> CheckRecordText(uint32_t discid, std::string_view text, bool exactId,
                                           RecordFacts *factsOut) {
    if (auto problem = FindRecordProblem(text)) {
        // The problem may quote the record: none of its bytes may end the
        // reply's line or add one.
        for (char &c : *problem)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        return "500 Invalid database entry: " + *problem + ".";
    }
    // The dereference relies on the check above, which has already demanded everything
    // ReadRecordFacts needs: offsets within their number and range, and a disc length.
    RecordFacts facts = *ReadRecordFacts(text);
    const std::string id = DiscIdText(discid);
    // Compares numbers, not text, so the case of the digits does not matter; an id that could not
    // be computed is never listed.
    const auto listed = [&](std::optional<uint32_t> d) {
        return std::any_of(facts.discids.begin(), facts.discids.end(),
                           [&](const std::string &s) { return d && ParseDiscId8(s) == d; });
    };
    if (!listed(discid)) {
        std::string all;
        for (const std::string &d : facts.discids) all += (all.empty() ? "" : ",") + d;
        return "501 Disc ID " + id + " is not the record's DISCID (" + Echo(all) + ").";
    }
    const auto computed = ComputedDiscId(facts.comments);
    // With exactId the computed id must be discid itself; without it any id in DISCID will do. If
    // the record lists A and B and its offsets give B, a request for A passes only without
    // exactId.
    if (exactId ? computed != discid : !listed(computed))
        return "501 Disc ID " + id + " does not match the track frame offsets and disc length, which give " +
               DiscIdText(computed.value_or(0)) + ".";
    // Written on success alone; after an error the caller's facts are unchanged.
    if (factsOut) *factsOut = std::move(facts);
    return std::nullopt;
}

} // namespace cddb::server
