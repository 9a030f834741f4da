// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks) for
// Basic credentials: a routine that writes into a buffer, and an incremental
// encoder object. Both give the same text for the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cddb {

// Characters Base64Encode writes for length input bytes, without the NUL.
constexpr std::size_t Base64Length(std::size_t length) { return (length + 2) / 3 * 4; }

// Writes the encoding of input and a NUL at output, which has room for
// Base64Length(input.size()) + 1 characters.
void Base64Encode(std::string_view input, char *output);

class CBase64Encoder {
public:
    // The encoding of all bytes of text; starts from an empty group.
    std::string Encode(std::string_view text);
    // Adds one byte; true when that completed a quad (see GetQuad).
    bool PutByte(uint8_t byte);
    // Pads a partial group into a last quad; false when the group is empty.
    bool Flush();
    // Copies the last completed quad (four characters, no NUL).
    void GetQuad(char *destination) const;

private:
    uint8_t group_[3] = {0, 0, 0};
    int count_ = 0;
    char quad_[4] = {0, 0, 0, 0};
};

} // namespace cddb
