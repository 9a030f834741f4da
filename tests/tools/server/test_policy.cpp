// Who may do what, through the program as an operator runs it: its options
// reach the rules, denials and spooled submissions are counted, and the
// spool subcommand brings a submission into what is served.
#include "harness.h"
#include "records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cddb::server::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything the server sends a client at source until it closes.
std::string Exchange(int port, const char *source, std::string_view request) {
    const int fd = ConnectLoopback(port, source);
    if (fd < 0) return "no connection from " + std::string(source);
    // The server may have hung up on a denied address already, and without the flag this write
    // would then kill the test with SIGPIPE. With an empty request the client just listens.
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string text;
    const auto until = std::chrono::steady_clock::now() + 5s;
    char buf[4096];
    for (;;) {
        // Worked out anew each round, so the five seconds cover the whole exchange and not each
        // read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string Body(const std::string &reply) {
    const std::size_t at = reply.find("\r\n\r\n");
    // A reply without a header end comes back whole, so that a failed check shows what did arrive.
    return at == std::string::npos ? reply : reply.substr(at + 4);
}

// Made once and kept, so that the submissions and reads that name no record all mean this one.
const MadeRecord &Record() {
    static const MadeRecord r = MakeRecord(5, 200, 7, "Policy Band / Review Me", 1);
    return r;
}

// The length counts bytes, not characters, and the id in the header is the record's own.
std::string Submission(const MadeRecord &r = Record()) {
    return "POST /~cddb/submit.cgi HTTP/1.0\r\nCategory: misc\r\nDiscid: " + DiscIdText(r.discid) +
           "\r\nUser-Email: tester@example.org\r\nSubmit-Mode: submit\r\nCharset: UTF-8\r\nContent-Length: " +
           std::to_string(r.text.size()) + "\r\n\r\n" + r.text;
}

// The first three characters of the read's reply: 210 when served.
std::string Read(int port, const MadeRecord &r = Record()) {
    return CgiGet(port, "cddb+read+misc+" + DiscIdText(r.discid)).body.substr(0, 3);
}

std::string Metric(int port, const std::string &name) {
    const std::string text = Body(Exchange(port, "127.0.0.1", "GET /metrics HTTP/1.0\r\n\r\n"));
    // The line break before and the space after make the name match a complete series and not a
    // part of a longer one. The value then starts name.size() + 2 characters on and ends with the
    // line.
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return "absent";
    const std::size_t value = at + name.size() + 2;
    return text.substr(value, text.find('\n', value) - value);
}

ServerProcess::Extra Args(std::vector<std::string> args) {
    ServerProcess::Extra extra;
    extra.args = std::move(args);
    return extra;
}

// The program's exit code; what it wrote, both streams, in out.
int RunProgram(const std::string &args, std::string *out) {
    const fs::path file = fs::temp_directory_path() / ("cddb-policy-" + std::to_string(::getpid()) + ".out");
    const int status =
        std::system((std::string(CDDB_SERVER_PROGRAM) + " " + args + " >'" + file.string() + "' 2>&1").c_str());
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    *out = s.str();
    fs::remove(file);
    // The status is a wait status and must be unpacked first; -1 stands for an end without an exit
    // code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Policy, DeniedAddressesGetTheProtocolsRefusal) {
    ScratchDb db;
    ServerProcess server(db.Path(), 0, 0, Args({"--deny", "127.0.0.2", "--allow", "127.0.0.0/8", "--deny", "0.0.0.0/0"}));
    ASSERT_GT(server.Port(), 0);
    const std::string http = Exchange(server.Port(), "127.0.0.2", "GET /~cddb/cddb.cgi?cmd=ver HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(http.starts_with("HTTP/1.1 403 ")) << http;
    // Nothing is sent here: the refusal comes on connecting, before any command.
    EXPECT_EQ(Exchange(server.CddbpPort(), "127.0.0.2", ""), "432 Permission denied.\r\n");
    // The rule after the denied host lets the rest of its network in.
    EXPECT_TRUE(Exchange(server.CddbpPort(), "127.0.0.3", "quit\r\n").starts_with("201 "));
    EXPECT_EQ(CgiGet(server.Port(), "ver").status, 200);
    // One refusal on each port. The request for the metrics comes from an allowed address and adds
    // none.
    EXPECT_EQ(Metric(server.Port(), "cddb_refusals_total{cause=\"denied\"}"), "2");
}

TEST(Policy, SubmissionsDeniedByAddressOrTurnedOff) {
    // Outlives both servers. The first stops at the end of the inner block, the second then opens
    // the same folder.
    ScratchDb db;
    {
        ServerProcess server(db.Path(), 0, 0, Args({"--post-deny", "127.0.0.2/32"}));
        ASSERT_GT(server.Port(), 0);
        EXPECT_TRUE(Body(Exchange(server.Port(), "127.0.0.2", Submission())).starts_with("401 Permission denied"));
        // For a read, 401 means that there is no such entry: the refused record was not stored.
        EXPECT_EQ(Read(server.Port()), "401");
        EXPECT_EQ(Metric(server.Port(), "cddb_refusals_total{cause=\"denied\"}"), "1");
        // Reading stays open to the address that may not submit.
        EXPECT_TRUE(Body(Exchange(server.Port(), "127.0.0.2",
                                  "GET /~cddb/cddb.cgi?cmd=ver&hello=a+b+c+d&proto=5 HTTP/1.0\r\n\r\n"))
                        .starts_with("200 "));
        EXPECT_EQ(Body(Exchange(server.Port(), "127.0.0.1", Submission())), "200 OK, submission has been sent.\r\n");
        EXPECT_EQ(Read(server.Port()), "210");
    }
    // A different record, because the first one is in the database by now and could be read even
    // with submissions off.
    const MadeRecord other = MakeRecord(6, 180, 3, "Closed / Shop", 1);
    ServerProcess server(db.Path(), 0, 0, Args({"--submissions", "off"}));
    ASSERT_GT(server.Port(), 0);
    EXPECT_TRUE(Body(Exchange(server.Port(), "127.0.0.1", Submission(other))).starts_with("401 Permission denied"));
    EXPECT_EQ(Read(server.Port(), other), "401");
    EXPECT_NE(CgiGet(server.Port(), "stat").body.find("\r\n    posting: no\r\n"), std::string::npos);
    // Switched off for everyone, a submission counts as refused; the address rule above was
    // counted as a denial instead.
    EXPECT_EQ(Metric(server.Port(), "cddb_submissions_total{outcome=\"refused\"}"), "1");
}

TEST(Policy, SpooledSubmissionsAreServedOnceAccepted) {
    ScratchDb db, spool(ScratchDb::kEmpty);
    std::string out;
    // Inside the database folder, however written, it could be served.
    for (const std::string &inside : {(db.Path() / "review").string(), db.Path().string() + "/./review"}) {
        fs::create_directories(inside);
        // This call waits for the program to end, so it comes back because the bad setting stops
        // the start with code 2.
        EXPECT_EQ(RunProgram("--db '" + db.Path().string() + "/' --submissions spool --spool '" + inside + "'", &out), 2);
        EXPECT_NE(out.find("inside the database folder"), std::string::npos) << out;
    }
    fs::remove_all(db.Path() / "review");

    ServerProcess server(db.Path(), 0, 0, Args({"--submissions", "spool", "--spool", spool.Path().string()}));
    ASSERT_GT(server.Port(), 0);
    EXPECT_NE(CgiGet(server.Port(), "stat").body.find("\r\n    posting: yes\r\n"), std::string::npos);
    EXPECT_EQ(Body(Exchange(server.Port(), "127.0.0.1", Submission())), "200 OK, submission has been sent.\r\n");
    // The client got the same answer as for an accepted record, but the record waits in the spool
    // and is not served.
    EXPECT_EQ(Read(server.Port()), "401");
    EXPECT_EQ(Metric(server.Port(), "cddb_submissions_total{outcome=\"spooled\"}"), "1");
    EXPECT_EQ(Metric(server.Port(), "cddb_submissions_total{outcome=\"accepted\"}"), "0");

    const std::string dirs = "spool --spool '" + spool.Path().string() + "' --db '" + db.Path().string() + "' ";
    ASSERT_EQ(RunProgram(dirs + "list", &out), 0) << out;
    // The id is the first word of the listing's line; the accept below takes it as it stands.
    const std::string id = out.substr(0, out.find(' '));
    EXPECT_TRUE(id.starts_with("misc-" + DiscIdText(Record().discid) + "-")) << out;
    ASSERT_EQ(RunProgram(dirs + "accept " + id, &out), 0) << out;
    // The accept ran in a process of its own, so the running server has to be told to look at the
    // database again.
    server.Signal(SIGHUP);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Read(server.Port()) != "210" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Read(server.Port()), "210");
    ASSERT_EQ(RunProgram(dirs + "list", &out), 0);
    // An accepted submission leaves the spool, so it cannot be accepted a second time.
    EXPECT_EQ(out, "");
}

} // namespace
} // namespace cddb::server::test
