// The line protocol on its own port: a whole session through every
// command, the session rules, and hostile input.
#include "cddbp.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace cddb::server {
namespace {

using namespace std::chrono_literals;

// Ten offsets in frames, then the length in seconds. The id agrees with them: its last byte 0a is
// 10 tracks, and its middle bytes 09eb are 2539, the length 2541 less the 150 / 75 = 2 seconds
// before the first track.
constexpr const char *kLantern = "cddb query 8a09eb0a 10 150 18597 33502 56972 71064 91826 108566 131172 145795 165174 2541";

// Leaves out the line end. Without a CRLF find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string &text) { return text.substr(0, text.find("\r\n")); }

// One client connection, closed by the destructor. A copy would close the same descriptor twice,
// so sessions must not be copied. A failed connect leaves a negative descriptor, which Fd lets a
// test check.
class Session {
public:
    explicit Session(int port, const char *source = nullptr) : fd_(test::ConnectLoopback(port, source)) {}
    ~Session() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Fd() const { return fd_; }
    std::string Read(std::chrono::milliseconds timeout = 5s) { return test::ReadReply(fd_, timeout); }
    // MSG_NOSIGNAL turns writing to a connection the server has closed into an error instead of a
    // SIGPIPE, which would end the test program.
    void Send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Sends one line and reads one reply. The banner has to be read first, or each answer would be
    // taken for the one before it.
    std::string Ask(const std::string &line) {
        Send(line + "\r\n");
        return Read();
    }

private:
    int fd_;
};

// The line limit shows up in the text of a refusal below, so the two must change together. The
// idle limit is short to keep the timeout test quick, and it holds for the other tests' sessions
// too.
ServerLimits QuickLimits() {
    ServerLimits l;
    l.maxLineBytes = 1024;
    l.cddbpIdleTimeout = 400ms;
    return l;
}

class ServerCddbp : public ::testing::Test {
protected:
    // Must stay above server_, which is built from its path and, as the later member, is destroyed
    // first while the folder is still there.
    test::ScratchDb scratch_;
    test::LocalServer server_{scratch_.Path(), QuickLimits()};
};

TEST_F(ServerCddbp, ASessionThroughEveryCommand) {
    Session s(server_.CddbpPort());
    ASSERT_GE(s.Fd(), 0);
    const std::string banner = s.Read();
    EXPECT_TRUE(banner.starts_with("201 ")) << banner;
    EXPECT_NE(banner.find(" CDDBP server cddb-server v"), std::string::npos) << banner;
    EXPECT_NE(banner.find(" ready at "), std::string::npos) << banner;

    struct Step {
        std::string line;
        std::string firstLine;
    };
    // The order matters, because the session keeps its state. The first two steps need a session
    // without a handshake, "proto" expects the starting level 1, the second "proto 6" fails
    // because the first succeeded, and the two-category query gets its list at level 4, where
    // lower levels send a single match. Expected texts are prefixes, so versions and dates may
    // vary.
    const std::vector<Step> steps = {
        {kLantern, "409 No handshake."},
        {"cddb lscat", "409 No handshake."},
        {"help", "210 OK, help information follows (until terminating `.')"},
        {"cddb hello tester example.org test-client 1.0", "200 Hello and welcome tester@example.org running test-client 1.0."},
        {"cddb hello other example.org test-client 1.0", "402 Already shook hands."},
        {"proto", "200 CDDB protocol level: current 1, supported 6"},
        {kLantern, "200 rock 8a09eb0a The Lantern Engines / Harbour Lights"},
        {"cddb read rock 8a09eb0a", "210 rock 8a09eb0a CD database entry follows (until terminating `.')"},
        {"cddb read rock 12345678", "401 rock 12345678 No such CD entry in database."},
        {"cddb lscat", "210 OK, category list follows (until terminating `.')"},
        {"discid 10 150 18597 33502 56972 71064 91826 108566 131172 145795 165174 2541", "200 Disc ID is 8a09eb0a"},
        {"motd", "210 Last modified: "},
        {"help cddb query", "210 OK, help information follows (until terminating `.')"},
        {"stat", "210 OK, status information follows (until terminating `.')"},
        {"ver", "200 cddb-server v"},
        {"whom", "401 No user information available."},
        {"sites", "210 OK, site information follows (until terminating `.')"},
        {"proto 0", "501 Illegal CDDB protocol level."},
        {"proto 6", "201 OK, CDDB protocol level now: 6"},
        {"proto 6", "502 Protocol level already 6."},
        {"PROTO 4", "201 OK, CDDB protocol level now: 4"},
        {"cddb query 6d080909 9 150 15268 32759 46820 66623 83104 101542 116397 137135 2059",
         "210 Found exact matches, list follows (until terminating `.')"},
        {"cddb frobnicate", "500 Unrecognized command."},
        {"frobnicate", "500 Unrecognized command."},
        {"cddb query zz 1 150 100", "500 Command syntax error."},
    };
    for (const Step &step : steps) {
        const std::string reply = s.Ask(step.line);
        EXPECT_TRUE(FirstLine(reply).starts_with(step.firstLine)) << step.line << ": " << reply;
        // A second digit of 1, as in 210, means that lines follow up to a lone dot. 200 or 501 is
        // a reply of one line.
        if (reply.size() > 1 && reply[1] == '1') {
            EXPECT_TRUE(reply.ends_with("\r\n.\r\n")) << step.line;
        }
    }
    EXPECT_NE(s.Ask("stat").find("\r\n    interface: cddbp\r\n"), std::string::npos);
    const std::string quit = s.Ask("quit");
    EXPECT_TRUE(quit.starts_with("230 ") && quit.ends_with(" Closing connection.  Goodbye.\r\n")) << quit;
    EXPECT_TRUE(test::ClosedWithin(s.Fd(), 2s));
}

TEST_F(ServerCddbp, LevelSetsFieldsAndCharset) {
    Session s(server_.CddbpPort());
    s.Read();
    s.Ask("cddb hello tester example.org test-client 1.0");
    const std::string level1 = s.Ask("cddb read rock 8a09eb0a");
    EXPECT_EQ(level1.find("DYEAR="), std::string::npos);
    // At level 1 the text is Latin-1, one byte for each of these letters: F8 is "ø" and C5 is "Å".
    EXPECT_NE(s.Ask("cddb read jazz 6207ab07").find("DTITLE=S\xF8ren \xC5g\xE5rd Trio"), std::string::npos);
    // The new level applies to the reads that follow in this same session.
    s.Ask("proto 6");
    const std::string level6 = s.Ask("cddb read jazz 6207ab07");
    EXPECT_NE(level6.find("DTITLE=Søren Ågård Trio"), std::string::npos);
    EXPECT_NE(level6.find("\r\nDYEAR="), std::string::npos);
}

TEST_F(ServerCddbp, HostileInputGetsAClearOutcome) {
    {
        Session s(server_.CddbpPort());
        s.Read();
        // Lines end with LF alone too; several may come in one packet and are answered in order.
        s.Send("ver\nwhom\r\nproto\n");
        EXPECT_TRUE(s.Read().starts_with("200 cddb-server v"));
        std::string rest = s.Read();
        // The last two replies may arrive together or apart. If the third is not there yet, one
        // more read fetches it.
        if (rest.find("\r\n200 ") == std::string::npos) rest += s.Read();
        EXPECT_EQ(rest, "401 No user information available.\r\n200 CDDB protocol level: current 1, supported 6\r\n");
        // A line over the limit is refused and the session goes on.
        EXPECT_EQ(s.Ask(std::string(5000, 'x')), "500 Command line too long: 1024 bytes at most.\r\n");
        EXPECT_TRUE(s.Ask("ver").starts_with("200 "));
        s.Ask("cddb hello tester example.org test-client 1.0");
        // The length covers the 15 characters of "cddb read rock " and three bytes that are no
        // disc id.
        const std::string binary = s.Ask(std::string("cddb read rock \x01\xff\x7f", 18));
        EXPECT_TRUE(binary.starts_with("500 Command syntax error.")) << binary;
        // Control bytes are not echoed: each of the two comes back as "?".
        EXPECT_EQ(s.Ask("help \x01\x02"), "401 No help information available for ??.\r\n");
    }
    // The first has five words where four are expected. The second has four, but one holds a
    // control byte. A failed handshake ends the connection, so each needs a new session.
    for (const char *hello : {"cddb hello a b c d e", "cddb hello a\x01 b c d"}) {
        Session s(server_.CddbpPort());
        s.Read();
        EXPECT_EQ(s.Ask(hello), "431 Handshake not successful, closing connection.\r\n") << hello;
        EXPECT_TRUE(test::ClosedWithin(s.Fd(), 2s)) << hello;
    }
}

TEST_F(ServerCddbp, IdleAndTricklingSessionsAreClosed) {
    Session idle(server_.CddbpPort());
    Session trickle(server_.CddbpPort());
    idle.Read();
    trickle.Read();
    const auto start = std::chrono::steady_clock::now();
    // Bytes that never make a whole line do not keep a session.
    std::string got;
    // Twenty reads of up to 50 ms give about a second, well over the idle limit of 400 ms. The
    // loop stops at the first reply.
    for (int i = 0; i < 20 && got.empty(); ++i) {
        trickle.Send("v");
        got = test::ReadReply(trickle.Fd(), 50ms);
    }
    EXPECT_EQ(got, "530 Server error, server timeout.\r\n");
    EXPECT_EQ(idle.Read(2s), "530 Server error, server timeout.\r\n");
    EXPECT_TRUE(test::ClosedWithin(idle.Fd(), 2s));
    // Both sessions time out side by side, not one after the other.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// With a limit of 8, eight characters are a line and nine are too long, the line end not counted;
// "ab" waits for its end. A long line is reported before its end arrives, and no more than 9 bytes
// of it are held. Its remainder "zzz" is then dropped without a second report, and "ok" is read as
// usual.
TEST(CddbpLines, ReaderKeepsWhatItHoldsBounded) {
    CddbpLineReader reader(8);
    std::string line;
    reader.Feed("12345678\r\n123456789\nab");
    EXPECT_EQ(reader.Take(line), CddbpLineReader::Next::Line);
    EXPECT_EQ(line, "12345678");
    EXPECT_EQ(reader.Take(line), CddbpLineReader::Next::TooLong);
    EXPECT_EQ(reader.Take(line), CddbpLineReader::Next::None);
    reader.Feed(std::string(100, 'z'));
    EXPECT_EQ(reader.Take(line), CddbpLineReader::Next::TooLong);
    EXPECT_LE(reader.Pending(), 9u);
    reader.Feed("zzz\nok\n");
    EXPECT_EQ(reader.Take(line), CddbpLineReader::Next::Line);
    EXPECT_EQ(line, "ok");
}

} // namespace
} // namespace cddb::server
