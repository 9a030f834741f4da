// UTF-8 decoding and the Latin-1 conversions.
#include "charset.h"

#include "base/text.h"
#include <cstdint>

namespace cddb::server {

namespace {

std::string Folded(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != '-' && c != '_' && c != ' ') out += LowerAscii(c);
    return out;
}

// Length of the valid UTF-8 sequence at text[i], 0 when there is none.
std::size_t SequenceAt(std::string_view text, std::size_t i, uint32_t &cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    uint32_t min;
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80, cp = c & 0x1Fu;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800, cp = c & 0x0Fu;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000, cp = c & 0x07u;
    else return 0;
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (b(k) & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

} // namespace

std::optional<Charset> ParseCharsetName(std::string_view name) {
    const std::string f = Folded(name);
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

std::string Latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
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
        if (n == 0) {
            out += '?';
            ++i;
            continue;
        }
        out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        i += n;
    }
    return out;
}

std::optional<std::string> ToUtf8(std::string_view text, Charset from) {
    if (from == Charset::Latin1) return Latin1ToUtf8(text);
    if (!IsValidUtf8(text)) return std::nullopt;
    return std::string(text);
}

std::string StoredToUtf8(std::string_view text) {
    return IsValidUtf8(text) ? std::string(text) : Latin1ToUtf8(text);
}

std::size_t CountCharacters(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0u) != 0x80u) ++n;
    return n;
}

} // namespace cddb::server
