// Writes a freedb-style dump as an uncompressed tar to standard output:
// COUNT records of about a kilobyte of varied text, members
// "<category>/<discid>", one in thirty filed under a second DISCID as a hard
// link, the same bytes on every run. The import benchmark compresses it.
//
//   make_dump COUNT > dump.tar
#include "database.h"
#include "record.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using cddb::server::DiscIdText;

constexpr std::array<const char *, 64> kWords = {
    "love",   "night",  "blue",   "river",  "fire",   "dream",  "heart",   "rain",   "city",   "shadow", "light",
    "road",   "summer", "winter", "golden", "silver", "broken", "wild",    "home",   "ocean",  "stone",  "song",
    "dance",  "morning", "ghost", "angel",  "storm",  "sweet",  "lonely",  "black",  "white",  "falling", "electric",
    "velvet", "midnight", "paper", "glass", "echo",   "garden", "machine", "desert", "mirror", "thunder", "sugar",
    "empire", "highway", "honey", "crystal", "orchid", "harbour", "lantern", "marrow", "signal", "engine", "pines",
    "orchard", "static", "neon",  "psalm",  "hollow", "crown",  "street",  "engines", "lights"};

std::string Words(std::mt19937_64 &rng, int lo, int hi) {
    const int n = lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1));
    std::string s;
    for (int i = 0; i < n; ++i) {
        std::string w = kWords[rng() % kWords.size()];
        if (i == 0 || rng() % 3 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        s += (i ? " " : "") + w;
    }
    return s;
}

struct Made {
    std::string category;
    uint32_t discid = 0, second = 0;
    std::string text;
};

Made MakeRecord(uint64_t i) {
    std::mt19937_64 rng(i * 0x9E3779B97F4A7C15ull + 7);
    Made m;
    m.category = std::string(cddb::server::kCategories[rng() % cddb::server::kCategories.size()]);
    std::normal_distribution<double> count(12.0, 4.0);
    const int n = std::clamp(static_cast<int>(count(rng)), 1, 99);
    std::vector<int32_t> offsets;
    int32_t at = 150 + static_cast<int32_t>(rng() % 40);
    const uint64_t longest = std::clamp<uint64_t>(4800 / static_cast<uint64_t>(n), 20, 360);
    for (int t = 0; t < n; ++t) {
        offsets.push_back(at);
        at += static_cast<int32_t>(75 * (20 + rng() % (longest - 19)) + rng() % 75);
    }
    cddb::server::XmcdComments c;
    c.offsets = offsets;
    c.discLength = at / 75;
    m.discid = cddb::server::ComputedDiscId(c).value_or(0);
    if (i % 30 == 7) m.second = m.discid ^ 0x00010000u;
    std::string t = "# xmcd\n#\n# Track frame offsets:\n";
    for (int32_t o : offsets) t += "#\t" + std::to_string(o) + "\n";
    t += "#\n# Disc length: " + std::to_string(at / 75) + " seconds\n#\n# Revision: " + std::to_string(rng() % 4) +
         "\n# Processed by: cddbd v1.5.2PL0 Copyright (c) Steve Scherf et al.\n# Submitted via: " +
         std::string(rng() % 2 ? "ExactAudioCopy v0.99pb4" : "grip 3.3.1") + "\n#\n";
    t += "DISCID=" + DiscIdText(m.discid) + (m.second ? "," + DiscIdText(m.second) : "") + "\n";
    t += "DTITLE=" + Words(rng, 1, 3) + " / " + Words(rng, 1, 4) + "\n";
    t += "DYEAR=" + std::to_string(1960 + rng() % 60) + "\nDGENRE=" + Words(rng, 1, 1) + "\n";
    for (int k = 0; k < n; ++k) t += "TTITLE" + std::to_string(k) + "=" + Words(rng, 1, 5) + "\n";
    t += "EXTD=" + (rng() % 3 == 0 ? Words(rng, 3, 12) : std::string()) + "\n";
    for (int k = 0; k < n; ++k) t += "EXTT" + std::to_string(k) + "=\n";
    m.text = t + "PLAYORDER=\n";
    return m;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_dump COUNT > dump.tar\n");
        return 2;
    }
    const uint64_t count = std::strtoull(argv[1], nullptr, 10);
    archive *a = archive_write_new();
    archive_write_set_format_gnutar(a);
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_fd(a, 1) != ARCHIVE_OK) return 1;
    archive_entry *e = archive_entry_new();
    for (uint64_t i = 0; i < count; ++i) {
        const Made m = MakeRecord(i);
        const std::string path = m.category + "/" + DiscIdText(m.discid);
        archive_entry_clear(e);
        archive_entry_set_pathname(e, path.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_mtime(e, 1200000000 + static_cast<time_t>(i), 0);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.text.size()));
        if (archive_write_header(a, e) != ARCHIVE_OK) return 1;
        archive_write_data(a, m.text.data(), m.text.size());
        if (m.second) {
            const std::string link = m.category + "/" + DiscIdText(m.second);
            archive_entry_clear(e);
            archive_entry_set_pathname(e, link.c_str());
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_hardlink(e, path.c_str());
            archive_entry_set_size(e, 0);
            if (archive_write_header(a, e) != ARCHIVE_OK) return 1;
        }
    }
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return 0;
}
