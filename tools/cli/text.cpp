// Character-set conversion, line handling and escaping of server and file text.
#include "text.h"

#include "errors.h"

#include <algorithm>
#include <cstdint>

namespace cddb::cli {

namespace {

// The code point of the UTF-8 sequence at text[i], and its length; length 0
// for a byte that does not start a valid sequence there.
struct Decoded {
    uint32_t cp = 0;
    std::size_t length = 0;
};

// Reads one sequence and checks it completely, so callers can step by length; on length 0 they
// must decide themselves how to go on. i must be below text.size().
Decoded DecodeAt(std::string_view text, std::size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return {c, 1};
    // Lead bytes C0 and C1 could only start overlong forms and F5 and up would pass U+10FFFF, so
    // these get extra 0, as do stray continuation bytes.
    const std::size_t extra = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // is refused before any read beyond it.
    if (extra == 0 || i + extra >= text.size()) return {};
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3 further
    // bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = c & (0x7Fu >> (extra + 1));
    for (std::size_t k = 1; k <= extra; ++k) {
        auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms and surrogates are not UTF-8.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
        return {};
    return {cp, extra + 1};
}

// Writes the low 8 bits only; the callers pass a single byte or a code point below 0xA0.
void AppendHexEscape(std::string &out, unsigned value) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[(value >> 4) & 15];
    out += hex[value & 15];
}

} // namespace

std::string Latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // Two bytes carry every value from 0x80 to 0xFF: E9 becomes C3 (0xC0 | 3) and A9 (0x80
            // | 0x29).
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = DecodeAt(text, i);
        if (d.length == 0) return false;
        i += d.length;
    }
    return true;
}

std::string ToUtf8(std::string_view text, Charset charset) {
    if (charset == Charset::Utf8) return std::string(text);
    return Latin1ToUtf8(text);
}

std::optional<std::string> Utf8ToLatin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Noted here and thrown only after the loop, because an invalid byte further on means that the
    // text is not UTF-8 at all, and then nullopt is the answer instead of an error.
    bool beyondLatin1 = false;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = DecodeAt(text, i);
        if (d.length == 0) return std::nullopt;
        if (d.cp > 0xFF) beyondLatin1 = true;
        out += static_cast<char>(d.cp & 0xFF);
        i += d.length;
    }
    if (beyondLatin1) throw UsageError("the file holds characters that ISO-8859-1 cannot carry (the protocol level asked for speaks only ISO-8859-1)");
    return out;
}

std::string TerminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = DecodeAt(text, i);
        // A CR counts as part of a line end only directly before an LF; a lone CR could move the
        // cursor back over text already shown, so it is escaped.
        const bool lineEnd = text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if (d.length == 0) {
            AppendHexEscape(out, static_cast<unsigned char>(text[i]));
            ++i;
        } else if ((d.cp < 0x20 && d.cp != '\t' && !lineEnd) || (d.cp >= 0x7F && d.cp < 0xA0)) {
            // A C1 character takes two bytes in UTF-8 but gets one escape of its code point: C2 85
            // is written as \x85.
            AppendHexEscape(out, d.cp);
            i += d.length;
        } else {
            out.append(text.substr(i, d.length));
            i += d.length;
        }
    }
    return out;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string CrLfToLf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the CR is skipped; the next round appends the LF. Of CR CR LF the first CR stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        // Takes off one CR at most, and none from before start, so an empty line stays an empty
        // string.
        std::size_t cut = end > start && text[end - 1] == '\r' ? end - 1 : end;
        lines.emplace_back(text.substr(start, cut - start));
        start = lf == std::string_view::npos ? text.size() : lf + 1;
    }
    return lines;
}

std::vector<std::string> SplitOn(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    for (std::size_t start = 0;;) {
        // With no separator left, find gives npos and min turns it into the text's size, which
        // ends the loop. "a,,b" gives "a", "" and "b"; a trailing separator adds an empty last
        // piece.
        const std::size_t end = std::min(text.find(separator, start), text.size());
        std::string_view piece = text.substr(start, end - start);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        pieces.emplace_back(piece);
        if (end == text.size()) return pieces;
        start = end + 1;
    }
}

} // namespace cddb::cli
