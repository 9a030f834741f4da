// Character sets of the server: records are kept in UTF-8, older protocol
// levels and most submissions speak ISO-8859-1.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cddb::server {

enum class Charset { Latin1, Utf8 };

// "ISO-8859-1", "UTF-8" and their usual spellings, any case; nullopt for
// any other set.
std::optional<Charset> ParseCharsetName(std::string_view name);

bool IsValidUtf8(std::string_view text);
bool IsAscii(std::string_view text);
std::string Latin1ToUtf8(std::string_view text);
// Characters Latin-1 cannot hold become their plain letter where one exists
// (ō o, ł l, “ "), "?" where none does, as do bytes that are no UTF-8.
std::string Utf8ToLatin1(std::string_view text);
// nullopt when text is not valid in its declared set.
std::optional<std::string> ToUtf8(std::string_view text, Charset from);
// A file of the database as UTF-8: kept when it is, read as Latin-1 when not
// (hand-copied mirrors hold such files).
std::string StoredToUtf8(std::string_view text);
// Characters of valid UTF-8 text.
std::size_t CountCharacters(std::string_view utf8);

} // namespace cddb::server
