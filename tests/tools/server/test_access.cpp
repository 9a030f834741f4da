// Who may do what: the rules by address and network, connections and
// submissions refused as each protocol refuses them, and the submission
// policies with the review folder and its subcommand.
#include "access_options.h"
#include "access_rules.h"
#include "config_file.h"
#include "harness.h"
#include "records.h"
#include "spool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace cddb::server {
namespace {

using namespace std::chrono_literals;

// Turns a literal address into the form the rules compare. It returns a value, so it can't use
// ASSERT, which needs a void function. A literal that does not parse is reported by EXPECT, and
// the test goes on with zeroed bytes.
IpBytes Ip(const char *text) {
    const auto ip = ParseIp(text);
    EXPECT_TRUE(ip) << text;
    return ip.value_or(IpBytes{});
}

TEST(AccessRules, NetworksOfBothFamilies) {
    struct Case {
        const char *network;
        const char *address;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"192.0.2.0/24", "192.0.2.200", true},
        {"192.0.2.0/24", "192.0.3.1", false},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true}, // a dual-stack socket's view of an IPv4 client
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8:0:1::/64", "2001:db8:0:1:ab::7", true},
        {"2001:db8:0:1::/64", "2001:db8::1:0:0:7", false},
        {"::1", "::1", true},
        {"::/0", "192.0.2.1", true},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
    };
    for (const Case &c : cases) {
        const auto net = ParseNetwork(c.network);
        // An ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(net) << c.network;
        EXPECT_EQ(Contains(*net, Ip(c.address)), c.inside) << c.network << " " << c.address;
    }
    for (const char *bad : {"", "192.0.2", "192.0.2.256", "192.0.2.01", "192.0.2.0/33", "192.0.2.1/24", "2001:db8::/129",
                            "2001:db8:::1", "1:2:3:4:5:6:7:8:9", "::g", "10.0.0.0/", "10.0.0.0/x", "host.example"}) {
        // Declared inside the loop so that a reason left by one bad text can't satisfy the check
        // for the next.
        std::string why;
        EXPECT_FALSE(ParseNetwork(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(AccessRules, TheFirstMatchDecidesAndNoneAllows) {
    AccessList list;
    EXPECT_TRUE(list.Allows(Ip("192.0.2.1")));
    list.Add(true, *ParseNetwork("192.0.2.128/25"));
    list.Add(false, *ParseNetwork("192.0.2.0/24"));
    list.Add(false, *ParseNetwork("2001:db8::/32"));
    EXPECT_TRUE(list.Allows(Ip("192.0.2.200")));
    EXPECT_FALSE(list.Allows(Ip("192.0.2.100")));
    EXPECT_FALSE(list.Allows(Ip("2001:db8::5")));
    EXPECT_TRUE(list.Allows(Ip("198.51.100.1")));
}

// Across --allow and --deny the command line's order is the rules' order.
TEST(AccessRules, OptionsKeepTheOrderGiven) {
    // Parses one command line with a new app and new options, so nothing carries over between
    // calls. argv holds pointers into args, which therefore has to stay alive and unchanged until
    // parse returns. MakeAccessPolicy returns nullopt when it has no error to report.
    const auto policy = [](std::vector<std::string> args) {
        CLI::App app;
        AccessOptions o;
        AddAccessOptions(app, o);
        std::vector<char *> argv = {const_cast<char *>("cddb-server")};
        for (std::string &a : args) argv.push_back(a.data());
        app.parse(static_cast<int>(argv.size()), argv.data());
        AccessPolicy p;
        EXPECT_EQ(MakeAccessPolicy(app, o, "/srv/cddb", p), std::nullopt);
        return p;
    };
    EXPECT_FALSE(policy({"--deny", "10.0.0.0/8", "--allow", "10.1.2.3"}).connect.Allows(Ip("10.1.2.3")));
    EXPECT_TRUE(policy({"--allow", "10.1.2.3", "--deny", "10.0.0.0/8"}).connect.Allows(Ip("10.1.2.3")));
    // The connect rule stands between the two post rules, which checks that the kinds are sorted
    // into their own lists without losing their order. ::1 may post by the first post rule, yet
    // may not connect, since --post-allow adds nothing to the connect list.
    const AccessPolicy p = policy({"--post-allow", "::1", "--deny", "::/0", "--post-deny", "::/0"});
    EXPECT_TRUE(p.post.Allows(Ip("::1")));
    EXPECT_FALSE(p.post.Allows(Ip("192.0.2.1")));
    EXPECT_FALSE(p.connect.Allows(Ip("::1")));
}

// From the file too: keys in the file's order, which toml++ does not keep
// (its tables are sorted), and a kind on the command line replaces the
// file's rules of that kind.
TEST(AccessRules, TheFilesOrderIsKept) {
    // Like the helper above, but the options also come from a file. The process id in the path
    // keeps test programs running side by side from overwriting each other's file.
    const auto policy = [](const std::string &file, std::vector<std::string> args) {
        const std::string path = "/tmp/cddb-access-" + std::to_string(::getpid()) + ".conf";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // parse reads it.
        std::ofstream(path) << file;
        CLI::App app;
        // Shared because it has two users: the app reads the file through it, and MakeAccessPolicy
        // gets it as well, since the parsed options alone do not carry the order of the file's
        // keys.
        auto optionFile = std::make_shared<TomlOptionFile>(app);
        optionFile->SetPath(path);
        app.config_formatter(optionFile);
        // The path is the option's default, so the file is read although args does not name it.
        // The last argument makes the file required: a missing one fails the parse and can't pass
        // for an empty set of rules.
        app.set_config("--config", path, "", true);
        AccessOptions o;
        AddAccessOptions(app, o);
        std::vector<char *> argv = {const_cast<char *>("cddb-server")};
        for (std::string &a : args) argv.push_back(a.data());
        app.parse(static_cast<int>(argv.size()), argv.data());
        AccessPolicy p;
        EXPECT_EQ(MakeAccessPolicy(app, o, "/srv/cddb", p, optionFile.get()), std::nullopt);
        std::remove(path.c_str());
        return p;
    };
    const std::string denyFirst = "deny = [\"10.1.0.0/16\", \"10.2.0.0/16\"]\nallow = \"10.0.0.0/8\"\n"
                                  "post-deny = [\"192.0.2.0/24\"]\npost-allow = [\"0.0.0.0/0\"]\n";
    AccessPolicy p = policy(denyFirst, {});
    EXPECT_FALSE(p.connect.Allows(Ip("10.1.2.3")));
    EXPECT_FALSE(p.connect.Allows(Ip("10.2.2.3")));
    EXPECT_FALSE(p.post.Allows(Ip("192.0.2.9")));
    p = policy("allow = \"10.0.0.0/8\"\ndeny = [\"10.1.0.0/16\"]\n", {});
    EXPECT_TRUE(p.connect.Allows(Ip("10.1.2.3")));
    // --allow replaces the file's deny rules, not its post rules.
    p = policy(denyFirst, {"--allow", "10.2.0.0/16", "--deny", "0.0.0.0/0"});
    EXPECT_TRUE(p.connect.Allows(Ip("10.2.2.3")));
    EXPECT_FALSE(p.connect.Allows(Ip("10.1.2.3")));
    EXPECT_FALSE(p.post.Allows(Ip("192.0.2.9")));
}

// Builds a whole submit request around a record. The Discid header repeats the id inside the
// record, and Content-Length counts the bytes of the UTF-8 text, not its characters.
std::string Submission(const test::MadeRecord &r) {
    return "POST /~cddb/submit.cgi HTTP/1.0\r\nCategory: rock\r\nDiscid: " + DiscIdText(r.discid) +
           "\r\nUser-Email: tester@example.org\r\nSubmit-Mode: submit\r\nCharset: UTF-8\r\nContent-Length: " +
           std::to_string(r.text.size()) + "\r\n\r\n" + r.text;
}

// Writes the query that finds a record, with "+" for the spaces as in a URL. For three tracks of
// 200 seconds the offsets are 150, 15150 and 30150 and the length is (30150 + 15000) / 75 = 602,
// so the text ends in "+3+150+15150+30150+602".
std::string QueryOf(const test::MadeRecord &r) {
    std::string q = "cddb+query+" + DiscIdText(r.discid) + "+" + std::to_string(r.offsets.size());
    for (int32_t o : r.offsets) q += "+" + std::to_string(o);
    return q + "+" + std::to_string(r.lengthSeconds);
}

// Makes limits from two rule lists, kept in the order given; true allows and false denies. The
// networks are dereferenced unchecked, so callers must pass ones that parse. An empty list leaves
// that kind open to everyone.
ServerLimits WithRules(std::vector<std::pair<bool, const char *>> connect, std::vector<std::pair<bool, const char *>> post) {
    ServerLimits l;
    for (auto [allow, net] : connect) l.access.connect.Add(allow, *ParseNetwork(net));
    for (auto [allow, net] : post) l.access.post.Add(allow, *ParseNetwork(net));
    return l;
}

TEST(ServerAccess, DeniedClientsGetTheirProtocolsRefusal) {
    test::ScratchDb db;
    test::LocalServer server(db.Path(), WithRules({{true, "127.0.0.2"}, {false, "127.0.0.0/8"}}, {}));
    const test::HttpReply denied = test::CgiGet(server.Port(), "ver");
    EXPECT_EQ(denied.status, 403) << denied.head;
    EXPECT_EQ(denied.body, "Forbidden: this server does not serve your address.\r\n");
    const int cddbp = test::ConnectLoopback(server.CddbpPort());
    // Nothing has been sent yet: the refusal comes in place of the banner.
    EXPECT_EQ(test::ReadReply(cddbp, 2s), "432 Permission denied.\r\n");
    EXPECT_TRUE(test::ClosedWithin(cddbp, 1s));
    ::close(cddbp);
    // The earlier rule lets this one in.
    const int allowed = test::ConnectLoopback(server.CddbpPort(), "127.0.0.2");
    ASSERT_GE(allowed, 0);
    EXPECT_TRUE(test::ReadReply(allowed, 2s).starts_with("201 "));
    ::close(allowed);
    // One is accepted because the server may not yet have noticed that the last client closed.
    // More would mean that refused connections are still being held.
    EXPECT_TRUE(server.OpenConnections() <= 1);
}

TEST(ServerAccess, PostRulesAndPolicyOffRefuseSubmissionsOnly) {
    test::ScratchDb db;
    const test::MadeRecord r = test::MakeRecord(3, 200, 0, "Denied / Post");
    {
        // The enclosing block ends this server before the next one starts on the same folder.
        test::LocalServer server(db.Path(), WithRules({}, {{false, "127.0.0.1"}}));
        EXPECT_EQ(test::RawExchange(server.Port(), Submission(r)).body,
                  "401 Permission denied: no submissions are taken from your address.\r\n");
        EXPECT_TRUE(test::CgiGet(server.Port(), "cddb+read+rock+8a09eb0a").body.starts_with("210 "));
        // stat reports the server's policy, not the asking address's rights: posting is "yes" even
        // for a client whose own submissions are refused.
        EXPECT_NE(test::CgiGet(server.Port(), "stat").body.find("\r\n    posting: yes\r\n"), std::string::npos);
    }
    ServerLimits off;
    // No rules are set here, so the refusal below can only come from the policy, and its text says
    // so.
    off.access.submissions = SubmissionPolicy::Off;
    test::LocalServer server(db.Path(), off);
    EXPECT_EQ(test::RawExchange(server.Port(), Submission(r)).body,
              "401 Permission denied: this server takes no submissions.\r\n");
    EXPECT_NE(test::CgiGet(server.Port(), "stat").body.find("\r\n    posting: no\r\n"), std::string::npos);
    // Shows that the folder holds records, so that the missing file below means something.
    EXPECT_TRUE(db.Files("rock").size() > 0);
    EXPECT_FALSE(std::filesystem::exists(db.Path() / "rock" / DiscIdText(r.discid)));
}

// Runs the program's spool subcommand through the shell and returns the raw status of std::system,
// where exit code 1 reads as 1 << 8, or 256. Standard output and errors go to one file, handed
// back through out if given. args is not quoted, so it must hold nothing the shell would
// interpret.
int Spool(const std::string &args, std::string *out = nullptr) {
    const std::string file = "/tmp/cddb-spool-test-" + std::to_string(::getpid());
    const int rc = std::system((std::string(CDDB_SERVER_PROGRAM) + " spool " + args + " >" + file + " 2>&1").c_str());
    if (out) {
        std::ifstream in(file);
        *out = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::remove(file.c_str());
    return rc;
}

TEST(ServerAccess, SpooledSubmissionsWaitForTheOperator) {
    test::ScratchDb db, spool(test::ScratchDb::kEmpty);
    ServerLimits l;
    l.access.submissions = SubmissionPolicy::Spool;
    l.access.spool = spool.Path().string();
    const test::MadeRecord kept = test::MakeRecord(3, 200, 0, "Kept / For Review");
    // A different number of tracks gives this record another disc id, by which the two entries are
    // told apart later.
    const test::MadeRecord dropped = test::MakeRecord(4, 210, 0, "Dropped / Spam");
    test::LocalServer server(db.Path(), l);
    EXPECT_EQ(test::RawExchange(server.Port(), Submission(kept)).body, "200 OK, submission has been sent.\r\n");
    EXPECT_EQ(test::RawExchange(server.Port(), Submission(dropped)).body, "200 OK, submission has been sent.\r\n");
    // Checked as a direct submission is, before it is spooled.
    EXPECT_EQ(test::RawExchange(server.Port(), Submission(test::MakeRecord(2, 10, 0, ""))).body,
              "500 Invalid database entry: DTITLE is empty.\r\n");
    // The client was told "200 OK", but the record is neither found by a query nor stored in its
    // category.
    EXPECT_TRUE(test::CgiGet(server.Port(), QueryOf(kept)).body.starts_with("202 "));
    EXPECT_FALSE(std::filesystem::exists(db.Path() / "rock" / DiscIdText(kept.discid)));

    std::string listed;
    const std::string where = "--spool " + spool.Path().string() + " --db " + db.Path().string();
    ASSERT_EQ(Spool(where + " list", &listed), 0);
    const std::vector<std::string> ids = spool.Files("");
    ASSERT_EQ(ids.size(), 2u) << listed;
    // The test does not rely on the order of the entries' names, but looks for the disc id inside
    // them.
    const std::string keptId = ids[0].find(DiscIdText(kept.discid)) != std::string::npos ? ids[0] : ids[1];
    const std::string droppedId = keptId == ids[0] ? ids[1] : ids[0];
    EXPECT_NE(listed.find(keptId + "  "), std::string::npos) << listed;
    EXPECT_NE(listed.find("  tester@example.org  Kept / For Review\n"), std::string::npos) << listed;
    std::string shown;
    ASSERT_EQ(Spool(where + " show " + keptId, &shown), 0);
    EXPECT_NE(shown.find("Category: rock\nDiscid: " + DiscIdText(kept.discid) + "\n"), std::string::npos) << shown;
    // After the headers and a blank line comes the record exactly as it was sent.
    EXPECT_TRUE(shown.ends_with("\n\n" + kept.text)) << shown;

    std::string said;
    EXPECT_EQ(Spool(where + " accept " + keptId, &said), 0) << said;
    EXPECT_NE(said.find(keptId + ": stored as rock/" + DiscIdText(kept.discid)), std::string::npos) << said;
    EXPECT_EQ(Spool(where + " reject " + droppedId, &said), 0) << said;
    // Both accept and reject take the entry out of the spool.
    EXPECT_EQ(spool.Files(""), std::vector<std::string>{});
    // accept ran in another process, so the running server has to look at the folder again before
    // the query can find the new record.
    server.Db().Sync(false);
    EXPECT_EQ(test::CgiGet(server.Port(), QueryOf(kept)).body,
              "200 rock " + DiscIdText(kept.discid) + " Kept / For Review\r\n");
    EXPECT_FALSE(std::filesystem::exists(db.Path() / "rock" / DiscIdText(dropped.discid)));

    // Entries are names, never paths; bad usage is exit 2.
    EXPECT_EQ(Spool(where + " show ../rock/" + DiscIdText(kept.discid)), 1 << 8);
    EXPECT_EQ(Spool(where + " accept"), 2 << 8);
    // accept has to know where to store the record, so leaving out --db is bad usage.
    EXPECT_EQ(Spool("--spool " + spool.Path().string() + " accept " + keptId), 2 << 8);
}

TEST(ServerAccess, TheProgramChecksItsAccessOptions) {
    test::ScratchDb db;
    const std::string server = std::string(CDDB_SERVER_PROGRAM) + " --db " + db.Path().string() + " --port 0 --cddbp-port 0 ";
    // std::system waits for the program, so a bad option has to make it exit by itself.
    // "--submissions spool" is refused here because no --spool folder goes with it.
    for (const char *bad : {"--allow 10.0.0.0/33", "--post-deny nowhere", "--submissions maybe", "--submissions spool"})
        EXPECT_EQ(std::system((server + bad + " >/dev/null 2>&1").c_str()), 2 << 8) << bad;
    // A spool folder is given this time, but it is a category inside the database.
    EXPECT_EQ(std::system((server + "--submissions spool --spool " + (db.Path() / "rock").string() + " >/dev/null 2>&1").c_str()),
              2 << 8);
}

} // namespace
} // namespace cddb::server
