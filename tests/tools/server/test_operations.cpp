// What an operator reads: the access log's lines and what they leave out,
// the counters' text, the event log's form and the configuration file.
#include "access_log.h"
#include "config_file.h"
#include "event_log.h"
#include "metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace cddb::server {
namespace {

// A case holds the request and the quoted part of the line it should give; the loop fills in the
// other fields with fixed values. The rows show what is dropped: everything from the hello
// parameter on in a query string, and the user and host of a hello command, which become dashes
// while client name and version stay.
TEST(AccessLog, LinesInCommonLogFormatWithoutIdentities) {
    struct Case {
        bool cddbp;
        std::string method, request;
        // Major and minor version as one number: 11 is printed as HTTP/1.1 and 10 as HTTP/1.0. The
        // line protocol rows pass 0 and get CDDBP instead.
        int version;
        std::string expected;
    } cases[] = {
        {false, "GET", "/~cddb/cddb.cgi?cmd=cddb+read+rock+8a09eb0a&hello=me+my.host+app+1&proto=6", 11,
         "GET /~cddb/cddb.cgi?cmd=cddb+read+rock+8a09eb0a HTTP/1.1"},
        {false, "POST", "/~cddb/submit.cgi", 10, "POST /~cddb/submit.cgi HTTP/1.0"},
        {true, "", "cddb  hello john.smith secret-host xcd 1.0", 0, "CDDBP cddb hello - - xcd 1.0 CDDBP"},
        {true, "", "cddb query 8a09eb0a 2 150 300 10", 0, "CDDBP cddb query 8a09eb0a 2 150 300 10 CDDBP"},
        // A client's quotes and line ends cannot forge a line.
        {true, "", "motd\"\x1b[2J", 0, "CDDBP motd\\x22\\x1b[2J CDDBP"},
    };
    for (const Case &c : cases) {
        AccessEntry e;
        e.when = std::chrono::system_clock::from_time_t(1798251063); // 2026-12-26 02:11:03 UTC
        e.address = {127, 0, 0, 1};
        e.family = AccessEntry::Family::V4;
        e.cddbp = c.cddbp;
        e.method = c.method;
        e.request = c.request;
        e.version = c.version;
        // A line protocol session has no HTTP status, so that field is printed as a dash. The
        // protocol's own reply code goes last on the line in both cases.
        e.status = c.cddbp ? 0 : 200;
        e.code = 210;
        e.bytes = 912;
        // Printed in seconds with six decimals: 184 microseconds give 0.000184.
        e.duration = std::chrono::microseconds(184);
        const std::string expected = "127.0.0.1 - - [26/Dec/2026:02:11:03 +0000] \"" + c.expected + "\" " +
                                     (c.cddbp ? "-" : "200") + " 912 0.000184 210\n";
        EXPECT_EQ(FormatAccessLine(e), expected);
    }
    EXPECT_EQ(LeadingReplyCode("210 rock 8a09eb0a\r\n"), 210);
    // Four digits are not a code: 0 comes back, not the first three. Zero also stands for a reply
    // that starts with no digits at all.
    EXPECT_EQ(LeadingReplyCode("2100"), 0);
    EXPECT_EQ(LeadingReplyCode("<html>"), 0);
}

// Follows the log through both ways of rotating it, by closing and by Reopen, then through a disk
// that takes nothing and a path that cannot be opened.
TEST(AccessLog, WritesReopensAndCountsWhatItDrops) {
    // The process id keeps test programs that run side by side out of each other's folders.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("cddb-access-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "access.log";
    {
        AccessLog log;
        ASSERT_TRUE(log.Open(path.string()));
        AccessEntry e;
        e.request = "CDDBP motd CDDBP";
        log.Write(e);
        // Closed before the rename, so that the first line is finished and goes with the old file.
        log.Close();
        std::filesystem::rename(path, dir / "access.log.1");
        ASSERT_TRUE(log.Open(path.string()));
        log.Write(e);
        // The file is still in place here, so reopening must append: a truncated file would leave
        // one line below instead of two.
        log.Reopen();
        log.Write(e);
        log.Close();
        EXPECT_EQ(log.Dropped(), 0u);
    }
    auto lines = [](const std::filesystem::path &p) {
        std::ifstream in(p);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) ++n;
        return n;
    };
    EXPECT_EQ(lines(dir / "access.log.1"), 1);
    EXPECT_EQ(lines(path), 2);
    AccessLog full;
    // /dev/full is a Linux device that opens normally and fails each write as if the disk were
    // full. That makes the loss certain without filling a real disk.
    ASSERT_TRUE(full.Open("/dev/full", 4));
    for (int i = 0; i < 100; ++i) full.Write(AccessEntry{});
    // The count is read after closing, since queued entries may not have been tried before that.
    full.Close();
    EXPECT_EQ(full.Dropped(), 100u); // queued ones fail on the disk, the rest never fit
    AccessLog missing;
    EXPECT_FALSE(missing.Open((dir / "no" / "such" / "file").string()));
    EXPECT_NE(missing.ErrorText().find("cannot open the access log"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(Metrics, PrometheusTextCountsByLabelAndBoundsTheLabels) {
    Metrics m;
    // Four requests feed the lines expected below. The first two differ in case and spacing but
    // share one label, hence the 2. The invented verb and the code 777 both end up under "other",
    // so that clients cannot add series without end.
    m.CountRequest(MetricProtocol::Http, "cddb query", 200, std::chrono::microseconds(300));
    m.CountRequest(MetricProtocol::Http, "CDDB  Query", 200, std::chrono::milliseconds(20));
    m.CountRequest(MetricProtocol::Cddbp, "x-made-up-verb-by-a-client", 500, std::chrono::microseconds(50));
    m.CountRequest(MetricProtocol::Cddbp, "cddb read", 777, std::chrono::seconds(9));
    m.CountRefusal(RefusalCause::PerAddress);
    m.CountSubmission(SubmissionOutcome::Accepted);
    m.ConnectionOpened();
    const std::string text = m.Render({42, 1.5, 3});
    // Buckets are cumulative: 300 and 50 microseconds fall within 0.0005, the 20 milliseconds join
    // them at 0.025, and the 9 seconds appear in +Inf, giving 2, 3 and 4.
    for (const char *line : {
             "cddb_requests_total{protocol=\"http\",command=\"cddb query\",code=\"200\"} 2\n",
             "cddb_requests_total{protocol=\"cddbp\",command=\"other\",code=\"500\"} 1\n",
             "cddb_requests_total{protocol=\"cddbp\",command=\"cddb read\",code=\"other\"} 1\n",
             "cddb_request_duration_seconds_bucket{le=\"0.0005\"} 2\n",
             "cddb_request_duration_seconds_bucket{le=\"0.025\"} 3\n",
             "cddb_request_duration_seconds_bucket{le=\"+Inf\"} 4\n",
             "cddb_request_duration_seconds_count 4\n",
             "cddb_connections_open 1\n",
             "cddb_refusals_total{cause=\"per_address\"} 1\n",
             "cddb_submissions_total{outcome=\"accepted\"} 1\n",
             "cddb_records 42\n",
             "cddb_index_age_seconds 1.5\n",
             "cddb_access_log_dropped_total 3\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // A verb is two words after "cddb" and one word otherwise, without arguments or leading
    // spaces.
    EXPECT_EQ(CommandVerb("cddb query 8a09eb0a 2 150"), "cddb query");
    EXPECT_EQ(CommandVerb("  motd"), "motd");
    EXPECT_EQ(CommandVerb("cddb"), "cddb");
}

TEST(EventLog, LevelsAndRateLimit) {
    EXPECT_EQ(FormatEventLine(LogLevel::Warning, "refused 10.0.0.1\nforged", false),
              "cddb-server: warning: refused 10.0.0.1 forged\n");
    // With the last argument true the line starts with the syslog priority in angle brackets, 6
    // for info, and leaves out program and level name.
    EXPECT_EQ(FormatEventLine(LogLevel::Info, "started", true), "<6>started\n");
    std::vector<std::string> seen;
    // The sink refers to the local vector, so it has to be taken off again before the test
    // returns.
    SetEventSink([&](LogLevel, std::string_view line) { seen.emplace_back(line); });
    RateLimitedLog limited(std::chrono::seconds(10));
    // The times are passed in, so ten seconds of quiet are tested without waiting for them.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Each key has its own window. "a" is logged at 0 s and held back at 1 s and 2 s, while "b"
    // gets through at 2 s. At 11 s the window of "a" is over, and its line reports the two held
    // back.
    EXPECT_TRUE(limited.Log(LogLevel::Notice, "a", "refused a", t0));
    EXPECT_FALSE(limited.Log(LogLevel::Notice, "a", "refused a", t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(limited.Log(LogLevel::Notice, "a", "refused a", t0 + std::chrono::seconds(2)));
    EXPECT_TRUE(limited.Log(LogLevel::Notice, "b", "refused b", t0 + std::chrono::seconds(2)));
    EXPECT_TRUE(limited.Log(LogLevel::Notice, "a", "refused a", t0 + std::chrono::seconds(11)));
    SetEventSink({});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], "cddb-server: notice: refused a (2 more like it left out)\n");
}

// A program's options, then its file: the file's keys apply where the
// command line is silent, and a fault names the file, line and key.
struct ConfigRun {
    // The values start as the defaults, so a test can tell an option that was set from one left
    // alone.
    std::string error;
    int port = 8080;
    std::string bind = "127.0.0.1";
    std::vector<std::string> allow;
    bool flag = false;
};

ConfigRun ParseWith(const std::string &toml, std::vector<std::string> args) {
    const auto path = std::filesystem::temp_directory_path() / ("cddb-conf-" + std::to_string(::getpid()) + ".toml");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is parsed.
    std::ofstream(path) << toml;
    ConfigRun run;
    CLI::App app;
    auto file = std::make_shared<TomlOptionFile>(app);
    file->SetPath(path.string());
    app.config_formatter(file);
    // The path is the option's default, so the file is read without being named in the arguments;
    // the final false makes it optional.
    app.set_config("--config", path.string(), "", false);
    app.add_option("--port", run.port)->check(CLI::Range(0, 65535));
    app.add_option("--bind", run.bind);
    app.add_option("--allow", run.allow);
    app.add_flag("--flag", run.flag);
    std::vector<std::string> argv{"prog"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> raw;
    // These pointers lead into the strings of argv, which must not grow or move until the parse is
    // over.
    for (std::string &a : argv) raw.push_back(a.data());
    try {
        app.parse(static_cast<int>(raw.size()), raw.data());
    } catch (const CLI::ParseError &e) {
        // Blame looks for the fault in the file. An empty answer means it found none there, and
        // the parser's own message is used.
        run.error = file->Blame(e.what(), args);
        if (run.error.empty()) run.error = e.what();
    }
    std::filesystem::remove(path);
    run.error = run.error.empty() ? "" : run.error.substr(run.error.find(".toml:") + 6);
    return run;
}

TEST(ConfigFile, KeysAreLongOptionsAndTheCommandLineWins) {
    ConfigRun r = ParseWith("# a mirror\nport = 8000\nbind = \"0.0.0.0\"\nallow = [\"10.0.0.0/8\", \"::1/128\"]\nflag = true\n",
                            {"--port", "9000"});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.port, 9000);
    EXPECT_EQ(r.bind, "0.0.0.0");
    EXPECT_EQ(r.allow, (std::vector<std::string>{"10.0.0.0/8", "::1/128"}));
    EXPECT_TRUE(r.flag);

    // The rows cover an unknown key, a value the option's own check refuses, broken TOML and a
    // section, which is reported like an unknown key.
    struct Bad {
        const char *toml;
        const char *error; // after "FILE:"
    } bad[] = {
        {"port = 80\nthreds = 4\n", "2: threds: no such option"},
        {"bind = \"x\"\nport = 70000\n", "2: port: --port: Value 70000 not in range 0 to 65535"},
        {"port = = 1\n", "1: "},
        {"[section]\nport = 1\n", "1: section: no such option"},
    };
    // Compared by its start, so the broken TOML row fixes the line number and leaves the parser's
    // wording open.
    for (const Bad &b : bad) EXPECT_TRUE(ParseWith(b.toml, {}).error.starts_with(b.error)) << ParseWith(b.toml, {}).error;
}

} // namespace
} // namespace cddb::server
