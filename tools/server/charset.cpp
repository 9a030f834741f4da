// UTF-8 decoding and the Latin-1 conversions.
#include "charset.h"

#include "base/text.h"
#include <cstdint>

namespace cddb::server {

namespace {

// Lower case without hyphens, underscores and spaces, so "ISO-8859-1", "iso_8859-1" and "ISO
// 88591" all compare as "iso88591".
std::string Folded(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != '-' && c != '_' && c != ' ') out += LowerAscii(c);
    return out;
}

// Length of the valid UTF-8 sequence at text[i], 0 when there is none.
std::size_t SequenceAt(std::string_view text, std::size_t i, uint32_t &cp) {
    // Reads without a bounds check: i must lie inside text, and b(1) onwards may be used only
    // after the length test below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    uint32_t min;
    // The lead byte gives the length, the smallest code point that needs that length, and the top
    // bits. C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they
    // are refused here.
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80, cp = c & 0x1Fu;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800, cp = c & 0x0Fu;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000, cp = c & 0x07u;
    else return 0;
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0u) != 0x80u) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (b(k) & 0x3Fu);
    }
    // Refuses overlong forms and surrogates. E0 80 80 has the right bit pattern but decodes to 0,
    // below the minimum of 0x800; ED A0 80 decodes to 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Latin Extended-A (U+0100 to U+017F) by its letters without their marks:
// what a reader of Latin-1 writes for them by hand. Two letters (IJ, OE, 'n)
// stand for one.
constexpr std::string_view kExtendedA[128] = {
    "A", "a", "A", "a", "A", "a", "C", "c", "C", "c", "C", "c", "C", "c", "D", "d",
    "D", "d", "E", "e", "E", "e", "E", "e", "E", "e", "E", "e", "G", "g", "G", "g",
    "G", "g", "G", "g", "H", "h", "H", "h", "I", "i", "I", "i", "I", "i", "I", "i",
    "I", "i", "IJ", "ij", "J", "j", "K", "k", "k", "L", "l", "L", "l", "L", "l", "L",
    "l", "L", "l", "N", "n", "N", "n", "N", "n", "'n", "N", "n", "O", "o", "O", "o",
    "O", "o", "OE", "oe", "R", "r", "R", "r", "R", "r", "S", "s", "S", "s", "S", "s",
    "S", "s", "T", "t", "T", "t", "T", "t", "U", "u", "U", "u", "U", "u", "U", "u",
    "U", "u", "U", "u", "W", "w", "Y", "y", "Y", "Z", "z", "Z", "z", "Z", "z", "s",
};

// What stands in Latin-1 for a character it lacks; nullopt where nothing
// does. Empty for the combining marks, whose letter comes before them.
std::optional<std::string_view> Transliteration(uint32_t cp) {
    // U+0141 gives index 0x41, or 65, which holds "L".
    if (cp >= 0x100 && cp < 0x180) return kExtendedA[cp - 0x100];
    if (cp >= 0x300 && cp < 0x370) return "";
    switch (cp) {
    case 0x0192: return "f";
    case 0x0218: return "S";
    case 0x0219: return "s";
    case 0x021A: return "T";
    case 0x021B: return "t";
    case 0x02BC: case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x2032: return "'";
    case 0x02C6: return "^";
    case 0x02DC: return "~";
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2212: return "-";
    case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x2033: return "\"";
    case 0x2002: case 0x2003: case 0x2004: case 0x2005: case 0x2006: case 0x2007: case 0x2008:
    case 0x2009: case 0x200A: case 0x202F: return " ";
    case 0x200B: case 0x200C: case 0x200D: case 0xFEFF: return "";
    // A raw Latin-1 byte, the middle dot, not UTF-8: the caller appends these strings to its
    // Latin-1 output unchanged.
    case 0x2022: return "\xB7";
    case 0x2026: return "...";
    case 0x2039: return "<";
    case 0x203A: return ">";
    case 0x2044: return "/";
    case 0x20AC: return "EUR";
    case 0x2122: return "(TM)";
    default: return std::nullopt;
    }
}

} // namespace

std::optional<Charset> ParseCharsetName(std::string_view name) {
    const std::string f = Folded(name);
    // ASCII is treated as its superset Latin-1, so a high byte in text declared as ASCII is
    // converted rather than refused.
    if (f == "iso88591" || f == "latin1" || f == "l1" || f == "usascii" || f == "ascii")
        return Charset::Latin1;
    if (f == "utf8") return Charset::Utf8;
    return std::nullopt;
}

bool IsValidUtf8(std::string_view text) {
    uint32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        // Records are mostly ASCII: step over it without decoding.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = SequenceAt(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool IsAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

std::string Latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // The upper two bits go into the lead byte and the lower six into the continuation:
            // 0xE9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Utf8ToLatin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    uint32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = SequenceAt(text, i, cp);
        // Only one byte is skipped, so decoding picks up again at the next valid sequence: the
        // bytes E9 41 give "?A".
        if (n == 0) {
            out += '?';
            ++i;
            continue;
        }
        if (cp <= 0xFF) out += static_cast<char>(cp);
        else if (const auto stand = Transliteration(cp)) out += *stand;
        else out += '?';
        i += n;
    }
    return out;
}

std::optional<std::string> ToUtf8(std::string_view text, Charset from) {
    // Cannot fail, since every byte value is a Latin-1 character.
    if (from == Charset::Latin1) return Latin1ToUtf8(text);
    if (!IsValidUtf8(text)) return std::nullopt;
    return std::string(text);
}

std::string StoredToUtf8(std::string_view text) {
    // Judged as a whole: a single invalid sequence makes all of the text count as Latin-1. Pure
    // ASCII comes out the same either way.
    return IsValidUtf8(text) ? std::string(text) : Latin1ToUtf8(text);
}

std::size_t CountCharacters(std::string_view utf8) {
    std::size_t n = 0;
    // Counts the bytes that are not continuations, one for each character: C3 A9 counts once.
    for (unsigned char c : utf8)
        if ((c & 0xC0u) != 0x80u) ++n;
    return n;
}

} // namespace cddb::server
