// Byte-level text helpers: character sets and line ends of server text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::cli {

// Server text is ISO-8859-1: every byte is the code point of its value.
std::string Latin1ToUtf8(std::string_view text);

// The file's text as ISO-8859-1 when it is valid UTF-8 that holds only
// characters of that set; nullopt when it is not UTF-8 at all; throws
// UsageError for UTF-8 characters beyond U+00FF.
std::optional<std::string> Utf8ToLatin1(std::string_view text);

// CR LF pairs become LF; lone CRs stay.
std::string CrLfToLf(std::string_view text);

// Without its trailing CR and LF characters.
std::string_view TrimLineEnd(std::string_view text);

// Lines ended by LF or CR LF; a last line without end is kept, an empty
// text gives no lines.
std::vector<std::string> SplitLines(std::string_view text);

} // namespace cddb::cli
