// xmcd records as the server sees them: the comment block that carries the
// table of contents, what the index keeps, and the checks a record must pass
// before it is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::server {

constexpr std::size_t kMaxRecordLine = 256; // characters, line end not counted
constexpr int kMaxRecordTracks = 100;
// A disc address is at most 99:59:74 (minutes, seconds, frames): no frame
// offset lies beyond it, and no disc is longer.
constexpr int32_t kMaxDiscFrames = (99 * 60 + 59) * 75 + 74;
constexpr int32_t kMaxDiscSeconds = kMaxDiscFrames / 75;

struct XmcdComments {
    bool signature = false;       // first line "# xmcd"
    bool offsetsHeading = false;  // "# Track frame offsets:" seen
    std::vector<int32_t> offsets; // absolute frames, lead-in included
    std::optional<int32_t> discLength; // seconds
    std::optional<int32_t> revision;
};

// Reads the comment lines; the offsets are the number-only comment lines
// right after the heading.
XmcdComments ParseXmcdComments(std::string_view text);

// CR LF becomes LF, and the last line is ended.
std::string NormalizeLineEnds(std::string_view text);

// "7a0b3c09"
std::string DiscIdText(uint32_t discid);
// Exactly 8 hexadecimal digits, any case.
std::optional<uint32_t> ParseDiscId8(std::string_view text);
// 1 to 8 hexadecimal digits, as a query or read command may give them.
std::optional<uint32_t> ParseDiscIdLoose(std::string_view text);

// The identifier of the table the comments give; nullopt when they give none
// or it cannot be a disc (see FindRecordProblem), out-of-range numbers
// included.
std::optional<uint32_t> ComputedDiscId(const XmcdComments &comments);

struct RecordFacts {
    XmcdComments comments;
    std::vector<std::string> discids; // the DISCID values, as written
    std::string dtitle;               // joined, on one line
};

// What the index needs of a record; nullopt when it has no offsets or disc
// length to match against, or they lie beyond 99:59:74.
std::optional<RecordFacts> ReadRecordFacts(std::string_view text);

// The first fault of a record (UTF-8, normalized line ends), said so that a
// submitter can fix it; nullopt for a well-formed record.
std::optional<std::string> FindRecordProblem(std::string_view text);

// The one rule of what a valid record is, for a record submitted, imported
// or served alike: text (UTF-8, LF line ends) filed as discid. A record found
// under one of its further DISCIDs (a dump files it under each) needs only a
// table that gives one of its DISCIDs, unless exactId. The refusal line,
// without CR LF, or nullopt; facts filled when it passes.
std::optional<std::string> CheckRecordText(uint32_t discid, std::string_view text, bool exactId,
                                           RecordFacts *facts = nullptr);

// Printable ASCII of a client's text, cut short, for echoing in a reply.
std::string Echo(std::string_view text);

} // namespace cddb::server
