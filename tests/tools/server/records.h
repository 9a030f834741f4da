// Well-formed records made up for tests, filed under the disc id their
// table gives.
#pragma once

#include "record.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cddb::server::test {

struct MadeRecord {
    uint32_t discid = 0;
    std::vector<int32_t> offsets;
    int32_t lengthSeconds = 0;
    std::string text; // UTF-8, LF line ends
};

// n tracks of trackSeconds each; vary shifts every offset after the first.
inline MadeRecord MakeRecord(int n, int trackSeconds, int vary, const std::string &dtitle, int revision = 0) {
    MadeRecord r;
    for (int i = 0; i < n; ++i) r.offsets.push_back(150 + i * trackSeconds * 75 + (i > 0 ? vary : 0));
    r.lengthSeconds = (r.offsets.back() + trackSeconds * 75) / 75;
    XmcdComments c;
    c.offsets = r.offsets;
    c.discLength = r.lengthSeconds;
    r.discid = ComputedDiscId(c).value_or(0);
    std::string t = "# xmcd\n#\n# Track frame offsets:\n";
    for (int32_t o : r.offsets) t += "#\t" + std::to_string(o) + "\n";
    t += "#\n# Disc length: " + std::to_string(r.lengthSeconds) + " seconds\n#\n# Revision: " +
         std::to_string(revision) + "\n#\nDISCID=" + DiscIdText(r.discid) + "\nDTITLE=" + dtitle + "\n";
    for (int i = 0; i < n; ++i) t += "TTITLE" + std::to_string(i) + "=Track " + std::to_string(i + 1) + "\n";
    t += "EXTD=\n";
    for (int i = 0; i < n; ++i) t += "EXTT" + std::to_string(i) + "=\n";
    t += "PLAYORDER=\n";
    r.text = t;
    return r;
}

inline void WriteText(const std::filesystem::path &path, const std::string &text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace cddb::server::test
