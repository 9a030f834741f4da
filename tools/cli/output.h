// Results as the program shows them: copies of the library's records in
// UTF-8, and their readable text and JSON forms. The text forms are safe for
// a terminal; the JSON forms keep the server's text as it came.
#pragma once

#include "cddb.h"
#include "text.h"
#include "toc.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace cddb::cli {

// Keys in the order written, for people reading the output.
using Json = nlohmann::ordered_json;

struct Match {
    std::string category, discid, artist, title;
    bool exact = true; // the disc id is the queried disc's own
};

struct DiscRecord {
    std::string discid, category, artist, title, extd, year, genre;
    std::vector<std::string> ttitles, extts; // one per track
    // What the record's text adds to the library's read result.
    std::vector<int32_t> offsets;    // absolute frames, when the record lists them
    std::optional<int32_t> seconds;  // "# Disc length:"
    std::optional<int32_t> leadOut;  // frames, when the disc's TOC is known
    std::optional<int32_t> revision; // "# Revision:"
    std::string playorder;           // PLAYORDER, as written
};

// A record's xmcd text (in UTF-8) as the program shows it; never throws.
DiscRecord RecordFromXmcd(std::string_view text, const std::string &category);
// The disc's own offsets and length, which the library's read result
// leaves out.
void AddToc(DiscRecord &disc, const Toc &toc);
// The record as an xmcd file of the freedb layout, the offsets block only
// when the record has offsets; LF line ends, as freedb's files have.
std::string XmcdOfRecord(const DiscRecord &disc);

struct WhomInfo {
    std::array<std::string, 3> headers;
    std::vector<std::array<std::string, 4>> entries;
};

// charset is the one the server's texts are written in.
std::vector<Match> CopyMatches(const CddbQueryResult &result, Charset charset);
DiscRecord CopyDisc(const CddbReadResult &result, Charset charset);
WhomInfo CopyWhom(const CddbWhomResult &result, Charset charset);

// "artist / title", or the one text when both are the same.
std::string DiscTitle(const std::string &artist, const std::string &title);

std::string TextOfMatches(const std::vector<Match> &matches);
std::string TextOfDisc(const DiscRecord &disc);
std::string TextOfWhom(const WhomInfo &whom);
// The server's text with LF line ends and a final line end.
std::string TextOfServerText(const std::string &text);
// Server text (a verdict, a failure) as one terminal line.
std::string Shown(const std::string &text);

Json JsonOfToc(const Toc &toc);
Json JsonOfMatch(const Match &match);
Json JsonOfMatches(const std::vector<Match> &matches);
Json JsonOfDisc(const DiscRecord &disc);
Json JsonOfWhom(const WhomInfo &whom);
// The text as the server sent it, and its lines without line ends.
Json JsonOfServerText(const std::string &text);

} // namespace cddb::cli
