// The command line a ripper lives with, against recording loopback peers:
// who is asking, the configuration file, the proxy from the environment,
// the cache and --offline, the exit status of no match, and mistyped
// commands.
#include "program.h"

#include "local_server.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cddb::cli::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two tracks whose disc id is 06019002: they start at 2 and 202 seconds, with digit sums 2 + 4 =
// 6, and 30150 / 75 = 402 seconds less 2 is 400 = 0x0190.
const std::string kToc = "1 2 30150 150 15150";
// As a server sends it: CRLF line ends and a line with a single dot to close the entry. Track 1
// names its own artist and track 2 does not, which the test of the JSON artists needs.
const std::string kRecord = "# xmcd\r\n#\r\n# Track frame offsets:\r\n#\t150\r\n#\t15150\r\n#\r\n"
                            "# Disc length: 402 seconds\r\n#\r\n# Revision: 3\r\n#\r\nDISCID=06019002\r\n"
                            "DTITLE=Various / Mix\r\nDYEAR=1999\r\nDGENRE=Pop\r\nTTITLE0=Ann / One\r\n"
                            "TTITLE1=Two\r\nEXTD=\r\nEXTT0=\r\nEXTT1=\r\nPLAYORDER=\r\n.\r\n";

// A full answer to a read: the HTTP header, the 210 status line and the record. It is a function
// so that the peers can be given a fresh string.
std::string ReadReply() { return "HTTP/1.0 200 OK\r\n\r\n210 misc 06019002 CD database entry follows\r\n" + kRecord; }

// Folders of their own, kept over several runs.
class Ripper : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path besides the process id, so tests running at once in
        // separate processes or one after another in the same one do not share a configuration or
        // cache.
        dir_ = fs::temp_directory_path() / ("cddb-ripper-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // Only the configuration folder is made. The cache folder is left to the program, so a
        // file found there shows that it creates the path itself.
        fs::create_directories(dir_ / "config" / "cddb");
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Points both XDG folders into the test's own directory, so the settings and cache of whoever
    // runs the tests have no effect. emplace keeps an entry that is already present, so a test may
    // give a folder of its own.
    std::map<std::string, std::string> Env(std::map<std::string, std::string> more = {}) {
        more.emplace("XDG_CONFIG_HOME", (dir_ / "config").string());
        more.emplace("XDG_CACHE_HOME", (dir_ / "cache").string());
        return more;
    }
    // Replaces the whole file on each call, and the temporary stream has closed it before the
    // program starts.
    void WriteConfig(const std::string &text) { std::ofstream(dir_ / "config" / "cddb" / "config.toml") << text; }
    static std::string At(const RecordingPeer &peer) { return "127.0.0.1:" + std::to_string(peer.Port()); }

    fs::path dir_;
};

// The hello fields: --user/--host, else --email, else $EMAIL, else the file.
TEST_F(Ripper, WhoIsAskingComesFromTheFirstThatSaysIt) {
    // The file stays in place for all the cases, so each later one also shows that its source wins
    // over the file.
    WriteConfig("email = \"file@from.config\"\n");
    // The fields are sent as user+host, with "@" turned into "+". The second case takes the
    // address out of "Jo Doe <...>". In the last, --user replaces only the user part, and the host
    // still comes from --email.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char *hello;
    } cases[] = {
        {{}, {}, "hello=file+from.config+"},
        {{}, {{"EMAIL", "Jo Doe <env@from.env>"}}, "hello=env+from.env+"},
        {{"--email", "opt@from.option"}, {{"EMAIL", "env@from.env"}}, "hello=opt+from.option+"},
        {{"--user", "u", "--email", "opt@from.option"}, {}, "hello=u+from.option+"},
    };
    for (const Case &c : cases) {
        // A new peer for each case, so the request examined below belongs to this run and not to
        // an earlier one.
        RecordingPeer peer("HTTP/1.0 200 OK\r\n\r\n200 misc 06019002 A / B\r\n");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--no-cache", "--server", At(peer), "query", kToc});
        Ran r = RunCddb(args, Env(c.env));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(peer.Request(5s).find(c.hello), std::string::npos) << c.hello;
    }
    // An $EMAIL that is no address leaves the default hello; only a
    // submission, which needs an address, refuses it.
    RecordingPeer peer("HTTP/1.0 200 OK\r\n\r\n200 misc 06019002 A / B\r\n");
    Ran r = RunCddb({"--no-cache", "--server", At(peer), "query", kToc}, Env({{"EMAIL", "jdoe"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(peer.Request(5s).find("jdoe"), std::string::npos);
}

TEST_F(Ripper, TheConfigurationFileSetsWhatOptionsLeaveOut) {
    RecordingPeer peer("HTTP/1.0 200 OK\r\n\r\n200 misc 06019002 A / B\r\n");
    WriteConfig("server = \"" + At(peer) + "\"\nproto = 5\ntimeout = 7.5\ncache = false\n");
    Ran r = RunCddb({"query", kToc}, Env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(peer.Request(5s).find("&proto=5"), std::string::npos);

    // The option outranks the file's proto = 5, and the output names the option as the source. The
    // config command reports where each setting came from, with its value as a string even for
    // numbers.
    Ran shown = RunCddb({"--proto", "4", "--json", "config"}, Env({{"EMAIL", "me@example.org"}}));
    ASSERT_EQ(shown.status, 0) << shown.err;
    auto j = nlohmann::json::parse(shown.out)["settings"];
    const std::string file = (dir_ / "config" / "cddb" / "config.toml").string();
    EXPECT_EQ(j["server"]["from"], file + " line 1");
    EXPECT_EQ(j["proto"]["value"], "4");
    EXPECT_EQ(j["proto"]["from"], "--proto");
    EXPECT_EQ(j["timeout"]["value"], "7.5");
    EXPECT_EQ(j["cache"]["from"], file + " line 4");
    EXPECT_EQ(j["email"]["from"], "$EMAIL");
    // A setting that nothing provides is still listed, with a placeholder instead of being left
    // out.
    EXPECT_EQ(j["proxy"]["value"], "(none)");
}

// A file that cannot be used is a usage error naming the file, line and key.
TEST_F(Ripper, ABadFileNamesItsLineAndKey) {
    const std::string file = (dir_ / "config" / "cddb" / "config.toml").string();
    // The line number counts blank lines, as in the case of "colour". The last case is not valid
    // TOML at all, so only the file and line are checked and the parser's wording is left open.
    struct Case {
        const char *text, *says;
    } cases[] = {
        {"server = \"a.b\"\ntimeout = \"soon\"\n", " line 2: timeout: expected a number of seconds"},
        {"proto = 9\n", " line 1: proto: expected a protocol level from 1 to 6"},
        {"\ncolour = true\n", " line 2: colour: unknown key"},
        {"email = \"nobody\"\n", " line 1: email: \"nobody\" is not an address"},
        {"server = \"a.b:99999\"\n", " line 1: server: \"99999\" is not a port number"},
        {"cache = yes\n", " line 1: "},
    };
    for (const Case &c : cases) {
        WriteConfig(c.text);
        // discid works from the TOC alone, yet a bad file stops it as well: the configuration is
        // checked before the command runs, whichever command it is.
        Ran r = RunCddb({"discid", kToc}, Env());
        EXPECT_EQ(r.status, 2) << c.text;
        EXPECT_NE(r.err.find("cddb: " + file + c.says), std::string::npos) << r.err;
    }
    // A file named with --config has to exist. The default one may be absent, as in the tests here
    // that run without calling WriteConfig.
    Ran named = RunCddb({"--config", (dir_ / "missing.toml").string(), "discid", kToc}, Env());
    EXPECT_EQ(named.status, 2);
    EXPECT_NE(named.err.find("missing.toml: No such file"), std::string::npos) << named.err;
}

// As curl does: http_proxy when no option or file names a proxy, not for
// a server no_proxy exempts, and never the option's place.
TEST_F(Ripper, TheProxyFromTheEnvironmentCarriesTheRequest) {
    RecordingPeer proxy("HTTP/1.0 200 OK\r\n\r\n200 misc 06019002 A / B\r\n");
    Ran r = RunCddb({"--no-cache", "--server", "cddb.example.org:8080", "query", kToc},
                    Env({{"http_proxy", "http://" + At(proxy) + "/"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    // The full URL in the request line is the form used towards a proxy. The host name is left to
    // the proxy, so the test needs no name lookup.
    EXPECT_NE(proxy.Request(5s).find("GET http://cddb.example.org:8080/~cddb/cddb.cgi?"), std::string::npos);

    RecordingPeer server("HTTP/1.0 200 OK\r\n\r\n200 misc 06019002 A / B\r\n");
    // The proxy given here is not the recording peer, so a request arriving at the peer shows that
    // no_proxy was honoured. It also has the plain path form, as sent to the server itself.
    Ran exempt = RunCddb({"--no-cache", "--server", At(server), "query", kToc},
                         Env({{"HTTP_PROXY", "127.0.0.1:9"}, {"no_proxy", "localhost,127.0.0.1"}}));
    EXPECT_EQ(exempt.status, 0) << exempt.err;
    EXPECT_NE(server.Request(5s).find("GET /~cddb/cddb.cgi?"), std::string::npos);

    // Neither the command nor --offline needs a connection, and still the unsupported proxy scheme
    // is a usage error. --offline also shows that an option may follow the command's arguments.
    Ran other = RunCddb({"discid", kToc, "--offline"}, Env({{"http_proxy", "socks5://127.0.0.1:9"}}));
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("$http_proxy: only an http:// proxy"), std::string::npos) << other.err;
}

// sites goes to the built-in server on its own port, whatever --server says.
TEST_F(Ripper, SitesAsksTheBuiltInServerOnItsOwnPort) {
    // Acts as the proxy, so the request for the built-in server ends up here and can be inspected
    // without leaving the machine.
    RecordingPeer proxy("HTTP/1.0 200 OK\r\n\r\n210 OK\r\nsite.example.org http 80 /~cddb/cddb.cgi N000.00 W000.00 x\r\n.\r\n");
    Ran r = RunCddb({"--server", "cddb.example.org:8080", "--proxy", At(proxy), "sites"}, Env());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string request = proxy.Request(5s);
    // The configured server's port must not leak into the URL of the built-in one; finding
    // cmd=sites below shows that the request is the one meant.
    EXPECT_EQ(request.find(":8080"), std::string::npos) << request;
    EXPECT_NE(request.find("cmd=sites"), std::string::npos) << request;
}

#ifdef CDDB_TEST_SERVER_BIN
// A record read goes into the cache in the freedb layout; lookup and read
// then need no server, --offline asks none, and --no-cache passes it by.
// JSON records carry the disc's offsets, lengths and length where the TOC
// is known, each track's artist and the year as a number.
TEST_F(Ripper, ARecordReadIsCachedAndAnsweredFromTheCache) {
    const std::string harbour = "1 10 190575 150 18597 33502 56972 71064 91826 108566 131172 145795 165174";
    {
        // The server lives only in this block. Everything after it has to be answered from the
        // files that these two runs left behind.
        LocalServer server;
        const ListenAddress at = server.StartOnCopy(CDDB_TEST_SERVER_BIN, CDDB_TEST_SAMPLE_DB, Clock::now() + 10s);
        Ran r = RunCddb({"--server", "127.0.0.1:" + std::to_string(at.port), "lookup", harbour}, Env());
        ASSERT_EQ(r.status, 0) << r.err;
        // Read by category and id, without a TOC, so the program has no offsets to go with the
        // record. The check on misc/6d080909 below depends on that.
        Ran bare = RunCddb({"--server", "127.0.0.1:" + std::to_string(at.port), "read", "misc", "6d080909"}, Env());
        ASSERT_EQ(bare.status, 0) << bare.err;
    }
    std::ifstream in(dir_ / "cache" / "cddb" / "rock" / "8a09eb0a", std::ios::binary);
    // The empty braces make a default iterator, which is the end of the stream. The file was
    // opened in binary mode so that a stray carriage return would be seen.
    std::string cached((std::istreambuf_iterator<char>(in)), {});
    // The offsets are those of the TOC given to lookup, and the length below is its last frame in
    // seconds: 190575 / 75 = 2541. Lines end in LF here although the protocol uses CRLF.
    EXPECT_EQ(cached.rfind("# xmcd\n#\n# Track frame offsets:\n#\t150\n#\t18597\n", 0), 0u) << cached;
    EXPECT_NE(cached.find("\n# Disc length: 2541 seconds\n"), std::string::npos) << cached;
    EXPECT_NE(cached.find("\nDTITLE=The Lantern Engines / Harbour Lights\n"), std::string::npos) << cached;
    EXPECT_EQ(cached.find('\r'), std::string::npos);
    // A bare read knows no offsets: a file without them is no freedb record.
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "cddb" / "misc" / "6d080909"));

    // A port that refuses connections. Lookup still succeeds with it as the server, which shows
    // that a cached disc causes no request.
    RefusingPort gone;
    const std::string nowhere = "127.0.0.1:" + std::to_string(gone.Port());
    Ran lookup = RunCddb({"--server", nowhere, "lookup", harbour}, Env());
    EXPECT_EQ(lookup.status, 0) << lookup.err;
    EXPECT_EQ(lookup.out.rfind("The Lantern Engines / Harbour Lights\nDisc id:  8a09eb0a (rock)\n", 0), 0u) << lookup.out;
    EXPECT_NE(lookup.out.find("\nMusicBrainz: https://musicbrainz.org/ws/2/discid/"), std::string::npos);

    Ran doc = RunCddb({"--offline", "--json", "lookup", harbour}, Env());
    ASSERT_EQ(doc.status, 0) << doc.err;
    // A copy, not a reference: the parsed document is a temporary and is gone after this
    // statement.
    auto record = nlohmann::json::parse(doc.out)["records"][0];
    EXPECT_EQ(record["year"], 1997);
    EXPECT_EQ(record["length"], 2541);
    EXPECT_EQ(record["tracks"][0]["offset"], 150);
    // A track lasts until the next one starts, in frames: 18597 - 150 = 18447. The last has no
    // successor and runs to the end of the disc, 190575 - 165174 = 25401.
    EXPECT_EQ(record["tracks"][0]["length"], 18597 - 150);
    EXPECT_EQ(record["tracks"][9]["length"], 190575 - 165174);
    EXPECT_EQ(record["tracks"][9]["artist"], "The Lantern Engines");

    Ran offline = RunCddb({"--offline", "--json", "query", harbour}, Env());
    EXPECT_EQ(offline.status, 0) << offline.err;
    EXPECT_EQ(nlohmann::json::parse(offline.out)["matches"][0]["category"], "rock");
    // The record is in the cache, so the failure shows that --no-cache really went to the refusing
    // port.
    Ran bypass = RunCddb({"--no-cache", "--server", nowhere, "read", "rock", "8a09eb0a"}, Env());
    EXPECT_EQ(bypass.status, 1);
    // A disc missing from the cache counts as no match, with the same status 3 as when a server
    // knows none, so scripts need one test for both.
    Ran unknown = RunCddb({"--offline", "lookup", "1 1 20000 150"}, Env());
    EXPECT_EQ(unknown.status, 3) << unknown.err;
    // The cache holds records only. A command that needs a server is a usage error together with
    // --offline, not a failed lookup.
    Ran notForMotd = RunCddb({"--offline", "motd"}, Env());
    EXPECT_EQ(notForMotd.status, 2);
}
#endif

// A compilation's "Artist / Title" tracks name their artists; --refresh
// reads again even when the record is cached.
TEST_F(Ripper, JsonRecordsNameEachTracksArtist) {
    // Each option has to send the request to the peer, even in the second pass, where an earlier
    // read has already taken place.
    for (const char *option : {"--no-cache", "--refresh"}) {
        RecordingPeer peer(ReadReply());
        Ran r = RunCddb({"--json", "-q", option, "--server", At(peer), "read", "misc", "06019002"}, Env());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(peer.Request(5s).find("cmd=cddb+read+misc+06019002"), std::string::npos);
        auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["year"], 1999);
        // The whole object is compared, so offset and length must be absent: a read without a TOC
        // does not give them. "Ann / One" has been split into artist and title.
        EXPECT_EQ(j["tracks"][0], nlohmann::json::parse(R"({"number":1,"title":"One","artist":"Ann","extt":""})"));
        // "Two" has no artist in it, so the artist of the disc takes its place.
        EXPECT_EQ(j["tracks"][1]["artist"], "Various");
    }
}

#ifdef CDDB_TEST_SERVER_BIN
// At a terminal, lookup lists several matches and reads the one picked;
// --first never asks.
TEST_F(Ripper, SeveralMatchesAreAskedForAtATerminal) {
    const char *marrow = "1 9 154425 150 15268 32759 46820 66623 83104 101542 116397 137135";
    // The empty string stands for a run without the option; *first tells the two passes apart
    // below.
    for (const char *first : {"", "--first"}) {
        int terminal = -1;
        // The program asks only at a terminal, which pipes cannot offer. forkpty gives the child a
        // pseudo-terminal as its standard input and output and leaves the other end in terminal.
        const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("CDDB_SERVER_BIN", CDDB_TEST_SERVER_BIN, 1);
            ::setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
            // execv needs a null pointer at the end of the list. If the call fails, the child must
            // leave at once with _exit, or it would go on running the tests as a second process.
            std::vector<const char *> argv = {CDDB_CLI_BIN, "-q", "--local", "--db", CDDB_TEST_SAMPLE_DB, "lookup"};
            if (*first) argv.push_back(first);
            argv.push_back(marrow);
            argv.push_back(nullptr);
            ::execv(argv[0], const_cast<char *const *>(argv.data()));
            ::_exit(127);
        }
        std::string seen;
        bool answered = false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{terminal, POLLIN, 0};
            // The short wait lets the loop look at its deadline again when the program prints
            // nothing.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            // Once the child has closed its side, reading a pseudo-terminal on Linux fails with an
            // error instead of returning 0, so both count as the end.
            if (n <= 0) break; // the program ended
            seen.append(buffer, static_cast<std::size_t>(n));
            // The search covers everything read so far because the prompt may arrive in pieces. It
            // also stays in seen after that, so the flag is what keeps the answer from being sent
            // twice.
            if (!answered && seen.find("Read which? [1-2, Enter for 1, a for all]") != std::string::npos) {
                ASSERT_EQ(::write(terminal, "2\n", 2), 2);
                answered = true;
            }
        }
        // The start value of -1 does not count as a normal exit, so the check below fails if
        // waitpid leaves it unset.
        int status = -1;
        ::waitpid(pid, &status, 0);
        ::close(terminal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
        // Without the option the question must have come, and with --first it must not. The answer
        // "2" picks rock, while --first takes misc, the first in the list.
        EXPECT_EQ(answered, !*first) << seen;
        EXPECT_NE(seen.find(*first ? "Disc id:  6d080909 (misc)" : "Disc id:  6d080909 (rock)"), std::string::npos) << seen;
        if (!*first) {
            EXPECT_NE(seen.find("  2) rock 6d080909 "), std::string::npos) << seen;
        }
    }
}
#endif

TEST_F(Ripper, DiscidGivesTheMusicBrainzIdAndToc) {
    // The example of MusicBrainz's web service documentation.
    const std::string toc = "1 12 267257 150 22767 41887 58317 72102 91375 104652 115380 132165 143932 159870 174597";
    Ran r = RunCddb({"discid", "--musicbrainz", toc}, Env());
    EXPECT_EQ(r.status, 0) << r.err;
    // The id is a SHA-1 hash in base64, 28 characters, with ".", "_" and "-" in place of "+", "/"
    // and "=", which have meanings of their own in a URL. The second line is the TOC as it was
    // given.
    EXPECT_EQ(r.out, "I5l9cCSFccLKFEKS.7wqSZAorPU-\n" + toc + "\n");
}

TEST_F(Ripper, AMistypedCommandGetsASuggestion) {
    // In the second case "qurey" is the value of --server and must not be taken for the command;
    // the suggestion is for "quer". The last text ends right after the quoted word, so a
    // suggestion for a word that resembles no command would fail the case.
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"lokup", kToc}, "unknown command \"lokup\"; did you mean \"lookup\"?"},
        {{"--server", "qurey", "quer"}, "did you mean \"query\"?"},
        {{"--json", "confg"}, "did you mean \"config\"?"},
        {{"frobnicate"}, "unknown command \"frobnicate\"\n"},
    };
    for (const Case &c : cases) {
        Ran r = RunCddb(c.args, Env());
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace cddb::cli::test
