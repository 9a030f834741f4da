// Import of dump archives made here with libarchive: good, bad, duplicate
// and linked members, Latin-1 and UTF-8, through the function and through
// the program.
#include "charset.h"
#include "harness.h"
#include "import.h"
#include "records.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cstdlib>

namespace cddb::server {
namespace {

namespace fs = std::filesystem;

// Builds bzip2-packed tar archives of disc records with libarchive, imports them, and compares the
// counts, the skip messages and the files left in the database folder. A Member describes an
// archive entry, MakeArchive writes a list of them to disk, and With alters a record's text to
// raise its revision or to break it. The fixture keeps four records and two scratch folders: db_
// is the database, work_ holds archives and program output. Dump files the records in one mixed
// archive, which goes both through ImportArchive and through the built program and must give the
// same counts.
struct Member {
    enum Kind { File, Dir, HardLink, SymLink };
    Member(std::string p, std::string d, Kind k = File, std::string t = "")
        : path(std::move(p)), data(std::move(d)), kind(k), target(std::move(t)) {}
    std::string path;
    std::string data;
    Kind kind;
    std::string target;
};

// Entries go out in list order, which matters for a hard link because it names an entry written
// before it. A failed ASSERT_EQ leaves this function but not the calling test.
void MakeArchive(const fs::path &file, const std::vector<Member> &members) {
    archive *a = archive_write_new();
    archive_write_add_filter_bzip2(a);
    archive_write_set_format_gnutar(a);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    for (const Member &m : members) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_perm(e, 0644);
        switch (m.kind) {
        case Member::File:
            archive_entry_set_filetype(e, AE_IFREG);
            // The tar header carries the size, so it has to be set before the header is written.
            archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
            break;
        case Member::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
        // A hard link is a header naming an earlier member, with size 0 and no data. The importer
        // has to take the record's text from that member.
        case Member::HardLink:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.target.c_str());
            archive_entry_set_size(e, 0);
            break;
        case Member::SymLink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.target.c_str());
            break;
        }
        archive_write_header(a, e);
        if (m.kind == Member::File) archive_write_data(a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    // Closing writes the end of the archive and flushes the compressor; until then the file on
    // disk is incomplete.
    archive_write_close(a);
    archive_write_free(a);
}

// Replaces the first occurrence of from in a copy of the text. If from is absent, find gives npos
// and replace throws std::out_of_range, so a test cannot go on with an unaltered record by
// mistake.
std::string With(std::string text, const std::string &from, const std::string &to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

class ServerImport : public ::testing::Test {
protected:
    test::ScratchDb db_{test::ScratchDb::kEmpty};
    test::ScratchDb work_{test::ScratchDb::kEmpty};
    // Ω has no Latin-1 code, so this record can be dumped in UTF-8 but not in Latin-1.
    const test::MadeRecord utf8_ = test::MakeRecord(4, 200, 0, "Björk / Ωmega");
    // In Latin-1 each é is the single byte 0xE9. Followed by a space, as here, that is not valid
    // UTF-8, so the two sets can be told apart.
    const test::MadeRecord latin1_ = test::MakeRecord(5, 210, 0, "Café / Olé");
    const test::MadeRecord twice_ = test::MakeRecord(6, 220, 0, "Twice / Filed");
    const test::MadeRecord bad_ = test::MakeRecord(7, 230, 0, "Bad / Record");

    fs::path Dump() {
        // Flipping bit 8 gives a second ID that differs from the first and keeps its lowest byte.
        const uint32_t other = twice_.discid ^ 0x00000100;
        // The DISCID line now lists both IDs, separated by a comma, so the same text is valid
        // under either file name.
        const std::string twoIds = With(twice_.text, "DISCID=" + DiscIdText(twice_.discid),
                                        "DISCID=" + DiscIdText(twice_.discid) + "," + DiscIdText(other));
        const fs::path file = work_.Path() / "freedb-complete-20260101.tar.bz2";
        // Eleven entries. Four are stored: rock, jazz, and misc under both IDs. Two are invalid:
        // folk without its TTITLE3 line, and folk under an ID its DISCID line lacks. Three are
        // other: the symbolic link, README, and pop, which is no category. The second rock entry
        // is the duplicate, and the directory entry is in no count. The "./" before jazz must not
        // keep that member from being recognised.
        MakeArchive(file, {
                              {"rock/", "", Member::Dir},
                              {"rock/" + DiscIdText(utf8_.discid), utf8_.text},
                              {"./jazz/" + DiscIdText(latin1_.discid), Utf8ToLatin1(latin1_.text)},
                              {"misc/" + DiscIdText(twice_.discid), twoIds},
                              {"misc/" + DiscIdText(other), "", Member::HardLink, "misc/" + DiscIdText(twice_.discid)},
                              {"folk/" + DiscIdText(bad_.discid), With(bad_.text, "TTITLE3=Track 4\n", "")},
                              {"folk/0badc0de", bad_.text},
                              {"blues/" + DiscIdText(utf8_.discid), "", Member::SymLink, "/etc/passwd"},
                              {"README", "about this dump\n"},
                              {"pop/" + DiscIdText(utf8_.discid), utf8_.text},
                              {"rock/" + DiscIdText(utf8_.discid), utf8_.text},
                          });
        return file;
    }
};

TEST_F(ServerImport, StoresGoodMembersAndSaysWhyOthersWereSkipped) {
    Database db(db_.Path());
    std::vector<std::string> skipped;
    ImportHooks hooks;
    hooks.skipped = [&](const std::string &s) { skipped.push_back(s); };
    const ImportResult r = ImportArchive(db, Dump(), hooks);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.counts.imported, 4u);
    EXPECT_EQ(r.counts.duplicates, 1u);
    EXPECT_EQ(r.counts.invalid, 2u);
    EXPECT_EQ(r.counts.other, 3u);
    const std::vector<std::string> expected = {
        "folk/" + DiscIdText(bad_.discid) + ": 500 Invalid database entry: there is no TTITLE3 line for track 4.",
        "folk/0badc0de: 501 Disc ID 0badc0de is not the record's DISCID (" + DiscIdText(bad_.discid) + ").",
        "blues/" + DiscIdText(utf8_.discid) + ": not a regular file",
        "README: not a category/discid member",
        "pop/" + DiscIdText(utf8_.discid) + ": not a category/discid member",
        "rock/" + DiscIdText(utf8_.discid) + ": duplicate: revision 0 is not above the stored revision 0",
    };
    // Workers store in parallel: the order of the lines is not the archive's.
    std::sort(skipped.begin(), skipped.end());
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(skipped, sorted);

    // Stored in UTF-8 whichever set the dump used, and found at once.
    EXPECT_EQ(db_.FileText("rock", DiscIdText(utf8_.discid)), utf8_.text);
    EXPECT_EQ(db_.FileText("jazz", DiscIdText(latin1_.discid)), latin1_.text);
    // The record came in as Latin-1, so a match by ID and shape with its title in UTF-8 shows that
    // the index took the converted text too.
    const QueryMatches m = db.Query(latin1_.discid, DiscShape{latin1_.offsets, latin1_.lengthSeconds});
    ASSERT_EQ(m.matches.size(), 1u);
    EXPECT_EQ(m.matches[0].dtitle, "Café / Olé");
    // The record filed under its second DISCID as well.
    EXPECT_TRUE(db.Read("misc", twice_.discid ^ 0x00000100));
    // The symbolic link was the one blues member, and refusing it must not leave an empty category
    // folder behind.
    EXPECT_FALSE(fs::exists(db_.Path() / "blues"));
    for (const char *c : {"rock", "jazz", "misc"})
        for (const std::string &name : db_.Files(c)) EXPECT_FALSE(name.starts_with(".")) << name;

    // An update with a higher revision replaces; the same dump again adds nothing.
    const fs::path update = work_.Path() / "freedb-update-20260201.tar.bz2";
    MakeArchive(update, {{"rock/" + DiscIdText(utf8_.discid), With(utf8_.text, "# Revision: 0", "# Revision: 1")}});
    // Revision 1 is above the stored 0, so the file is replaced and counted as imported.
    EXPECT_EQ(ImportArchive(db, update).counts.imported, 1u);
    EXPECT_NE(db_.FileText("rock", DiscIdText(utf8_.discid)).find("# Revision: 1"), std::string::npos);
    const ImportResult again = ImportArchive(db, Dump());
    EXPECT_EQ(again.counts.imported, 0u);
    // The four members stored the first time and the repeated rock entry make five. Both rock
    // entries now carry revision 0 against a stored 1.
    EXPECT_EQ(again.counts.duplicates, 5u);
}

TEST_F(ServerImport, C1ControlsAreRefusedInEitherSet) {
    // A Latin-1 byte 0x9B is a terminal's CSI, as is U+009B in UTF-8; U+00A0 is text.
    const std::string member = "rock/" + DiscIdText(utf8_.discid);
    // After Ω, a lone 0x9B makes the text invalid as UTF-8, while C2 9B is U+009B. C2 80 is
    // U+0080, the lowest C1 control; the range ends at U+009F, just below the U+00A0 accepted
    // afterwards.
    for (const std::string &c1 : {std::string("\x9b"), std::string("\xc2\x9b"), std::string("\xc2\x80")})
        EXPECT_NE(CheckDumpMember(member, With(utf8_.text, "Ωmega", "Ω" + c1 + "mega")).reason.find("control character"),
                  std::string::npos);
    EXPECT_TRUE(CheckDumpMember(member, With(utf8_.text, "Ωmega", "Ω\xc2\xa0mega")).record);
}

// The import renames into place without looking first where its view holds
// no record; a file stored meanwhile by a server on the same folder is
// still compared, and a newer one kept.
TEST_F(ServerImport, AFileTheViewDidNotHoldIsNotReplacedByAnOlderRevision) {
    // The database is opened while the folder is still empty, and the file is written behind its
    // back afterwards. In the other order the view would hold the record and the case would not be
    // tested.
    Database db(db_.Path());
    const std::string newer = With(utf8_.text, "# Revision: 0", "# Revision: 5");
    test::WriteText(db_.Path() / "rock" / DiscIdText(utf8_.discid), newer);
    const fs::path dump = work_.Path() / "one.tar.bz2";
    MakeArchive(dump, {{"rock/" + DiscIdText(utf8_.discid), With(utf8_.text, "# Revision: 0", "# Revision: 1")},
                       {"jazz/" + DiscIdText(latin1_.discid), latin1_.text}});
    const ImportResult r = ImportArchive(db, dump);
    // The jazz record is the one imported. The rock member's revision 1 is below the 5 on disk, so
    // it counts as a duplicate.
    EXPECT_EQ(r.counts.imported, 1u);
    EXPECT_EQ(r.counts.duplicates, 1u);
    EXPECT_EQ(db_.FileText("rock", DiscIdText(utf8_.discid)), newer);
    EXPECT_EQ(db_.FileText("jazz", DiscIdText(latin1_.discid)), latin1_.text);
    for (const char *c : {"rock", "jazz"})
        for (const std::string &name : db_.Files(c)) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(ServerImport, ABrokenArchiveIsAClearError) {
    Database db(db_.Path());
    const fs::path junk = work_.Path() / "freedb-complete-junk.tar.bz2";
    // The text starts as a bzip2 stream does, but what follows is no compressed data.
    test::WriteText(junk, "BZh91AY&SY this is no archive");
    const ImportResult r = ImportArchive(db, junk);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("cannot"), std::string::npos) << r.error;
    // An absent file must also come back as a result that is not ok.
    EXPECT_EQ(ImportArchive(db, (work_.Path() / "absent.tar.bz2").string()).ok, false);
}

TEST_F(ServerImport, TheProgramImportsAndReports) {
    const fs::path dump = Dump();
    const fs::path out = work_.Path() / "out.txt", err = work_.Path() / "err.txt";
    const std::string cmd = std::string(CDDB_SERVER_PROGRAM) + " import --db " + db_.Path().string() + " " +
                            dump.string() + " >" + out.string() + " 2>" + err.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // The empty category makes FileText read from the work folder itself. The counts are those the
    // function gave for the same dump.
    EXPECT_EQ(work_.FileText("", "out.txt"),
              dump.string() + ": 4 imported, 1 duplicates, 2 invalid, 3 other members skipped\n");
    const std::string log = work_.FileText("", "err.txt");
    // Not a terminal: no progress line.
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_NE(log.find("cddb-server: skipped README: not a category/discid member\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(db_.Path() / "rock" / DiscIdText(utf8_.discid)));
    // The log of the first run serves as a file that is no archive. Output goes to /dev/null
    // because sending it to err.txt would empty the input before the program read it.
    const std::string bad = std::string(CDDB_SERVER_PROGRAM) + " import --db " + db_.Path().string() + " " +
                            (work_.Path() / "err.txt").string() + " >/dev/null 2>&1";
    EXPECT_NE(std::system(bad.c_str()), 0);
}

} // namespace
} // namespace cddb::server
