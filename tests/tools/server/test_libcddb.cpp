// Debian's libcddb, a client written by others, querying and reading in
// its default line-protocol mode and over HTTP, and submitting, on loopback.
#include "harness.h"

#include <cddb/cddb.h>

#include <gtest/gtest.h>

#include <memory>

namespace cddb::server {
namespace {

// libcddb hands out bare pointers that the caller must free. Held in a unique_ptr with these
// deleters, a handle is freed on every way out of a test, also when a failed ASSERT returns early.
struct ConnDeleter {
    void operator()(cddb_conn_t *c) const { cddb_destroy(c); }
};
struct DiscDeleter {
    void operator()(cddb_disc_t *d) const { cddb_disc_destroy(d); }
};
using Conn = std::unique_ptr<cddb_conn_t, ConnDeleter>;
using Disc = std::unique_ptr<cddb_disc_t, DiscDeleter>;

enum class Mode { Cddbp, Http };

class ServerWithLibcddb : public ::testing::TestWithParam<Mode> {
protected:
    // One test provokes an error on purpose; the level keeps messages below critical out of the
    // output. The shutdown frees the library's global state, so it has to wait until the last
    // test's handles are gone.
    static void SetUpTestSuite() { cddb_log_set_level(CDDB_LOG_CRITICAL); }
    static void TearDownTestSuite() { libcddb_shutdown(); }

    // Sets options and leaves the talking to the query, read or write that follows. The mode is an
    // argument so that the submitting test can ask for HTTP whatever its parameter is.
    Conn Connect(Mode mode) {
        Conn c(cddb_new());
        // Only the server under test: no cache, no proxy, loopback.
        cddb_cache_disable(c.get());
        cddb_http_proxy_disable(c.get());
        if (mode == Mode::Http) cddb_http_enable(c.get());
        cddb_set_server_name(c.get(), "127.0.0.1");
        // Each protocol has a port of its own, so port and mode must change together.
        cddb_set_server_port(c.get(), mode == Mode::Http ? server_.Port() : server_.CddbpPort());
        cddb_set_http_path_query(c.get(), "/~cddb/cddb.cgi");
        cddb_set_http_path_submit(c.get(), "/~cddb/submit.cgi");
        cddb_set_email_address(c.get(), "tester@example.org");
        // libcddb gives and takes strings in this character set, and the accented literals below
        // are compared with them byte by byte.
        cddb_set_charset(c.get(), "UTF-8");
        cddb_set_timeout(c.get(), 5);
        return c;
    }
    Conn Connect() { return Connect(GetParam()); }

    // A disc as a drive reports it: track starts in frames, 75 to the second, and the whole length
    // in seconds.
    static Disc Table(std::vector<int> offsets, unsigned seconds) {
        Disc d(cddb_disc_new());
        for (int offset : offsets) {
            cddb_track_t *t = cddb_track_new();
            cddb_track_set_frame_offset(t, offset);
            // The disc owns the track from here on and frees it with itself.
            cddb_disc_add_track(d.get(), t);
        }
        cddb_disc_set_length(d.get(), seconds);
        return d;
    }

    // Category and id are what a read goes by; the titles and tracks a test then finds in the disc
    // came from the server.
    static Disc Stored(const char *category, unsigned discid) {
        Disc d(cddb_disc_new());
        cddb_disc_set_category_str(d.get(), category);
        cddb_disc_set_discid(d.get(), discid);
        return d;
    }

    // Declared before server_, which is built from its path, and so destroyed after it: the server
    // stops before its folder goes. Each test gets a fresh pair, so a submission does not leak
    // into the next one.
    test::ScratchDb scratch_;
    test::LocalServer server_{scratch_.Path()};
};

TEST_P(ServerWithLibcddb, QueriesAndReadsTheReadmeDisc) {
    Conn conn = Connect();
    Disc disc = Table({150, 18597, 33502, 56972, 71064, 91826, 108566, 131172, 145795, 165174}, 2541);
    ASSERT_EQ(cddb_query(conn.get(), disc.get()), 1) << cddb_error_str(cddb_errno(conn.get()));
    EXPECT_STREQ(cddb_disc_get_category_str(disc.get()), "rock");
    // The id follows from the table: the digits of the start seconds add up to 138 (0x8a), 2541 -
    // 2 = 2539 seconds (0x09eb), ten tracks (0x0a).
    EXPECT_EQ(cddb_disc_get_discid(disc.get()), 0x8a09eb0au);
    ASSERT_EQ(cddb_read(conn.get(), disc.get()), 1) << cddb_error_str(cddb_errno(conn.get()));
    EXPECT_STREQ(cddb_disc_get_artist(disc.get()), "The Lantern Engines");
    EXPECT_STREQ(cddb_disc_get_title(disc.get()), "Harbour Lights");
    EXPECT_EQ(cddb_disc_get_year(disc.get()), 1997u);
    EXPECT_STREQ(cddb_disc_get_genre(disc.get()), "Rock");
    ASSERT_EQ(cddb_disc_get_track_count(disc.get()), 10);
    EXPECT_STREQ(cddb_track_get_title(cddb_disc_get_track(disc.get(), 4)), "The Keeper's Daughter");
    // libcddb keeps the escapes of the record as they arrive.
    EXPECT_STREQ(cddb_disc_get_ext_data(disc.get()), "Recorded at Pier Nine Studios, autumn 1996.\\nMixed in one night.");
}

// The table's own id would be 0x50070508, which is neither of the two found, so both matches have
// to come from comparing the tables.
TEST_P(ServerWithLibcddb, ListsBothInexactMatchesOfOneTable) {
    Conn conn = Connect();
    Disc disc = Table({150, 16239, 30295, 48830, 63765, 81140, 101335, 116752}, 1799);
    ASSERT_EQ(cddb_query(conn.get(), disc.get()), 2) << cddb_error_str(cddb_errno(conn.get()));
    EXPECT_STREQ(cddb_disc_get_category_str(disc.get()), "folk");
    EXPECT_EQ(cddb_disc_get_discid(disc.get()), 0x5b070308u);
    // Overwrites the disc with the next match, so the checks of the first one must come before it.
    ASSERT_EQ(cddb_query_next(conn.get(), disc.get()), 1);
    EXPECT_STREQ(cddb_disc_get_category_str(disc.get()), "misc");
    EXPECT_EQ(cddb_disc_get_discid(disc.get()), 0x58070808u);
    EXPECT_STREQ(cddb_disc_get_title(disc.get()), "The Orchard Sessions (Remastered)");
}

TEST_P(ServerWithLibcddb, ReadsAccentsAndFieldsSplitOverLines) {
    Conn conn = Connect();
    Disc jazz = Stored("jazz", 0x6207ab07);
    ASSERT_EQ(cddb_read(conn.get(), jazz.get()), 1) << cddb_error_str(cddb_errno(conn.get()));
    EXPECT_STREQ(cddb_disc_get_artist(jazz.get()), "Søren Ågård Trio");
    EXPECT_STREQ(cddb_track_get_title(cddb_disc_get_track(jazz.get(), 0)), "Østerbro Blues");

    Disc classical = Stored("classical", 0xc10a300c);
    ASSERT_EQ(cddb_read(conn.get(), classical.get()), 1);
    EXPECT_STREQ(cddb_disc_get_title(classical.get()),
                 "Debussy: Préludes pour piano, Livre I, orchestrés par Émile Garnier et présentés dans leur version intégrale");
    EXPECT_STREQ(cddb_track_get_title(cddb_disc_get_track(classical.get(), 9)),
                 "La cathédrale engloutie — profondément calme, dans une brume doucement sonore, puis peu à peu sortant de la brume");
    ASSERT_EQ(cddb_disc_get_track_count(classical.get()), 12);
}

TEST_P(ServerWithLibcddb, ReadOfAMissingRecordFails) {
    Conn conn = Connect();
    Disc missing = Stored("rock", 0x12345678);
    EXPECT_EQ(cddb_read(conn.get(), missing.get()), 0);
    // The zero above says no more than that the read failed; the code tells an absent record from
    // a lost connection.
    EXPECT_EQ(cddb_errno(conn.get()), CDDB_ERR_DISC_NOT_FOUND);
}

// libcddb submits over HTTP only; the record is read back in either mode.
TEST_P(ServerWithLibcddb, SubmitsARecordThatReadsBack) {
    Conn conn = Connect(Mode::Http);
    Disc disc = Table({150, 20000, 40000}, 800);
    cddb_disc_set_category_str(disc.get(), "blues");
    cddb_disc_set_artist(disc.get(), "Written By libcddb");
    cddb_disc_set_title(disc.get(), "Über Alles Blues");
    const char *titles[] = {"First", "Second", "Third"};
    for (int i = 0; i < 3; ++i) cddb_track_set_title(cddb_disc_get_track(disc.get(), i), titles[i]);
    // Digit sums 2 + 14 + 11 = 27 (0x1b), 800 - 2 = 798 seconds (0x031e) and three tracks give
    // 0x1b031e03.
    cddb_disc_calc_discid(disc.get());
    ASSERT_EQ(cddb_write(conn.get(), disc.get()), 1) << cddb_error_str(cddb_errno(conn.get()));
    EXPECT_EQ(cddb_disc_get_discid(disc.get()), 0x1b031e03u);

    // A new connection and a disc without titles, so that nothing left over from the submission
    // can satisfy the checks.
    Conn reader = Connect();
    Disc back = Stored("blues", 0x1b031e03);
    ASSERT_EQ(cddb_read(reader.get(), back.get()), 1) << cddb_error_str(cddb_errno(reader.get()));
    EXPECT_STREQ(cddb_disc_get_title(back.get()), "Über Alles Blues");
    EXPECT_STREQ(cddb_track_get_title(cddb_disc_get_track(back.get(), 2)), "Third");
}

// Runs each test once per mode. The names become part of the test names, where gtest takes letters
// and digits but no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Modes, ServerWithLibcddb, ::testing::Values(Mode::Cddbp, Mode::Http),
                         [](const auto &info) { return info.param == Mode::Cddbp ? "Cddbp" : "Http"; });

} // namespace
} // namespace cddb::server
