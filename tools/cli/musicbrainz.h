// The MusicBrainz disc id of a table of contents, the TOC string its lookup
// takes, and the lookup's address.
#pragma once

#include "toc.h"

#include <string>

namespace cddb::cli {

// SHA-1 over the first and last track numbers and 100 frame addresses
// (lead-out first, then each track's, zero for the rest) as upper-case
// hexadecimal text, in MusicBrainz's Base64 form ("." "_" "-" for "+" "/" "=").
std::string MusicBrainzId(const Toc &toc);
// "first last lead-out offset...", blank-separated. Both count an Enhanced
// CD's audio session only, as MusicBrainz does.
std::string MusicBrainzToc(const Toc &toc);
// The web service's lookup of the disc id, with the TOC for a fuzzy match.
std::string MusicBrainzLookupUrl(const Toc &toc);

} // namespace cddb::cli
