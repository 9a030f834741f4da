// Parsing and checking of tables of contents, and the disc identifier.
#include "toc.h"

#include "errors.h"

#include <algorithm>

namespace cddb::cli {

namespace {

// The limit of 9 digits keeps the value at 999999999 or less, which fits int32_t, so neither stol
// nor the cast can overflow. Signs are refused with all other non-digits.
int32_t ParseNumber(const std::string &token) {
    if (token.empty() || token.size() > 9 ||
        !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw UsageError("TOC: \"" + token + "\" is not a frame number");
    return static_cast<int32_t>(std::stol(token));
}

uint32_t DigitSum(uint32_t value) {
    uint32_t sum = 0;
    for (; value; value /= 10) sum += value % 10;
    return sum;
}

} // namespace

Toc ParseToc(const std::vector<std::string> &args) {
    std::vector<int32_t> numbers;
    for (const std::string &arg : args) {
        std::string token;
        // The added blank ends the last token of each argument, so a number never runs on from one
        // argument into the next.
        for (char c : arg + " ") {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '+') {
                if (!token.empty()) numbers.push_back(ParseNumber(token));
                token.clear();
            } else {
                token += c;
            }
        }
    }
    // Three leading numbers and at least one offset; this also keeps the fixed indexes below
    // within the vector.
    if (numbers.size() < 4)
        throw UsageError("TOC: expected \"first last lead-out offset...\" in frames, got " +
                         std::to_string(numbers.size()) + " numbers");
    Toc toc;
    toc.first = numbers[0];
    toc.last = numbers[1];
    toc.leadOut = numbers[2];
    toc.offsets.assign(numbers.begin() + 3, numbers.end());
    CheckToc(toc);
    return toc;
}

void CheckToc(const Toc &toc) {
    if (toc.first < 1 || toc.first > 99) throw UsageError("TOC: first track must be 1 to 99");
    if (toc.last < toc.first || toc.last > 99) throw UsageError("TOC: last track must be from the first track to 99");
    const int expected = toc.last - toc.first + 1;
    // The range checks above make expected at least 1, so once the counts agree, offsets is not
    // empty and front() and back() below are valid.
    if (toc.Tracks() != expected)
        throw UsageError("TOC: tracks " + std::to_string(toc.first) + " to " + std::to_string(toc.last) + " need " +
                         std::to_string(expected) + " offsets, got " + std::to_string(toc.Tracks()));
    if (toc.offsets.front() < kLeadInFrames)
        throw UsageError("TOC: offsets count from the start of the disc and begin at 150 or later");
    for (int i = 1; i < toc.Tracks(); ++i)
        if (toc.offsets[static_cast<std::size_t>(i)] <= toc.offsets[static_cast<std::size_t>(i - 1)])
            throw UsageError("TOC: offsets must increase (track " + std::to_string(toc.first + i) + ")");
    if (toc.leadOut <= toc.offsets.back()) throw UsageError("TOC: the lead-out must come after the last track");
    if (toc.leadOut > kMaxFrame) throw UsageError("TOC: the lead-out lies beyond 99:59:74");
}

// Slot 0 holds the track count, slots 1 to 100 the track starts and slot 101 the lead-out; unused
// slots stay 0. A first track at frame 150 is stored as 0.
void FillLibraryToc(const Toc &toc, CddbToc &out) {
    std::fill(std::begin(out), std::end(out), 0);
    out[0] = toc.Tracks();
    for (int i = 0; i < toc.Tracks() && i < 100; ++i)
        out[1 + i] = toc.offsets[static_cast<std::size_t>(i)] - kLeadInFrames;
    out[101] = toc.leadOut - kLeadInFrames;
}

// Layout: digit sums modulo 255 in the top byte, playing seconds in the middle 16 bits, track
// count in the low byte. One track at 150 with the lead-out at 15000 gives digit sum 2, 200 - 2 =
// 198 seconds and 1 track: 0200c601.
uint32_t DiscId(const Toc &toc) {
    uint32_t digits = 0;
    for (int32_t offset : toc.offsets) digits += DigitSum(static_cast<uint32_t>(offset / kFramesPerSecond));
    // Each address is cut to whole seconds before the subtraction, and the order matters: 15000
    // and 224 give 200 - 2 = 198, while 14776 frames divided at once would give 197 and another
    // identifier.
    const auto playing = static_cast<uint32_t>(toc.leadOut / kFramesPerSecond - toc.offsets.front() / kFramesPerSecond);
    return ((digits % 255u) << 24) | (playing << 8) | static_cast<uint32_t>(toc.Tracks());
}

std::string DiscIdHex(uint32_t id) {
    static const char kHex[] = "0123456789abcdef";
    std::string out(8, '0');
    // Filled from the last digit back, always 8 digits, so leading zeros remain.
    for (int i = 7; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = kHex[id & 0xF];
    return out;
}

// Counts from the start of the disc, lead-in included, unlike the playing time inside DiscId.
int32_t DiscSeconds(const Toc &toc) { return toc.leadOut / kFramesPerSecond; }

std::string DiscIdLine(const Toc &toc) {
    std::string line = DiscIdHex(DiscId(toc)) + " " + std::to_string(toc.Tracks());
    for (int32_t offset : toc.offsets) line += " " + std::to_string(offset);
    return line + " " + std::to_string(DiscSeconds(toc));
}

} // namespace cddb::cli
