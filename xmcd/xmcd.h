// xmcd disc records: parsing into the read result and its revision, and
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

// The revision a record's text names: the first "revision:" in any case,
// its value up to the line end, under the disc id read as hexadecimal.
// Nothing for an id that reads as 0 or does not fit 32 bits, or without
// such a comment.
struct RevisionSeen {
    uint32_t discid = 0;
    int32_t revision = 0;
    bool operator==(const RevisionSeen &) const = default;
};
std::optional<RevisionSeen> FindRevision(std::string_view discidText, std::string_view text);

// A line is continued once it holds 78 characters; line breaks become
// backslash-n and a backslash is doubled, neither pair ever split.
void WriteXmcdField(std::string &out, std::string_view key, std::string_view value);
// record->toc must hold a count within 0..100; revision is the number the
// comment block gives.
void ComposeXmcd(std::string &out, const CddbSubmitRecord &record, uint32_t discid, int32_t revision);

// The six submission header lines; nullopt when a value would inject lines.
// The text is declared UTF-8 at protocol level 6, ISO-8859-1 below.
std::optional<std::string> ComposeSubmitHeaders(std::string_view category, uint32_t discid,
                                                std::string_view userName,
                                                std::string_view hostName,
                                                int32_t protocolLevel = kDefaultProtocolLevel);

} // namespace cddb
