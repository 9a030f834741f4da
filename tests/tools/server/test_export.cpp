// Mirrors kept current by archives: two servers, changes on the first, an
// export of it (whole, and of the changes since a day) imported into the
// second, then every query and read answered alike by both.
#include "charset.h"
#include "export.h"
#include "harness.h"
#include "import.h"
#include "records.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

namespace cddb::server {
namespace {

namespace fs = std::filesystem;

// Replaces the first occurrence only, and throws if there is none, so a test cannot go on with a
// text it failed to change.
std::string With(std::string text, const std::string &from, const std::string &to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Every record file of the folder, as category and name.
std::vector<std::pair<std::string, std::string>> RecordFiles(const fs::path &db) {
    std::vector<std::pair<std::string, std::string>> files;
    for (std::string_view c : kCategories) {
        std::error_code ec;
        // The error code keeps a missing category folder from throwing: it simply adds no files.
        // Names with a leading dot are temporary files, not records.
        for (fs::directory_iterator it(db / c, ec), end; !ec && it != end; it.increment(ec))
            if (!it->path().filename().string().starts_with(".")) files.emplace_back(c, it->path().filename().string());
    }
    // Directory order is not defined, so sorting makes the list the same from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

// Sets access and modification time of each record to the same moment, so that an export by date
// leaves them out until they are written again.
void DateEverything(const fs::path &db, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    for (const auto &[c, name] : RecordFiles(db)) ::utimensat(AT_FDCWD, (db / c / name).c_str(), times, 0);
}

// The day in UTC, in the form the --since option takes.
std::string Day(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char s[16];
    std::strftime(s, sizeof s, "%Y-%m-%d", &tm);
    return s;
}

// The members of an archive: path, and the link target when it is one.
std::vector<std::pair<std::string, std::string>> Members(const fs::path &file) {
    std::vector<std::pair<std::string, std::string>> out;
    // The reader detects compression and format by itself, so one function serves every kind of
    // archive written here. A file that cannot be opened gives an empty list, which then fails the
    // comparison with the expected members. Names are copied at once because the entry is reused
    // for the next header.
    archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    if (archive_read_open_filename(a, file.c_str(), 65536) == ARCHIVE_OK) {
        archive_entry *e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK)
            out.emplace_back(archive_entry_pathname(e), archive_entry_hardlink(e) ? archive_entry_hardlink(e) : "");
    }
    archive_read_free(a);
    return out;
}

// Gives the raw wait status, not the exit code: success is 0, and an exit with code 2 comes back
// as 2 << 8.
int RunProgram(const std::string &args) {
    const std::string cmd = std::string(CDDB_SERVER_PROGRAM) + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

std::string Post(int port, const std::string &category, uint32_t discid, const std::string &record, const char *charset) {
    // The length is counted in bytes of the record as already encoded, so the caller must convert
    // the text to the named charset before calling.
    const std::string request = "POST /~cddb/submit.cgi HTTP/1.0\r\nCategory: " + category + "\r\nDiscid: " +
                                DiscIdText(discid) + "\r\nUser-Email: tester@example.org\r\nSubmit-Mode: submit\r\n" +
                                "Charset: " + charset + "\r\nContent-Length: " + std::to_string(record.size()) +
                                "\r\n\r\n" + record;
    return test::RawExchange(port, request).body;
}

// Every record of the first answered alike by both servers, read and
// queried at the levels that change a reply, and the counts alike.
void ExpectAlike(int first, int second, const fs::path &db) {
    const auto files = RecordFiles(db);
    // Guards against an empty comparison: with no files the loops below would pass without asking
    // anything.
    ASSERT_GE(files.size(), 20u);
    for (const auto &[c, name] : files) {
        for (int level : {1, 5, 6}) {
            const std::string read = "cddb+read+" + c + "+" + name;
            const std::string a = test::CgiGet(first, read, level).body;
            EXPECT_TRUE(a.starts_with("210 ")) << c << "/" << name << ": " << a;
            EXPECT_EQ(a, test::CgiGet(second, read, level).body) << c << "/" << name << " at level " << level;
        }
        std::ifstream in(db / c / name, std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being read as a
        // function declaration.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const XmcdComments k = ParseXmcdComments(text);
        // The query is rebuilt from the record's own comments, as a client holding that disc would
        // send it: id, track count, offsets, length in seconds.
        std::string query = "cddb+query+" + name + "+" + std::to_string(k.offsets.size());
        for (int32_t o : k.offsets) query += "+" + std::to_string(o);
        query += "+" + std::to_string(k.discLength.value_or(0));
        for (int level : {1, 4, 6})
            EXPECT_EQ(test::CgiGet(first, query, level).body, test::CgiGet(second, query, level).body)
                << c << "/" << name << " queried at level " << level;
    }
    const auto entries = [](int port) {
        const std::string stat = test::CgiGet(port, "stat", 6).body;
        // Only the part from the entry counts on is compared; what the servers report before it is
        // not expected to agree.
        return stat.substr(stat.find("Database entries:"));
    };
    EXPECT_EQ(entries(first), entries(second));
}

TEST(ServerExport, AMirrorImportingTheArchiveServesTheSameAnswers) {
    test::ScratchDb first, second, whole(test::ScratchDb::kEmpty), work(test::ScratchDb::kEmpty);
    // Both mirrors in step a year ago.
    const std::time_t yearAgo = std::time(nullptr) - 365 * 86400;
    DateEverything(first.Path(), yearAgo);
    DateEverything(second.Path(), yearAgo);

    const test::MadeRecord fresh = test::MakeRecord(4, 200, 0, "Posted / Later Café");
    const test::MadeRecord twice = test::MakeRecord(6, 220, 0, "Twice / Filed");
    // Flips one bit of the id's length part, giving a second id for the same disc. It may be the
    // smaller or the larger of the two, hence the min and max in the expected members.
    const uint32_t other = twice.discid ^ 0x00000100;
    {
        // The server lives only within this block, so it has stopped before the folder is
        // exported.
        test::LocalServer a(first.Path());
        EXPECT_EQ(Post(a.Port(), "newage", fresh.discid, Utf8ToLatin1(fresh.text), "ISO-8859-1"),
                  "200 OK, submission has been sent.\r\n");
        const std::string stored = first.FileText("rock", "8a09eb0a");
        // The stored record is at revision 2, so the changed one is sent as revision 3.
        EXPECT_EQ(Post(a.Port(), "rock", 0x8a09eb0a, With(With(stored, "# Revision: 2", "# Revision: 3"), "Homeward", "Home"),
                       "UTF-8"),
                  "200 OK, submission has been sent.\r\n");
        // As a dump files a record of two DISCIDs: the same bytes under each.
        const std::string both = With(twice.text, "DISCID=" + DiscIdText(twice.discid),
                                      "DISCID=" + DiscIdText(twice.discid) + "," + DiscIdText(other));
        test::WriteText(first.Path() / "misc" / DiscIdText(twice.discid), both);
        test::WriteText(first.Path() / "misc" / DiscIdText(other), both);
    }

    const fs::path update = work.Path() / "freedb-update.tar.bz2";
    // Starts from yesterday instead of today, so a run that crosses midnight still includes the
    // changes.
    ASSERT_EQ(RunProgram("export --db " + first.Path().string() + " --since " + Day(std::time(nullptr) - 86400) + " " +
                  update.string()),
              0);
    // Members come sorted by path. Of the two identical files the one with the smaller id is
    // stored in full, and the other becomes a hard link to it.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"misc/" + DiscIdText(std::min(twice.discid, other)), ""},
        {"misc/" + DiscIdText(std::max(twice.discid, other)), "misc/" + DiscIdText(std::min(twice.discid, other))},
        {"newage/" + DiscIdText(fresh.discid), ""},
        {"rock/8a09eb0a", ""},
    };
    EXPECT_EQ(Members(update), members);
    ASSERT_EQ(RunProgram("import --db " + second.Path().string() + " " + update.string()), 0);

    const fs::path all = work.Path() / "freedb-complete.tar.xz";
    // The second way to a mirror: the whole database, without --since, into an empty folder.
    ASSERT_EQ(RunProgram("export --db " + first.Path().string() + " " + all.string()), 0);
    ASSERT_EQ(RunProgram("import --db " + whole.Path().string() + " " + all.string()), 0);

    // The servers start only after both imports have finished, so each opens a folder that no
    // longer changes.
    test::LocalServer a(first.Path()), b(second.Path()), c(whole.Path());
    ExpectAlike(a.Port(), b.Port(), first.Path());
    ExpectAlike(a.Port(), c.Port(), first.Path());
}

TEST(ServerExport, TheArchiveFollowsTheNameAndLeavesOutWhatTheRuleRefuses) {
    test::ScratchDb db, work(test::ScratchDb::kEmpty);
    test::WriteText(db.Path() / "rock" / "0badc0de", "# xcmd\nnot a record\n");
    for (const char *name : {"dump.tar", "dump.tar.gz", "dump.tar.xz", "dump.tar.bz2"})
        for (bool program : {true, false}) {
            // Each file name is tried with the program option set and cleared, on writing and on
            // reading alike, and the results must not differ.
            ExportOptions options;
            options.compressorProgram = program;
            std::vector<std::string> refused;
            const fs::path file = work.Path() / name;
            const ExportResult r = ExportArchive(db.Path(), file, options, [&](const std::string &s) { refused.push_back(s); });
            ASSERT_TRUE(r.ok) << name << ": " << r.error;
            // One less than the files in the folder: the broken record is reported and left out,
            // and the export still succeeds.
            EXPECT_EQ(r.records, RecordFiles(db.Path()).size() - 1) << name;
            EXPECT_EQ(refused, std::vector<std::string>{"rock/0badc0de: 500 Invalid database entry: the first line "
                                                        "must be the \"# xmcd\" signature."});
            EXPECT_EQ(Members(file).size(), r.records) << name;
            test::ScratchDb into(test::ScratchDb::kEmpty);
            Database target(into.Path());
            ImportOptions io;
            io.decompressorProgram = program;
            const ImportResult imported = ImportArchive(target, file.string(), {}, io);
            EXPECT_TRUE(imported.ok) << name << ": " << imported.error;
            EXPECT_EQ(imported.counts.imported, r.records) << name;
            // Together with the count above, this accounts for each exported record: all were
            // imported, and none was set aside.
            EXPECT_EQ(imported.counts.invalid + imported.counts.other + imported.counts.duplicates, 0u) << name;
        }
    EXPECT_EQ(ParseDay("2026-02-29"), std::nullopt);
    // Midnight UTC: 19782 days after the start of 1970, times 86400. The same day in 2026 does not
    // exist, and a month written with one digit is refused.
    EXPECT_EQ(ParseDay("2024-02-29"), std::time_t{1709164800});
    EXPECT_EQ(ParseDay("2024-2-29"), std::nullopt);
    EXPECT_EQ(RunProgram("export --db " + db.Path().string() + " --since yesterday " + (work.Path() / "x.tar").string()), 2 << 8);
    // The bad day is refused before the output file is created.
    EXPECT_FALSE(fs::exists(work.Path() / "x.tar"));
}

} // namespace
} // namespace cddb::server
