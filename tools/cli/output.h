// Results as the program shows them: copies of the library's records, and
// their readable text and JSON forms. Texts in the records are the server's
// ISO-8859-1; both forms give UTF-8.
#pragma once

#include "cddb.h"
#include "toc.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

namespace cddb::cli {

// Keys in the order written, for people reading the output.
using Json = nlohmann::ordered_json;

struct Match {
    std::string category, discid, artist, title;
};

struct DiscRecord {
    std::string discid, category, artist, title, extd, year, genre;
    std::vector<std::string> ttitles, extts; // one per track
};

struct WhomInfo {
    std::array<std::string, 3> headers;
    std::vector<std::array<std::string, 4>> entries;
};

std::vector<Match> CopyMatches(const CddbQueryResult &result);
DiscRecord CopyDisc(const CddbReadResult &result);
WhomInfo CopyWhom(const CddbWhomResult &result);

// "artist / title", or the one text when both are the same.
std::string DiscTitle(const std::string &artist, const std::string &title);

std::string TextOfMatches(const std::vector<Match> &matches);
std::string TextOfDisc(const DiscRecord &disc);
std::string TextOfWhom(const WhomInfo &whom);
// The server's text with LF line ends and a final line end.
std::string TextOfServerText(const std::string &text);

Json JsonOfToc(const Toc &toc);
Json JsonOfMatch(const Match &match);
Json JsonOfMatches(const std::vector<Match> &matches);
Json JsonOfDisc(const DiscRecord &disc);
Json JsonOfWhom(const WhomInfo &whom);
Json JsonOfServerText(const std::string &text);

} // namespace cddb::cli
