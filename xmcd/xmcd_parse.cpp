// Reading xmcd disc records into the read result, and the revision comment
// of a record.
#include "xmcd/xmcd.h"

#include "base/results.h"
#include "base/text.h"

#include <memory>
#include <new>

namespace cddb {

namespace {

constexpr int kSlots = 100;

// Calls sink(line) for every data line of text, unescaped, in order. The
// view handed to sink is only valid during the call.
template <typename Sink> void ForEachXmcdLine(std::string_view text, Sink &&sink) {
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) return; // an unended last piece is no line
        // A CR LF can only end the line where its LF is the first LF.
        const std::size_t end = (lf > start && text[lf - 1] == '\r') ? lf - 1 : lf;
        const std::string_view raw = text.substr(start, end - start);
        start = lf + 1;
        if (!raw.empty() && (raw[0] == '#' || raw[0] == '\r' || raw[0] == '\n')) continue;
        std::size_t esc = raw.find('\\');
        if (esc == std::string_view::npos) {
            sink(raw);
            continue;
        }
        line.assign(raw.substr(0, esc));
        while (esc != std::string_view::npos) {
            std::size_t next = esc + 1; // never beyond raw.size()
            if (next < raw.size()) {
                // Any escape but \n keeps just its character.
                if (raw[next] == 'n') line += "\r\n";
                else line += raw[next];
                ++next;
            }
            esc = raw.find('\\', next);
            line.append(raw.substr(next, (esc == std::string_view::npos ? raw.size() : esc) - next));
        }
        sink(std::string_view(line));
    }
}

// Index of a record field by its key: 0..4 disc fields, then 100 TTITLE and
// 100 EXTT slots; -1 for keys the record does not hold.
enum : int { kDiscid, kDtitle, kExtd, kDyear, kDgenre, kTtitle0, kExtt0 = kTtitle0 + kSlots, kFieldCount = kExtt0 + kSlots };

int TrackIndex(std::string_view digits) {
    if (digits.empty() || digits.size() > 2) return -1;
    if (digits.size() == 2 && digits[0] == '0') return -1; // no leading zeros
    int n = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return -1;
        n = n * 10 + (ch - '0');
    }
    return n;
}

int FieldOf(std::string_view key) {
    if (key == "DISCID") return kDiscid;
    if (key == "DTITLE") return kDtitle;
    if (key == "EXTD") return kExtd;
    if (key == "DYEAR") return kDyear;
    if (key == "DGENRE") return kDgenre;
    if (key.starts_with("TTITLE")) {
        const int i = TrackIndex(key.substr(6));
        return i < 0 ? -1 : kTtitle0 + i;
    }
    if (key.starts_with("EXTT")) {
        const int i = TrackIndex(key.substr(4));
        return i < 0 ? -1 : kExtt0 + i;
    }
    return -1;
}

// Leading hexadecimal digits; nullopt when they do not fit 32 bits.
std::optional<uint32_t> LeadingHex(std::string_view text) {
    uint64_t value = 0;
    for (char ch : text) {
        int d;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        else break;
        value = value * 16 + static_cast<uint64_t>(d);
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Leading decimal digits, held at INT32_MAX when larger.
int32_t LeadingDecimal(std::string_view text) {
    int64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') break;
        value = value * 10 + (ch - '0');
        if (value > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

bool IsWhite(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; }

} // namespace

std::vector<std::string> SplitXmcdLines(std::string_view text) {
    std::vector<std::string> lines;
    ForEachXmcdLine(text, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

std::optional<std::string> LookupXmcdValue(const std::vector<std::string> &lines, std::string_view key) {
    std::string prefix(key);
    prefix += '=';
    std::optional<std::string> value;
    for (const std::string &line : lines) {
        if (!line.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(line).substr(line.find('=') + 1);
        if (value) *value += rest;
        else value.emplace(rest);
    }
    return value;
}

CddbReadResult *ParseXmcd(std::string_view text) {
    // One pass files every line under its field; joining in line order gives
    // what a lookup of each key over all lines would give.
    std::vector<std::string> fields(kFieldCount);
    std::vector<bool> present(kFieldCount, false);
    ForEachXmcdLine(text, [&](std::string_view line) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const int field = FieldOf(line.substr(0, eq));
        if (field < 0) return;
        present[field] = true;
        fields[field] += line.substr(eq + 1);
    });

    ReadResultPtr r(HeapRecord<CddbReadResult>());

    r->discid = HeapString(fields[kDiscid]);

    const DiscTitle split = SplitDiscTitle(fields[kDtitle]);
    r->artist = HeapString(split.artist);
    r->title = HeapString(split.title);
    r->extd = HeapString(fields[kExtd]);
    r->year = HeapString(fields[kDyear]);
    r->genre = HeapString(fields[kDgenre]);

    r->ttitles = HeapStringArray(kSlots);
    r->extts = HeapStringArray(kSlots);
    for (int i = 0; i < kSlots; ++i) {
        r->ttitles[i] = HeapString(fields[kTtitle0 + i]);
        if (present[kTtitle0 + i]) r->count = i + 1;
        r->extts[i] = HeapString(fields[kExtt0 + i]);
    }
    return r.release();
}

std::optional<RevisionSeen> FindRevision(std::string_view discidText, std::string_view text) {
    const std::optional<uint32_t> discid = LeadingHex(discidText);
    if (!discid || *discid == 0) return std::nullopt;
    const std::size_t at = FindIgnoreCase(text, "revision:");
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + 9;
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) return std::nullopt; // a CR alone does not end it
    const std::size_t cr = text.find('\r', start);
    std::string_view value = text.substr(start, (cr < lf ? cr : lf) - start);
    while (!value.empty() && IsWhite(value.front())) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r' || value.back() == '\n' ||
                              value.back() == '\t'))
        value.remove_suffix(1);
    return RevisionSeen{*discid, LeadingDecimal(value)};
}

} // namespace cddb
