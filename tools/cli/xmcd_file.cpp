// Reading an xmcd file for submission.
#include "xmcd_file.h"

#include "base/text.h"
#include "errors.h"
#include "text.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace cddb::cli {

namespace {

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The cap of 9 digits lets the callers convert with stol or stoi without a range error.
bool AllDigits(std::string_view s) {
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "402 seconds" gives 402.
std::optional<int32_t> LeadingNumber(std::string_view text) {
    text = TrimBlanks(text);
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    // No digits at all, or more than 9, gives nullopt; a sign is no digit, so "-5" gives nullopt
    // too.
    if (!AllDigits(text.substr(0, n))) return std::nullopt;
    return static_cast<int32_t>(std::stol(std::string(text.substr(0, n))));
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) { return StartsWithIgnoreCase(s, prefix); }

// Track index of "TTITLE12" for prefix "TTITLE"; -1 when the key is another.
int TrackKey(std::string_view key, std::string_view prefix) {
    // Case counts here, unlike in the comment block: "ttitle1" is no track key.
    if (key.substr(0, prefix.size()) != prefix) return -1;
    std::string_view digits = key.substr(prefix.size());
    if (!AllDigits(digits) || digits.size() > 3) return -1;
    return std::stoi(std::string(digits));
}

} // namespace

// One pass from left to right, so a resolved backslash is never read again: the three characters
// \\n become a backslash and an n, not a line feed. A backslash at the very end is kept.
std::string UnescapeXmcdValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[i + 1];
            if (next == 'n' || next == 't' || next == '\\') {
                out += next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
                ++i;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

// Goes line by line with one piece of state, inOffsets, which is set by the offsets heading and
// lets bare numbers in the following comments count as offsets. Nothing is refused here;
// ParseXmcdFile judges what is absent or out of range.
XmcdFields ReadXmcdFields(std::string_view text) {
    XmcdFields f;
    bool inOffsets = false;
    for (const std::string &line : SplitLines(text)) {
        if (!line.empty() && line[0] == '#') {
            std::string_view comment = TrimBlanks(std::string_view(line).substr(1));
            if (inOffsets) {
                if (AllDigits(comment)) {
                    f.offsets.push_back(static_cast<int32_t>(std::stol(std::string(comment))));
                    continue;
                }
                // Empty comment lines are passed over only before the first offset; after it, one
                // ends the list.
                if (comment.empty() && f.offsets.empty()) continue;
                // There is no continue here: the line that ends the list may itself be the disc
                // length or revision and goes on to the tests below.
                inOffsets = false;
            }
            if (StartsWithNoCase(comment, "Track frame offsets:")) {
                inOffsets = true;
            } else if (StartsWithNoCase(comment, "Disc length:")) {
                // 12 is the length of "Disc length:", as 9 is that of "Revision:" below;
                // LeadingNumber trims the blank that follows.
                f.seconds = LeadingNumber(comment.substr(12));
                f.lengthGiven = true;
            } else if (StartsWithNoCase(comment, "Revision:")) {
                f.revision = LeadingNumber(comment.substr(9));
            }
            continue;
        }
        // Only the first "=" separates, so a value may hold further ones.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue; // blank or stray lines carry nothing
        std::string key = line.substr(0, eq);
        // A repeated key continues its value, and the raw pieces are joined before any unescaping,
        // because an escape may be split with its backslash at the end of one line and its letter
        // on the next.
        f.values[key] += line.substr(eq + 1);
    }
    return f;
}

std::string XmcdFields::Value(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : UnescapeXmcdValue(it->second);
}

// The first " / " decides: "A / B / C" gives artist "A" and title "B / C". A slash without blanks
// on both sides does not split.
std::pair<std::string, std::string> SplitDtitle(const std::string &dtitle) {
    // Split where the library joins, so a title reads as the file's.
    if (std::size_t slash = dtitle.find(" / "); slash != std::string::npos)
        return {dtitle.substr(0, slash), dtitle.substr(slash + 3)};
    return {dtitle, dtitle};
}

int TrackIndex(std::string_view key, std::string_view prefix) { return TrackKey(key, prefix); }

// Brings the whole text into charset first, then reads the fields, builds and checks the table of
// contents, and only then sizes and fills the per-track texts. For Utf8, one invalid sequence
// makes the whole input count as ISO-8859-1; for Latin1, input that is not UTF-8 is used byte for
// byte.
SubmitDisc ParseXmcdFile(std::string_view input, Charset charset) {
    // A file in ISO-8859-1 is taken into UTF-8, as older records copied into
    // UTF-8 databases are.
    std::string text = charset == Charset::Utf8 ? (IsValidUtf8(input) ? std::string(input) : Latin1ToUtf8(input))
                                                : Utf8ToLatin1(input).value_or(std::string(input));

    XmcdFields fields = ReadXmcdFields(text);
    const std::vector<int32_t> &offsets = fields.offsets;
    // Tested before the check for an absent length, so that a comment without a number gets its
    // own message.
    if (fields.lengthGiven && !fields.seconds) throw UsageError("the \"# Disc length:\" comment holds no number");
    const std::optional<int32_t> seconds = fields.seconds;
    const int revision = fields.revision.value_or(0);

    if (offsets.empty()) throw UsageError("no \"# Track frame offsets:\" in the file");
    if (!seconds) throw UsageError("no \"# Disc length:\" in the file");

    SubmitDisc disc;
    disc.revision = revision;
    disc.toc.first = 1;
    // Tracks are numbered from 1 without gaps, so the offset count is the last track; CheckToc
    // then refuses more than 99.
    disc.toc.last = static_cast<int>(offsets.size());
    disc.toc.offsets = offsets;
    // Must precede the multiplication: up to 9 digits are possible here, and 999999999 * 75 would
    // overflow int32_t. The limit is 449999 / 75 = 5999 seconds.
    if (*seconds > kMaxFrame / kFramesPerSecond) throw UsageError("the disc length is beyond 99:59");
    // The frames beyond the last whole second are lost, but DiscId divides the lead-out by 75
    // again and so gets the same seconds back.
    disc.toc.leadOut = *seconds * kFramesPerSecond;
    CheckToc(disc.toc);

    const auto tracks = offsets.size();
    // One entry per track from the start, so a track without a TTITLE or EXTT line has an empty
    // text.
    disc.ttitles.assign(tracks, std::string());
    disc.extts.assign(tracks, std::string());
    auto value = [&](std::string_view key) { return fields.Value(key); };
    disc.discid = value("DISCID");
    std::tie(disc.artist, disc.title) = SplitDtitle(value("DTITLE"));
    disc.year = value("DYEAR");
    disc.genre = value("DGENRE");
    disc.extd = value("EXTD");
    for (const auto &[key, raw] : fields.values) {
        for (const char *prefix : {"TTITLE", "EXTT"}) {
            int index = TrackKey(key, prefix);
            if (index < 0) continue;
            // Track keys count from 0: with 10 offsets, TTITLE9 is the last valid one and TTITLE10
            // is refused, even with an empty value.
            if (static_cast<std::size_t>(index) >= tracks)
                throw UsageError(key + " names a track beyond the " + std::to_string(tracks) + " track offsets");
            (prefix[0] == 'T' ? disc.ttitles : disc.extts)[static_cast<std::size_t>(index)] = UnescapeXmcdValue(raw);
        }
    }
    return disc;
}

// Compares the exact lower-case name; "Rock" is not accepted.
bool IsStandardCategory(std::string_view name) {
    static const char *const kCategories[] = {"blues", "classical", "country", "data",       "folk", "jazz",
                                              "misc",  "newage",    "reggae",  "rock", "soundtrack"};
    return std::any_of(std::begin(kCategories), std::end(kCategories), [&](const char *c) { return name == c; });
}

// "/db/rock/1234" and "rock/1234" both give "rock". A bare file name, or a file directly under the
// root, has no folder name to test.
std::optional<std::string> CategoryFromPath(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    std::string_view dir = path.substr(0, slash);
    std::size_t start = dir.rfind('/');
    std::string_view name = start == std::string_view::npos ? dir : dir.substr(start + 1);
    if (!IsStandardCategory(name)) return std::nullopt;
    return std::string(name);
}

// The category is moved into the object and the record takes its text from that member, so only
// the disc has to be kept alive by the caller.
SubmitRecord::SubmitRecord(const SubmitDisc &disc, std::string category) : category_(std::move(category)) {
    FillLibraryToc(disc.toc, toc_);
    record_.toc = toc_;
    record_.category = category_.c_str();
    record_.artist = disc.artist.c_str();
    record_.title = disc.title.c_str();
    record_.extd = disc.extd.c_str();
    record_.year = disc.year.c_str();
    record_.genre = disc.genre.c_str();
    // All 100 slots are set, and those beyond the disc's tracks get an empty literal, so no entry
    // is left null.
    for (std::size_t i = 0; i < 100; ++i) {
        record_.ttitle[i] = i < disc.ttitles.size() ? disc.ttitles[i].c_str() : "";
        record_.extt[i] = i < disc.extts.size() ? disc.extts[i].c_str() : "";
    }
}

} // namespace cddb::cli
