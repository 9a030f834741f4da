// Byte-string rules shared by every layer: ASCII letter case without locale,
// plain request tokens, integer and hexadecimal forms, and the disc title's
// artist and title. Pure functions over byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cddb {

constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with its ASCII letters in lower case, other bytes unchanged.
inline std::string LowerAscii(std::string text) {
    for (char &c : text) c = LowerAscii(c);
    return text;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

constexpr bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Position of the first occurrence of needle in any ASCII case, or npos.
constexpr std::size_t FindIgnoreCase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (EqualsIgnoreCase(text.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

// No space or control byte: nothing that could end a word or a line of a
// request text.
constexpr bool IsPlainToken(std::string_view text) {
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Leading white space, an optional sign, then the digits that follow; 0 when
// there are none. Saturates at the 32-bit limits.
constexpr int64_t ParseLeadingInt(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > INT32_MAX) v = int64_t{INT32_MAX} + 1;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return v;
}

// Eight lower-case hexadecimal digits, zero-padded: the disc id's form.
std::string Hex8(uint32_t value);

// A C string of a caller's, null taken as empty.
constexpr std::string_view OrEmpty(const char *s) { return s ? std::string_view(s) : std::string_view(); }

struct DiscTitle {
    std::string_view artist;
    std::string_view title;
};

// "artist / title". A title holding " / " splits at the first one, so that an
// artist with a slash of its own ("AC/DC / Back In Black") stays whole;
// otherwise at the first "/". Spaces are trimmed on the two inner sides
// only. No slash at all: the whole text is both.
DiscTitle SplitDiscTitle(std::string_view text);

} // namespace cddb
