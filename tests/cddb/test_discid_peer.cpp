// The disc identifier against an independent implementation, Debian's
// libcddb, on generated tables.
#include "cddb/discid.h"

#include <cddb/cddb.h>
#include <gtest/gtest.h>

#include <random>

namespace cddb {
namespace {

TEST(DiscIdPeer, AgreesWithLibcddbOnGeneratedTables) {
    // The fixed seed gives the same tables on every run, so the round number in a failure message
    // is enough to find its table again.
    std::mt19937 random(20261222);
    for (int round = 0; round < 3000; ++round) {
        int32_t toc[kTocSize] = {};
        const int n = 1 + static_cast<int>(random() % 99);
        toc[0] = n;
        int32_t frame = static_cast<int32_t>(random() % 3000);
        for (int i = 0; i < n; ++i) {
            toc[1 + i] = frame;
            // At least one frame is added, so the starts strictly rise and the lead-out lies after
            // the last one.
            frame += 1 + static_cast<int32_t>(random() % 40000); // up to about 9 minutes a track
        }
        toc[101] = frame;

        cddb_disc_t *disc = cddb_disc_new();
        for (int i = 0; i < n; ++i) {
            cddb_track_t *track = cddb_track_new();
            // libcddb takes absolute frame offsets, while the table leaves out the 150 frames
            // before the first track.
            cddb_track_set_frame_offset(track, toc[1 + i] + 150);
            cddb_disc_add_track(disc, track);
        }
        cddb_disc_set_length(disc, static_cast<unsigned>(DiscLengthSeconds(toc)));
        ASSERT_TRUE(cddb_disc_calc_discid(disc));
        const uint32_t expected = cddb_disc_get_discid(disc);
        // Destroyed before the comparison, which leaves the test at once when it fails.
        cddb_disc_destroy(disc);
        ASSERT_EQ(ComputeDiscId(toc), expected) << "round " << round << ", " << n << " tracks";
    }
}

} // namespace
} // namespace cddb
