// Helpers shared by the xmcd tests: owning read results and building tables.
#pragma once

#include "cddb/discid.h"
#include "base/results.h"
#include "client/revisions.h"
#include "xmcd/xmcd.h"

#include <array>
#include <vector>

namespace cddb::test {

using ReadPtr = ReadResultPtr;

// What the client thread does with a read record's text: the revision it
// names goes into the table.
inline void RememberRevisionOf(std::string_view discid, std::string_view text) {
    if (const std::optional<RevisionSeen> seen = FindRevision(discid, text)) RememberRevision(*seen);
}

using Toc = std::array<int32_t, kTocSize>;

inline Toc MakeToc(const std::vector<int32_t> &starts, int32_t leadout) {
    Toc toc{};
    toc[0] = static_cast<int32_t>(starts.size());
    for (std::size_t i = 0; i < starts.size() && i < 100; ++i) toc[1 + i] = starts[i];
    toc[101] = leadout;
    return toc;
}

} // namespace cddb::test
