// Reading a CD's table of contents from a drive on Linux.
#pragma once

#include "toc.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cddb::cli {

struct DriveTrack {
    int32_t lba; // address after the lead-in, as the drive gives it
    bool data;
};

// The table from what a drive reported for tracks first..last; throws
// Failure for a disc without audio tracks or with an impossible table.
Toc TocFromDrive(int first, int last, const std::vector<DriveTrack> &tracks, int32_t leadOutLba);

// /dev/cdrom when it exists, else the first /dev/srN; throws Failure when
// the system has neither. dev is the folder, for tests.
std::string DefaultDrive(const std::string &dev = "/dev");

// Throws Failure naming the cause: no such file, not a CD drive, no disc,
// open tray, a drive not ready, a data-only disc.
Toc ReadDriveToc(const std::string &path);

} // namespace cddb::cli
