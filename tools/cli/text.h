// Byte-level text helpers: character sets, line ends and terminal safety.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::cli {

// What the server's text is written in: ISO-8859-1 below protocol level 6,
// UTF-8 from level 6 on.
enum class Charset { Latin1, Utf8 };

constexpr Charset CharsetOfLevel(int level) { return level >= 6 ? Charset::Utf8 : Charset::Latin1; }

// ISO-8859-1: every byte is the code point of its value.
std::string Latin1ToUtf8(std::string_view text);

bool IsValidUtf8(std::string_view text);

// A server's text in charset as UTF-8. Text that claims UTF-8 is kept as it
// came, bytes that are not UTF-8 included: TerminalSafe shows them as \xHH
// rather than guess at what they meant.
std::string ToUtf8(std::string_view text, Charset charset);

// The file's text as ISO-8859-1 when it is valid UTF-8 that holds only
// characters of that set; nullopt when it is not UTF-8 at all; throws
// UsageError for UTF-8 characters beyond U+00FF.
std::optional<std::string> Utf8ToLatin1(std::string_view text);

// Text fit for a terminal: every C0 and C1 control character (and DEL)
// other than LF, CR LF and tab written as \xHH, and every byte that is not
// part of valid UTF-8 as well, so that no server text can drive the terminal.
std::string TerminalSafe(std::string_view text);

// ASCII letters in lower case, every other byte as it is.
std::string AsciiLower(std::string_view text);

// CR LF pairs become LF; lone CRs stay.
std::string CrLfToLf(std::string_view text);

// Without its trailing CR and LF characters.
constexpr std::string_view TrimLineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// Lines ended by LF or CR LF; a last line without end is kept, an empty
// text gives no lines.
std::vector<std::string> SplitLines(std::string_view text);

// The pieces between separators, blanks around each trimmed; an empty text
// gives none.
std::vector<std::string> SplitOn(std::string_view text, char separator);

} // namespace cddb::cli
