// The cddb program run as a user runs it, without a CDDB server: disc ids,
// usage errors, failing servers, the time-out and the --local child.
#include "program.h"

#include "base/log_text.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <csignal>
#include <unistd.h>

namespace cddb::cli::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace lt = cddb::logtext;

// Starts the cddb program as a child for each case and judges it from outside, by exit status,
// standard output, standard error and run time. Status 0 is success, 1 a failed request and 2 a
// usage error. Where a server or proxy is needed, a loopback peer is created first so that its
// port can go into the arguments, and what the program sent is read from the peer after the run.
// The --local tests put a shell script in the server's place and check that it is stopped.
const std::string kToc = "1 2 30150 150 15150";

TEST(CliProgram, DiscidPrintsTheLineAndItsJson) {
    Ran text = RunCddb({"discid", kToc});
    EXPECT_EQ(text.status, 0);
    // The id follows from the offsets at 75 frames a second. The tracks start at 2 s and 202 s,
    // whose digits sum to 2 + 4 = 6, giving 06; the playing time is 402 - 2 = 400 s, or 0190 in
    // hexadecimal; two tracks give 02.
    EXPECT_EQ(text.out, "06019002 2 150 15150 402\n");

    // The same TOC as separate arguments instead of one quoted text has to give the same disc.
    Ran json = RunCddb({"discid", "--json", "1", "2", "30150", "150", "15150"});
    // ASSERT, because parsing the output of a failed run would throw and hide the actual status.
    ASSERT_EQ(json.status, 0);
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["discid"], "06019002");
    EXPECT_EQ(doc["tracks"], 2);
    EXPECT_EQ(doc["offsets"], nlohmann::json({150, 15150}));
    EXPECT_EQ(doc["seconds"], 402);
}

TEST(CliProgram, UsageErrorsExitWithTwoAndSayWhy) {
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"discid", "1 2 30150 150"}, "need 2 offsets, got 1"},
        {{"query", "1 2 x 150 15150"}, "not a frame number"},
        {{"lookup", "--local"}, "give the TOC"},
        {{"query", kToc, "--device", "/dev/null"}, "not both"},
        {{"read", "rock", "xyz"}, "8 hexadecimal digits"},
        {{"--proxy-user", "me", "motd"}, "--proxy-user needs --proxy"},
        {{"--server", "host:99999", "motd"}, "not a port number"},
        {{"--local", "--server", "127.0.0.1", "motd"}, "--local uses its own server"},
        {{"frobnicate"}, "cddb: "},
        {{}, "cddb: "},
        {{"submit", "/nonexistent/disc.xmcd"}, "No such file"},
        {{"--timeout", "nan", "motd"}, "\"nan\" is not a number of seconds"},
        {{"--timeout", "inf", "motd"}, "\"inf\" is not a number of seconds"},
        {{"--timeout", "0", "motd"}, "\"0\" is not a number of seconds"},
        {{"submit", "SUBMIT_FILE"}, "give --category"},
        {{"submit", "--category", "misc", "SUBMIT_FILE"}, "give your e-mail address with --email ADDRESS or in $EMAIL"},
        {{"submit", "--email", "me", "--category", "misc", "SUBMIT_FILE"}, "\"me\" is not an address"},
        {{"submit", "--email", "me@", "--category", "misc", "SUBMIT_FILE"}, "\"me@\" is not an address"},
        {{"submit", "--email", "a b@c.d", "--category", "misc", "SUBMIT_FILE"}, "is not an address"},
    };
    // The pid in the name keeps test processes that run at the same time from sharing a file.
    fs::path file = fs::temp_directory_path() / ("cddb-cli-usage-" + std::to_string(::getpid()) + ".xmcd");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program opens it.
    std::ofstream(file) << "# Track frame offsets:\n#\t150\n# Disc length: 60 seconds\nDTITLE=A / B\n";
    // The loop variable is not const: SUBMIT_FILE in the table is a placeholder, replaced here by
    // the real path.
    for (Case &c : cases) {
        for (std::string &a : c.args)
            if (a == "SUBMIT_FILE") a = file.string();
        // No address comes from the environment of whoever runs the tests.
        Ran r = RunCddb(c.args, {{"EMAIL", ""}});
        EXPECT_EQ(r.status, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Without --json a usage error leaves standard output empty, so a script reading it gets
        // no stray text.
        EXPECT_EQ(r.out, "");
    }
    fs::remove(file);
}

TEST(CliProgram, VersionNamesTheProgramAndTheLibrary) {
    Ran r = RunCddb({"--version"});
    EXPECT_EQ(r.status, 0);
    // The library's is the release of the file the loader took.
    std::smatch m;
    // The first group is the version the library reports, the second the suffix of the file name
    // it was loaded from.
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("cddb " CDDB_TEST_VERSION "\nlibrary: libcddb-client "
                                                      "([0-9]+\\.[0-9]+\\.[0-9]+) \\(/.*/libcddb-client\\.so\\.([0-9.]+)\\)\n")))
        << r.out;
    // A difference would mean that the loader took another release than the one reported.
    EXPECT_EQ(m[1], m[2]);
}

TEST(CliProgram, ARefusedPortFailsSayingSo) {
    RefusingPort refused;
    Ran r = RunCddb({"--server", "127.0.0.1:" + std::to_string(refused.Port()), "--timeout", "10", "query", kToc});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.killed);
    // Less than the 10 s given as --timeout, so it was the refusal that ended the run and not the
    // time-out.
    EXPECT_LT(r.took, 8s);
    EXPECT_EQ(r.out, "");
    // Joining the two texts before the search also checks that they come in this order with
    // nothing between them.
    EXPECT_NE(r.err.find(Lf(lt::kTitleQuery) + Lf(lt::kConnecting)), std::string::npos) << r.err; // the log, streamed
    // The library's notice says how the request ended.
    const std::string message = "127.0.0.1:" + std::to_string(refused.Port()) + " refused the connection";
    // The newline in front makes sure that the message starts a line of its own.
    EXPECT_NE(r.err.find("\ncddb: " + message + "\n"), std::string::npos) << r.err;

    // With --json the failure is a document on standard output as well.
    Ran quiet = RunCddb({"--server", "127.0.0.1:" + std::to_string(refused.Port()), "-q", "--json", "motd"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(nlohmann::json::parse(quiet.out), nlohmann::json({{"error", message}, {"status", 1}}));
    // An exact match, unlike the search above: with -q no log line may appear around the message.
    EXPECT_EQ(quiet.err, "cddb: " + message + "\n");
}

// In the second case the faulty --timeout stands before --json, yet the error still has to come
// out as a document.
TEST(CliProgram, UsageErrorsAreJsonDocumentsWithJson) {
    struct Case {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"--json", "read", "rock", "xyz"}, "read: the disc id is 8 hexadecimal digits, got \"xyz\""},
        {{"--timeout", "nan", "--json", "motd"}, "--timeout: \"nan\" is not a number of seconds from 0.1 to 86400"},
    };
    for (const Case &c : cases) {
        Ran r = RunCddb(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json({{"error", c.error}, {"status", 2}}));
    }
}

// Server text holding terminal controls: a record's artist and track title,
// a motd, and a CDDB error text, on standard output and standard error.
TEST(CliProgram, ServerTextReachesTheTerminalEscaped) {
    // There is no Content-Length, so the reply ends when the peer shuts down its sending side.
    const std::string http = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    struct Case {
        std::vector<std::string> args;
        std::string reply;
        const char *out, *err;
    } cases[] = {
        {{"read", "rock", "06019002"},
         http + "210 rock 06019002 CD database entry follows (until terminating `.')\r\n# xmcd\r\n"
                "DISCID=06019002\r\nDTITLE=\x1b[2JEvil / Title\r\nTTITLE0=\x1b]0;pwned\x07One\r\n.\r\n",
         "\\x1b[2JEvil / Title\nDisc id:  06019002 (rock)\n  1. \\x1b]0;pwned\\x07One\n", ""},
        {{"motd"}, http + "210 Last modified: 01/01/2024 00:00:00 MOTD follows\r\nHi \x1b]8;;http://x\x07there\x9b" "1m\r\n.\r\n",
         "Hi \\x1b]8;;http://x\\x07there\\x9b1m\n", ""},
        {{"query", kToc}, http + "500 \x1b[31mCommand syntax error\x07\r\n", "",
         "\ncddb: \\x1b[31mCommand syntax error\\x07\n"},
    };
    for (const Case &c : cases) {
        // A peer serves one connection and then its thread ends, so each case needs a new one.
        RecordingPeer peer(c.reply);
        std::vector<std::string> args = {"--server", "127.0.0.1:" + std::to_string(peer.Port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran r = RunCddb(args);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // CR is in the list because the replies use CR LF line ends, which must not reach the
        // output as they are.
        for (char control : {'\x1b', '\x07', '\r'}) {
            EXPECT_EQ(r.out.find(control), std::string::npos) << c.args[0];
            EXPECT_EQ(r.err.find(control), std::string::npos) << c.args[0] << ": " << r.err;
        }
        // As UTF-8 the control character U+009B is the two bytes C2 9B, which the loop over single
        // characters does not look for.
        EXPECT_EQ(r.err.find("\xC2\x9B"), std::string::npos) << r.err;
    }
}

// UTF-8 at protocol level 6, ISO-8859-1 below, whatever the file is written in.
TEST(CliProgram, ASubmissionIsSentInTheCharacterSetOfItsLevel) {
    fs::path file = fs::temp_directory_path() / ("cddb-cli-charset-" + std::to_string(::getpid()) + ".xmcd");
    // The file holds the é as the two UTF-8 bytes C3 A9. Levels 6 and the default must send them
    // unchanged, while level 5 must send the single byte E9.
    std::ofstream(file) << "# Track frame offsets:\n#\t150\n# Disc length: 60 seconds\nDTITLE=Caf\xC3\xA9 / B\n";
    struct Case {
        std::vector<std::string> level;
        const char *charset, *dtitle;
    } cases[] = {
        {{}, "\r\nCharset: UTF-8\r\n", "\nDTITLE=Caf\xC3\xA9 / B\n"},
        {{"--proto", "6"}, "\r\nCharset: UTF-8\r\n", "\nDTITLE=Caf\xC3\xA9 / B\n"},
        {{"--proto", "5"}, "\r\nCharset: ISO-8859-1\r\n", "\nDTITLE=Caf\xE9 / B\n"},
    };
    for (const Case &c : cases) {
        RecordingPeer peer("HTTP/1.0 200 OK\r\n\r\n200 OK, submission has been sent.\r\n");
        std::vector<std::string> args = c.level;
        args.insert(args.end(), {"--server", "127.0.0.1:" + std::to_string(peer.Port()), "submit", "--email",
                                 "me@example.org", "--category", "misc", file.string()});
        Ran r = RunCddb(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The peer stores the request only after the connection has ended, which may be slightly
        // later than the program's exit, hence the wait.
        std::string request = peer.Request(5s);
        // The line ends around the expected text tie the match to a whole header line.
        EXPECT_NE(request.find(c.charset), std::string::npos) << request;
        EXPECT_NE(request.find(c.dtitle), std::string::npos) << request;
    }
    fs::remove(file);
}

// A submission answered with an HTTP status or a proxy's 407 says so.
TEST(CliProgram, HttpRefusalsOfASubmissionAreNamed) {
    fs::path file = fs::temp_directory_path() / ("cddb-cli-http-" + std::to_string(::getpid()) + ".xmcd");
    std::ofstream(file) << "# Track frame offsets:\n#\t150\n# Disc length: 60 seconds\nDTITLE=A / B\n";
    struct Case {
        bool viaProxy;
        const char *reply, *says;
    } cases[] = {
        {false, "HTTP/1.0 404 Not Found\r\n\r\n", " answered HTTP status 404 Not Found\n"},
        {true, "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
         "cddb: the proxy asks for credentials (HTTP 407): give --proxy-user"},
    };
    for (const Case &c : cases) {
        RecordingPeer peer(c.reply);
        const std::string at = "127.0.0.1:" + std::to_string(peer.Port());
        // The same peer plays either part: its address goes in as the proxy for the 407 and as the
        // server for the 404.
        Ran r = RunCddb({c.viaProxy ? "--proxy" : "--server", at, "submit", "--email", "me@example.org", "--category",
                         "misc", file.string()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    fs::remove(file);
}

TEST(CliProgram, AServerThatNeverAnswersEndsAtTheTimeOut) {
    // The connection itself succeeds here, so what runs out is the wait for an answer, not the
    // connect.
    SilentPort silent;
    Ran r = RunCddb({"--server", "127.0.0.1:" + std::to_string(silent.Port()), "--timeout", "1", "stat"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.killed);
    // The lower limit shows that the program really waited; the upper one leaves room for a slow
    // machine but stays far below the 20 s at which RunCddb would kill it.
    EXPECT_GE(r.took, 1s);
    EXPECT_LT(r.took, 5s);
    EXPECT_NE(r.err.find("cddb: no answer within 1 seconds"), std::string::npos) << r.err;
}

// The GET transport takes the proxy's credentials from the proxy text, the
// submission from the authentication settings: both get them.
TEST(CliProgram, ProxyCredentialsGoWithGetsAndSubmissions) {
    // The user name comes from --proxy-user and the password from the environment; the expected
    // header needs both.
    const std::map<std::string, std::string> env = {{"CDDB_PROXY_PASSWORD", "secret"}};
    const std::string credentials = "\r\nProxy-Authorization: Basic dTpzZWNyZXQ=\r\n"; // u:secret
    {
        // The peer stands in for the proxy, so the name cddb.example need not resolve: the program
        // connects to the peer's address only.
        RecordingPeer proxy("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
                            "210 Last modified: 01/01/2024 00:00:00 MOTD follows\r\nHello\r\n.\r\n");
        Ran r = RunCddb({"--server", "cddb.example:8880", "--proxy", "127.0.0.1:" + std::to_string(proxy.Port()),
                         "--proxy-user", "u", "motd"},
                        env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Hello\n");
        std::string request = proxy.Request(5s);
        // rfind with position 0 matches at the very start or not at all. A request to a proxy
        // carries the full URL, as the proxy learns the destination from it.
        EXPECT_EQ(request.rfind("GET http://cddb.example:8880/~cddb/cddb.cgi?cmd=motd", 0), 0u) << request;
        EXPECT_NE(request.find(credentials), std::string::npos) << request;
    }
    {
        fs::path file = fs::temp_directory_path() / ("cddb-cli-proxy-" + std::to_string(::getpid()) + ".xmcd");
        std::ofstream(file) << "# Track frame offsets:\n#\t150\n# Disc length: 60 seconds\nDTITLE=A / B\n";
        RecordingPeer proxy("HTTP/1.0 200 OK\r\n\r\n200 OK, submission has been sent.\r\n");
        Ran r = RunCddb({"--server", "cddb.example:8880", "--proxy", "127.0.0.1:" + std::to_string(proxy.Port()),
                         "--proxy-user", "u", "submit", "--category", "misc", file.string()},
                        {{"CDDB_PROXY_PASSWORD", "secret"}, {"EMAIL", "me@example.org"}});
        // The program has ended and the file is no longer needed, so it is removed before the
        // checks.
        fs::remove(file);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "OK, submission has been sent.\n");
        std::string request = proxy.Request(5s);
        EXPECT_EQ(request.rfind("POST http://cddb.example:8880/~cddb/submit.cgi HTTP/1.0\r\n", 0), 0u) << request;
        EXPECT_NE(request.find(credentials), std::string::npos) << request;
        EXPECT_NE(request.find("\r\nCategory: misc\r\n"), std::string::npos) << request;
        // No --email was given, so this address can only have come from $EMAIL.
        EXPECT_NE(request.find("\r\nUser-Email: me@example.org\r\n"), std::string::npos) << request;
    }
}

// A stand-in for cddb-server: it names a port that never answers, notes its
// pid, and notes a SIGTERM before it ends.
class CliFakeServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Pid and test name together give each test its own folder, so a stopped or pid file left
        // by one cannot satisfy another.
        dir_ = fs::temp_directory_path() / ("cddb-cli-fake-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_ / "db");
        script_ = dir_ / "cddb-server";
        // The trap is set before the pid and the listening line are written, so a SIGTERM sent
        // once either is visible gets caught. The shell runs a trap only after its current command
        // has ended; the short sleep keeps that delay to about 0.05 s.
        std::ofstream(script_) << "#!/bin/sh\n"
                               << "trap 'echo stopped > \"" << (dir_ / "stopped").string() << "\"; exit 0' TERM\n"
                               << "echo $$ > \"" << (dir_ / "pid").string() << "\"\n"
                               << "echo \"listening on http://127.0.0.1:" << silent_.Port() << "/~cddb/cddb.cgi\"\n"
                               << "while :; do sleep 0.05; done\n";
        // Owner rights include execution, without which the program could not start the script.
        fs::permissions(script_, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::map<std::string, std::string> Env() const { return {{"CDDB_SERVER_BIN", script_.string()}}; }
    // Without a pid file the value stays -1, which ProcessAlive reports as not alive.
    int ServerPid() const {
        int pid = -1;
        std::ifstream(dir_ / "pid") >> pid;
        return pid;
    }
    // The file is written by the TERM trap alone, so it tells a SIGTERM from a SIGKILL, which
    // leaves no trace.
    bool Stopped() const { return fs::exists(dir_ / "stopped"); }

    SilentPort silent_;
    fs::path dir_, script_;
};

TEST_F(CliFakeServer, TheTimeOutStopsTheLocalServer) {
    // The script announces the silent port, so the program gets a connection and then waits until
    // its time-out of 1 s.
    Ran r = RunCddb({"--local", "--db", (dir_ / "db").string(), "--timeout", "1", "motd"}, Env());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("no answer within 1 seconds"), std::string::npos) << r.err;
    EXPECT_TRUE(Stopped()); // told to stop, and waited for, before the program ended
    EXPECT_FALSE(ProcessAlive(ServerPid()));
}

TEST_F(CliFakeServer, ASignalStopsTheLocalServer) {
    // StartCddb and not RunCddb, because the test has to act while the program is still running.
    Running running = StartCddb({"--local", "--db", (dir_ / "db").string(), "motd"}, Env());
    std::string err;
    // The connecting text shows that the program has got past starting the local server, so the
    // signal arrives while there is a child to stop.
    ASSERT_TRUE(WaitForStderr(running, std::string(lt::kConnecting), err, 10s)) << err;
    ::kill(running.pid, SIGTERM);
    // Passing err on keeps the text already read in r.err. The 10 s count from the program's
    // start, not from the signal.
    Ran r = Finish(running, err, 10s);
    // The expected value is 128 + 15 = 143, the form in which Finish reports an end by signal.
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_FALSE(r.killed);
    EXPECT_TRUE(Stopped());
    EXPECT_FALSE(ProcessAlive(ServerPid()));
}

TEST_F(CliFakeServer, AServerThatDoesNotStartIsAFailure) {
    // Opening the script again truncates it but keeps the execute permission from SetUp. This
    // version exits before it prints a listening line.
    std::ofstream(script_) << "#!/bin/sh\necho 'no database here' >&2\nexit 3\n";
    Ran r = RunCddb({"--local", "--db", (dir_ / "db").string(), "motd"}, Env());
    EXPECT_EQ(r.status, 1);
    // The message has to quote what the script wrote to standard error; its exit status 3 is not
    // passed on, the program's own is 1.
    EXPECT_NE(r.err.find("the local server did not start: no database here"), std::string::npos) << r.err;
}

} // namespace
} // namespace cddb::cli::test
