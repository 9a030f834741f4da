// Base64: a bit accumulator for the routine, three-byte groups for the
// encoder object.
#include "http/base64.h"

namespace cddb {

namespace {
// A character's position is its six-bit value: 0 is "A", 26 "a", 52 "0", 63 "/".
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void Base64Encode(std::string_view input, char *output) {
    uint32_t bits = 0;
    int pending = 0;
    for (char c : input) {
        // Bits already written are not cleared: they shift out at the top, and the 0x3F mask hides
        // them meanwhile.
        bits = (bits << 8) | static_cast<uint8_t>(c);
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            *output++ = kAlphabet[(bits >> pending) & 0x3F];
        }
    }
    // Two or four bits can be left, filled with zeros on the right. "A" (0x41) gives 16, then 01
    // shifted to 16: "QQ==".
    if (pending > 0) {
        *output++ = kAlphabet[(bits << (6 - pending)) & 0x3F];
        // 4 bits left: one byte in the last group, two pad characters.
        *output++ = '=';
        if (pending == 2) *output++ = '=';
    }
    *output = '\0';
}

std::string CBase64Encoder::Encode(std::string_view text) {
    // Drops any partial group left by earlier PutByte calls.
    count_ = 0;
    std::string result;
    result.reserve(Base64Length(text.size()));
    for (char c : text)
        if (PutByte(static_cast<uint8_t>(c))) result.append(quad_, 4);
    if (Flush()) result.append(quad_, 4);
    return result;
}

bool CBase64Encoder::PutByte(uint8_t byte) {
    group_[count_++] = byte;
    if (count_ < 3) return false;
    const uint32_t v = (uint32_t{group_[0]} << 16) | (uint32_t{group_[1]} << 8) | group_[2];
    quad_[0] = kAlphabet[(v >> 18) & 0x3F];
    quad_[1] = kAlphabet[(v >> 12) & 0x3F];
    quad_[2] = kAlphabet[(v >> 6) & 0x3F];
    quad_[3] = kAlphabet[v & 0x3F];
    count_ = 0;
    return true;
}

bool CBase64Encoder::Flush() {
    // Kept first, since the PutByte that completes the quad resets count_.
    const int held = count_;
    if (held == 0) return false;
    while (!PutByte(0)) {
    }
    quad_[3] = '=';
    // One byte fills only two characters; the third came from the zero fill.
    if (held == 1) quad_[2] = '=';
    return true;
}

void CBase64Encoder::GetQuad(char *destination) const {
    for (int i = 0; i < 4; ++i) destination[i] = quad_[i];
}

} // namespace cddb
