// A disc's table of contents: the text form "first last lead-out offset..."
// in absolute frames (lead-in included), its checks, the library's table,
// the disc identifier and the cd-discid line.
#pragma once

#include "cddb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cddb::cli {

constexpr int32_t kLeadInFrames = 150;
constexpr int32_t kFramesPerSecond = 75;
// 99:59:74, the largest address a CD's minute-second-frame form holds.
constexpr int32_t kMaxFrame = 99 * 60 * 75 + 59 * 75 + 74;

struct Toc {
    int first = 1;
    int last = 0;
    int32_t leadOut = 0;          // absolute frames
    std::vector<int32_t> offsets; // absolute frames, one per track
    bool lastIsData = false;      // an Enhanced CD's data session, as a drive reports it

    int Tracks() const { return static_cast<int>(offsets.size()); }
};

// Numbers separated by blanks or "+", spread over any number of arguments;
// throws UsageError with what is wrong.
Toc ParseToc(const std::vector<std::string> &args);
// Throws UsageError unless the table describes a disc.
void CheckToc(const Toc &toc);

// The library's table: addresses after the lead-in.
void FillLibraryToc(const Toc &toc, CddbToc &out);

uint32_t DiscId(const Toc &toc);
std::string DiscIdHex(uint32_t id);
int32_t DiscSeconds(const Toc &toc);
// "id count offset... seconds"
std::string DiscIdLine(const Toc &toc);

} // namespace cddb::cli
