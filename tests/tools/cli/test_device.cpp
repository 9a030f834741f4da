// CD drives: the table from what a drive reports, and clear errors for paths
// that are not drives.
#include "device.h"
#include "errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace cddb::cli {
namespace {

std::string FailureOf(void (*f)()) {
    try {
        f();
    } catch (const Failure &e) {
        return e.what();
    }
    return "no failure";
}

TEST(CliDevice, DriveAddressesGainTheLeadIn) {
    Toc toc = TocFromDrive(1, 2, {{0, false}, {15000, false}}, 30000);
    EXPECT_EQ(DiscIdLine(toc), "06019002 2 150 15150 402");
}

TEST(CliDevice, AnEnhancedDiscKeepsItsDataTrack) {
    Toc toc = TocFromDrive(1, 2, {{0, false}, {15000, true}}, 30000);
    EXPECT_EQ(toc.Tracks(), 2);
    EXPECT_TRUE(toc.lastIsData); // for MusicBrainz, which counts audio only
    EXPECT_FALSE(TocFromDrive(1, 2, {{0, false}, {15000, false}}, 30000).lastIsData);
}

TEST(CliDevice, ADataOnlyDiscIsRefused) {
    EXPECT_EQ(FailureOf([] { TocFromDrive(1, 1, {{0, true}}, 30000); }), "the disc holds no audio tracks");
}

TEST(CliDevice, PathsThatAreNoDriveSaySo) {
    EXPECT_EQ(FailureOf([] { ReadDriveToc("/nonexistent/cdrom"); }), "/nonexistent/cdrom: No such file or directory");
    EXPECT_EQ(FailureOf([] { ReadDriveToc("/dev/null"); }), "/dev/null: not a CD drive");
}

} // namespace
} // namespace cddb::cli
