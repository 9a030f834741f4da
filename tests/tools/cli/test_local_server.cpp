// The local server's first line, in the forms the server has written it.
#include "local_server.h"

#include <gtest/gtest.h>

namespace cddb::cli {
namespace {

// Feeds sample lines to ParseListeningLine and compares the host and port it returns. A table port
// of 0 marks a line that must give no address: one without a port, with port 0, with a port above
// 65535, with another scheme first, or with other text.
TEST(CliLocalServer, TheListeningLineGivesTheHttpAddress) {
    struct Case {
        const char *line, *host;
        int port; // 0: not a listening line
    } cases[] = {
        {"listening on http://127.0.0.1:8880/~cddb/cddb.cgi", "127.0.0.1", 8880},
        {"listening on http://127.0.0.1:40123/~cddb/cddb.cgi cddbp://127.0.0.1:40124", "127.0.0.1", 40123},
        {"listening on http://0.0.0.0:80/~cddb/cddb.cgi cddbp://0.0.0.0:888\r", "0.0.0.0", 80},
        {"listening on http://127.0.0.1/~cddb/cddb.cgi", "", 0},
        {"listening on http://127.0.0.1:0/~cddb/cddb.cgi", "", 0},
        {"listening on http://127.0.0.1:99999/", "", 0},
        {"listening on cddbp://127.0.0.1:888 http://127.0.0.1:80/", "", 0},
        {"error: port in use", "", 0},
    };
    for (const Case &c : cases) {
        std::optional<ListenAddress> a = ParseListeningLine(c.line);
        if (c.port == 0) {
            EXPECT_FALSE(a) << c.line;
            continue;
        }
        // ASSERT ends the test here, since the next two lines would otherwise read from an empty
        // optional.
        ASSERT_TRUE(a) << c.line;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
    }
}

} // namespace
} // namespace cddb::cli
