// A record as the search page and the JSON API show it: the xmcd text read
// into its fields. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::server {

struct TrackView {
    std::string title;  // as written, "Artist / Title" of a compilation included
    std::string artist; // the part before " / " in such a title; empty otherwise
    std::string name;   // the title without that artist
    std::string extended;
    int32_t offset = 0;         // absolute frames, lead-in included
    int32_t lengthSeconds = 0;  // to the next track, or to the disc's end
};

struct DiscView {
    std::string artist, title, year, genre, extended, playOrder;
    std::optional<int32_t> revision;
    int32_t lengthSeconds = 0;
    std::vector<TrackView> tracks; // one for each offset
};

// text: UTF-8 with LF line ends, as the database reads it. Tracks follow
// the table of contents; a record without one lists the titles it has.
DiscView ReadDiscView(std::string_view text);

} // namespace cddb::server
