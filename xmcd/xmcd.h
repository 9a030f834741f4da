// xmcd disc records: parsing into the read result, the revision table, and
// composition of the submission text and its header block.
#pragma once

#include "base/product.h"
#include "cddb.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb {

// Unescaped data lines (comment lines skipped).
std::vector<std::string> SplitXmcdLines(std::string_view text);
// Joined value of every line of that key; nullopt when no line has it.
std::optional<std::string> LookupXmcdValue(const std::vector<std::string> &lines,
                                           std::string_view key);
// A new record; category is left null for the read handler. Never fails on
// any text; only exhausted memory throws std::bad_alloc, leaking nothing.
CddbReadResult *ParseXmcd(std::string_view text);

void RememberRevision(std::string_view discidText, std::string_view text);
int32_t NextRevision(uint32_t discid);
void ClearRevisions(); // library unload, tests

// A line is continued once it holds 78 characters; line breaks become
// backslash-n and a backslash is doubled, neither pair ever split.
void WriteXmcdField(std::string &out, std::string_view key, std::string_view value);
// record->toc must hold a count within 0..100.
void ComposeXmcd(std::string &out, const CddbSubmitRecord &record, uint32_t discid);

// The six submission header lines; nullopt when a value would inject lines.
// The text is declared UTF-8 at protocol level 6, ISO-8859-1 below.
std::optional<std::string> ComposeSubmitHeaders(std::string_view category, uint32_t discid,
                                                std::string_view userName,
                                                std::string_view hostName,
                                                int32_t protocolLevel = kDefaultProtocolLevel);

} // namespace cddb
