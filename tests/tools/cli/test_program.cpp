// The cddb program run as a user runs it, without a CDDB server: disc ids,
// usage errors, failing servers, the time-out and the --local child.
#include "program.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <csignal>
#include <unistd.h>

namespace cddb::cli::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kToc = "1 2 30150 150 15150";

TEST(CliProgram, DiscidPrintsTheLineAndItsJson) {
    Ran text = RunCddb({"discid", kToc});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "06019002 2 150 15150 402\n");

    Ran json = RunCddb({"discid", "--json", "1", "2", "30150", "150", "15150"});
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
    };
    for (const Case &c : cases) {
        Ran r = RunCddb(c.args);
        EXPECT_EQ(r.status, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliProgram, ASubmissionFileWithoutCategoryIsAUsageError) {
    fs::path file = fs::temp_directory_path() / ("cddb-cli-" + std::to_string(::getpid()) + ".xmcd");
    std::ofstream(file) << "# Track frame offsets:\n#\t150\n# Disc length: 60 seconds\nDTITLE=A / B\n";
    Ran r = RunCddb({"submit", file.string()});
    fs::remove(file);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("give --category"), std::string::npos) << r.err;
}

TEST(CliProgram, ARefusedPortFailsWithTheLogsLastWord) {
    RefusingPort refused;
    Ran r = RunCddb({"--server", "127.0.0.1:" + std::to_string(refused.Port()), "--timeout", "10", "query", kToc});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.killed);
    EXPECT_LT(r.took, 8s);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("CDDB Query\nConnecting..."), std::string::npos) << r.err; // the log, streamed
    // The GET transport reports a refusal as a reply that never came.
    const std::string where = "127.0.0.1:" + std::to_string(refused.Port());
    EXPECT_NE(r.err.find("\ncddb: Connection closed! (Error code: 0x00000002): no usable reply from " + where + " (refused, unreachable, silent or an HTTP error)\n"),
              std::string::npos)
        << r.err;

    Ran quiet = RunCddb({"--server", where, "-q", "--json", "motd"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "cddb: Connection closed! (Error code: 0x00000002): no usable reply from " + where + " (refused, unreachable, silent or an HTTP error)\n");
}

TEST(CliProgram, AServerThatNeverAnswersEndsAtTheTimeOut) {
    SilentPort silent;
    Ran r = RunCddb({"--server", "127.0.0.1:" + std::to_string(silent.Port()), "--timeout", "1", "stat"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.killed);
    EXPECT_GE(r.took, 1s);
    EXPECT_LT(r.took, 5s);
    EXPECT_NE(r.err.find("cddb: no answer within 1 seconds"), std::string::npos) << r.err;
}

// The GET transport takes the proxy's credentials from the proxy text, the
// submission from the authentication settings: both get them.
TEST(CliProgram, ProxyCredentialsGoWithGetsAndSubmissions) {
    const std::map<std::string, std::string> env = {{"CDDB_PROXY_PASSWORD", "secret"}};
    const std::string credentials = "\r\nProxy-Authorization: Basic dTpzZWNyZXQ=\r\n"; // u:secret
    {
        RecordingPeer proxy("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
                            "210 Last modified: 01/01/2024 00:00:00 MOTD follows\r\nHello\r\n.\r\n");
        Ran r = RunCddb({"--server", "cddb.example:8880", "--proxy", "127.0.0.1:" + std::to_string(proxy.Port()),
                         "--proxy-user", "u", "motd"},
                        env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Hello\n");
        std::string request = proxy.Request(5s);
        EXPECT_EQ(request.rfind("GET http://cddb.example:8880/~cddb/cddb.cgi?cmd=motd", 0), 0u) << request;
        EXPECT_NE(request.find(credentials), std::string::npos) << request;
    }
    {
        fs::path file = fs::temp_directory_path() / ("cddb-cli-proxy-" + std::to_string(::getpid()) + ".xmcd");
        std::ofstream(file) << "# Track frame offsets:\n#\t150\n# Disc length: 60 seconds\nDTITLE=A / B\n";
        RecordingPeer proxy("HTTP/1.0 200 OK\r\n\r\n200 OK, submission has been sent.\r\n");
        Ran r = RunCddb({"--server", "cddb.example:8880", "--proxy", "127.0.0.1:" + std::to_string(proxy.Port()),
                         "--proxy-user", "u", "submit", "--category", "misc", file.string()},
                        env);
        fs::remove(file);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "OK, submission has been sent.\n");
        std::string request = proxy.Request(5s);
        EXPECT_EQ(request.rfind("POST http://cddb.example:8880/~cddb/submit.cgi HTTP/1.0\r\n", 0), 0u) << request;
        EXPECT_NE(request.find(credentials), std::string::npos) << request;
        EXPECT_NE(request.find("\r\nCategory: misc\r\n"), std::string::npos) << request;
    }
}

// A stand-in for cddb-server: it names a port that never answers, notes its
// pid, and notes a SIGTERM before it ends.
class CliFakeServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("cddb-cli-fake-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_ / "db");
        script_ = dir_ / "cddb-server";
        std::ofstream(script_) << "#!/bin/sh\n"
                               << "trap 'echo stopped > \"" << (dir_ / "stopped").string() << "\"; exit 0' TERM\n"
                               << "echo $$ > \"" << (dir_ / "pid").string() << "\"\n"
                               << "echo \"listening on http://127.0.0.1:" << silent_.Port() << "/~cddb/cddb.cgi\"\n"
                               << "while :; do sleep 0.05; done\n";
        fs::permissions(script_, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::map<std::string, std::string> Env() const { return {{"CDDB_SERVER_BIN", script_.string()}}; }
    int ServerPid() const {
        int pid = -1;
        std::ifstream(dir_ / "pid") >> pid;
        return pid;
    }
    bool Stopped() const { return fs::exists(dir_ / "stopped"); }

    SilentPort silent_;
    fs::path dir_, script_;
};

TEST_F(CliFakeServer, TheTimeOutStopsTheLocalServer) {
    Ran r = RunCddb({"--local", "--db", (dir_ / "db").string(), "--timeout", "1", "motd"}, Env());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("no answer within 1 seconds"), std::string::npos) << r.err;
    EXPECT_TRUE(Stopped()); // told to stop, and waited for, before the program ended
    EXPECT_FALSE(ProcessAlive(ServerPid()));
}

TEST_F(CliFakeServer, ASignalStopsTheLocalServer) {
    Running running = StartCddb({"--local", "--db", (dir_ / "db").string(), "motd"}, Env());
    std::string err;
    ASSERT_TRUE(WaitForStderr(running, "Connecting...", err, 10s)) << err;
    ::kill(running.pid, SIGTERM);
    Ran r = Finish(running, err, 10s);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_FALSE(r.killed);
    EXPECT_TRUE(Stopped());
    EXPECT_FALSE(ProcessAlive(ServerPid()));
}

TEST_F(CliFakeServer, AServerThatDoesNotStartIsAFailure) {
    std::ofstream(script_) << "#!/bin/sh\necho 'no database here' >&2\nexit 3\n";
    Ran r = RunCddb({"--local", "--db", (dir_ / "db").string(), "motd"}, Env());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the local server did not start: no database here"), std::string::npos) << r.err;
}

} // namespace
} // namespace cddb::cli::test
