// The index file under damage: bits flipped, pages zeroed, the file cut
// short while mapped. Damage is reported, never served as an answer, and
// never a fault.
#include "commands.h"
#include "harness.h"
#include "http_exchange.h"
#include "index.h"
#include "records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <random>
#include <set>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace cddb::server {
namespace {

namespace fs = std::filesystem;

// Damages the on-disk index of disc records in several ways and checks that lookups notice. The
// first fixture writes an index of 3000 records with WriteIndex and reads it through IndexFile,
// with no database involved. The second puts 400 record files in a folder, lets Database build and
// keep the index over them, and compares answers taken before and after the damage. In both, made_
// holds the records that the answers are checked against. Pages are checked as they are read, so
// the first fixture's tests run lookups before they ask whether the index is damaged.
class ServerIndexFile : public ::testing::Test {
protected:
    // Tests call this again to get a sound file back. made_ is then already full, so the first
    // loop does nothing and the same records are written anew.
    void SetUp() override {
        std::set<uint32_t> ids;
        for (int i = 0; made_.size() < 3000; ++i) {
            test::MadeRecord r = test::MakeRecord(2 + i % 30, 120 + i / 30, i % 5, "Artist " + std::to_string(i) + " / Title");
            // Different shapes can give the same disc ID. Keeping the first of each makes the IDs
            // in made_ distinct, so a lookup by ID has one right answer.
            if (ids.insert(r.discid).second) made_.push_back(std::move(r));
        }
        std::vector<IndexedRecord> records;
        for (std::size_t i = 0; i < made_.size(); ++i)
            records.push_back(IndexedRecord{static_cast<int>(i % kCategoryCount), made_[i].discid, made_[i].offsets,
                                            made_[i].lengthSeconds, "", {}});
        // Titles are filled in before the sort, while records[i] still stands for made_[i].
        for (std::size_t i = 0; i < records.size(); ++i) records[i].dtitle = Title(i);
        // Ordering by category and then ID puts equal keys side by side, which std::unique needs
        // in order to find them.
        std::sort(records.begin(), records.end(), [](const IndexedRecord &a, const IndexedRecord &b) {
            return std::make_pair(a.category, a.discid) < std::make_pair(b.category, b.discid);
        });
        records.erase(std::unique(records.begin(), records.end(),
                                  [](const IndexedRecord &a, const IndexedRecord &b) {
                                      return a.category == b.category && a.discid == b.discid;
                                  }),
                      records.end());
        kept_ = records.size();
        Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        // A result that tests false means the index was written.
        ASSERT_FALSE(WriteIndex(fd.Get(), records, DirStamps{}));
        bytes_ = fs::file_size(path_);
    }

    // Takes what stands between "DTITLE=", seven characters long, and the end of that line:
    // "DTITLE=Artist 5 / Title" gives "Artist 5 / Title". The view points into made_[i].text, so
    // it holds only while made_ is left unchanged.
    std::string_view Title(std::size_t i) const {
        const std::string_view text = made_[i].text;
        return text.substr(text.find("DTITLE=") + 7, text.find('\n', text.find("DTITLE=")) - text.find("DTITLE=") - 7);
    }

    // Gives null both when the file cannot be opened and when IndexFile refuses it; in the second
    // case why can tell the reason.
    std::unique_ptr<IndexFile> Open(std::string *why = nullptr) {
        Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        return fd ? IndexFile::Open(fd.Get(), why) : nullptr;
    }

    // Looks every record up by id and by shape. A wrong or missing answer
    // is allowed only once the index says it is damaged.
    std::size_t WrongAnswers(const IndexFile &index) const {
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < made_.size(); ++i) {
            const test::MadeRecord &r = made_[i];
            // The same rule as in SetUp: the category follows from the place in made_, which is
            // why made_ must keep its order.
            const int category = static_cast<int>(i % kCategoryCount);
            bool byId = false, byShape = false;
            index.ForEachWithId(r.discid, [&](std::size_t at) {
                const auto got = index.At(at);
                byId |= got && got->category == category && got->dtitle == Title(i);
            });
            // With the same length as lower and upper bound, the search is for the record's own
            // shape. Other records may turn up too, so one hit with the right ID is enough.
            index.ForEachNear(static_cast<int>(r.offsets.size()), r.lengthSeconds, r.lengthSeconds,
                              LeadingLengths(r.offsets, r.lengthSeconds), [&](std::size_t at) {
                                  const auto got = index.At(at);
                                  byShape |= got && got->discid == r.discid;
                              });
            const auto found = index.Find(category, r.discid);
            // On a damaged index At can come back empty, so its result is tested before it is
            // used.
            const bool byKey = found && index.At(*found) && index.At(*found)->discid == r.discid;
            // A record adds at most one, however many of the three lookups fail for it.
            wrong += !byId || !byShape || !byKey;
        }
        return wrong;
    }

    // Overwrites bytes in place, so the file keeps its inode and, for the ranges used here, its
    // length.
    void Patch(uint64_t at, const std::string &bytes) {
        Fd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    }
    // Bits are numbered through the whole file: bit 8 * 40 + 3 = 323 is in byte 40, with mask 1 <<
    // 3 = 8.
    void FlipBit(uint64_t bit) {
        Fd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
        char c = 0;
        ASSERT_EQ(::pread(fd.Get(), &c, 1, static_cast<off_t>(bit / 8)), 1);
        c = static_cast<char>(c ^ (1 << (bit % 8)));
        ASSERT_EQ(::pwrite(fd.Get(), &c, 1, static_cast<off_t>(bit / 8)), 1);
    }

    test::ScratchDb scratch_{test::ScratchDb::kEmpty};
    // Built from scratch_, which must therefore be declared before it.
    const fs::path path_ = scratch_.Path() / ".cddb-index";
    std::vector<test::MadeRecord> made_;
    std::size_t kept_ = 0;
    uint64_t bytes_ = 0;
};

TEST_F(ServerIndexFile, ASoundIndexAnswersEveryRecordAndPassesItsChecks) {
    // Nothing was dropped as a repeated key. Otherwise WrongAnswers would look for records the
    // index does not hold.
    ASSERT_EQ(kept_, made_.size());
    auto index = Open();
    ASSERT_TRUE(index);
    EXPECT_EQ(WrongAnswers(*index), 0u);
    EXPECT_FALSE(index->Damaged());
    EXPECT_TRUE(index->VerifyAll());
    EXPECT_FALSE(index->FileChanged());
}

TEST_F(ServerIndexFile, DamageAtRestIsFoundOnOpenOrFirstUse) {
    struct Case {
        const char *name;
        std::function<void()> damage;
        bool opens; // the header and checksum table still pass
    };
    // The fixed seed gives the same sequence of numbers on each run, so a failure can be repeated.
    std::mt19937_64 random(21);
    // The damage functions run after SetUp and read bytes_ at that time. For the zeroed page the
    // division comes first and the mask then rounds down to a multiple of 4096: a file of 300000
    // bytes gives 100000, then 98304.
    const Case cases[] = {
        {"one bit of the header", [&] { FlipBit(8 * 40 + 3); }, false},
        {"one bit of the checksum table", [&] { FlipBit(8 * (bytes_ - 5)); }, false},
        {"one bit of the body", [&] { FlipBit(8 * (bytes_ / 2) + 1); }, true},
        {"200 bits of the body",
         [&] {
             // The flips fall from byte 512 up to 512 bytes before the end, clear of the header
             // and checksum bits hit by the first two cases, so the file must still open.
             for (int i = 0; i < 200; ++i) FlipBit(8 * 512 + random() % (8 * (bytes_ - 1024)));
         },
         true},
        {"a page of the body zeroed", [&] { Patch(bytes_ / 3 & ~uint64_t{4095}, std::string(4096, '\0')); }, true},
        {"the whole file zeroed", [&] { Patch(0, std::string(bytes_, '\0')); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp(); // a sound file again
        c.damage();
        std::string why;
        auto index = Open(&why);
        ASSERT_EQ(static_cast<bool>(index), c.opens) << why;
        if (!index) continue;
        // The lookups come before the question about damage, because a bad page in the body is
        // noticed when it is read. Wrong answers are allowed here as long as Damaged then says so.
        const std::size_t wrong = WrongAnswers(*index);
        EXPECT_TRUE(index->Damaged()) << wrong << " wrong answers";
        EXPECT_FALSE(index->VerifyAll());
    }
}

TEST_F(ServerIndexFile, AFileCutShortUnderItsMappingIsDamageNotAFault) {
    for (const uint64_t keep : {bytes_ / 2, uint64_t{0}}) {
        SCOPED_TRACE(keep);
        SetUp();
        auto index = Open();
        ASSERT_TRUE(index);
        ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(keep)), 0);
        // The cut has to show before any lookup has touched a missing page.
        EXPECT_TRUE(index->FileChanged());
        // Reading a mapped page past the end of its file raises SIGBUS, which would end the test
        // program if it were not dealt with. The count is ignored, since answers may well be
        // missing.
        WrongAnswers(*index); // reads pages past the new end
        EXPECT_TRUE(index->Damaged());
        EXPECT_FALSE(index->VerifyAll());
    }
}

TEST_F(ServerIndexFile, PagesWrittenAfterTheirCheckShowAsAChangedFile) {
    auto index = Open();
    ASSERT_TRUE(index);
    // The pages pass their check first, so a checksum result already obtained cannot reveal the
    // later write. The zeros keep the file's length and inode, so neither of those can reveal it
    // either.
    ASSERT_TRUE(index->VerifyAll());
    Patch(0, std::string(bytes_, '\0'));
    EXPECT_TRUE(index->FileChanged());
}

// The database over a live index file that an operator damages: exact
// queries stay right throughout (from the folder while the index is in
// doubt), an inexact one is right or a server error, never a wrong "no
// match", and the index is rebuilt.
class ServerIndexUnderDamage : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 400; ++i) {
            made_.push_back(test::MakeRecord(3 + i % 12, 150 + i / 12, i % 3, "Damaged " + std::to_string(i) + " / Index"));
            test::WriteText(scratch_.Path() / kCategories[static_cast<std::size_t>(i) % kCategoryCount] /
                                DiscIdText(made_.back().discid),
                            made_.back().text);
        }
        // Starts without an index, so the first Database has to build it from the record files.
        fs::remove(index_);
    }
    // Tests that wait for a rebuild in the background pass a short interval of 20 ms; those that
    // expect the work at opening pass 0. The index file must exist even for these 400 records,
    // since the tests damage it on disk.
    static DatabaseOptions Options(int intervalMs) {
        DatabaseOptions o;
        o.checkInterval = std::chrono::milliseconds(intervalMs);
        o.persistFrom = 0;
        return o;
    }
    // Gives two answers per record: the exact query at place 2n and the inexact one at 2n + 1.
    // Wrong relies on this order.
    std::vector<QueryMatches> Answers(const Database &db) const {
        std::vector<QueryMatches> out;
        for (const test::MadeRecord &r : made_) {
            out.push_back(db.Query(r.discid, DiscShape{r.offsets, r.lengthSeconds}));
            DiscShape near{r.offsets, r.lengthSeconds};
            // The first offset stays and the later ones move by 20, so the first track grows by
            // 20, the last shrinks by 20 and those between keep their length. With the altered ID
            // the query has to be answered by nearness.
            for (std::size_t k = 1; k < near.offsets.size(); ++k) near.offsets[k] += 20;
            out.push_back(db.Query(r.discid ^ 0x5a5a0000u, near));
        }
        return out;
    }
    // Exact answers (even places) must equal the sound ones; inexact ones
    // may be server errors instead.
    static std::size_t Wrong(const std::vector<QueryMatches> &sound, const std::vector<QueryMatches> &now) {
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < sound.size(); ++i) {
            // The sizes are compared first because std::equal takes its length from the first
            // range alone. The order of the matches counts as well.
            const bool same = now[i].exact == sound[i].exact && now[i].matches.size() == sound[i].matches.size() &&
                              std::equal(now[i].matches.begin(), now[i].matches.end(), sound[i].matches.begin(),
                                         [](const Match &a, const Match &b) {
                                             return a.category == b.category && a.discid == b.discid &&
                                                    a.dtitle == b.dtitle;
                                         });
            // A differing answer at place 3 is forgiven if it is marked unsound; one at place 2
            // counts as wrong even then.
            wrong += !same && (i % 2 == 0 || !now[i].unsound);
        }
        return wrong;
    }
    // A rebuilt index is recognised by its new inode, so this relies on a new file taking the old
    // one's place. While the file is missing, stat fails and the answer is false.
    bool Rebuilt(const Database &db, ino_t before) const {
        struct stat st {};
        return ::stat(index_.c_str(), &st) == 0 && st.st_ino != before && db.IndexedCount() == made_.size();
    }
    ino_t Inode() const {
        struct stat st {};
        return ::stat(index_.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Each kind changes the existing file and keeps its inode, so a database that has it open
    // meets the damage, and Rebuilt can tell a new file from the damaged one. A kind other than
    // the two named fills the file with zeros.
    void Damage(const std::string &kind) {
        const uint64_t bytes = fs::file_size(index_);
        if (kind == "truncated") {
            ASSERT_EQ(::truncate(index_.c_str(), static_cast<off_t>(bytes / 3)), 0);
            return;
        }
        Fd fd(::open(index_.c_str(), O_RDWR | O_CLOEXEC));
        std::string data(bytes, '\0');
        ASSERT_EQ(::pread(fd.Get(), data.data(), bytes, 0), static_cast<ssize_t>(bytes));
        std::mt19937_64 random(7);
        if (kind == "2000 bits flipped")
            for (int i = 0; i < 2000; ++i) {
                const uint64_t bit = random() % (8 * bytes);
                data[bit / 8] = static_cast<char>(data[bit / 8] ^ (1 << (bit % 8)));
            }
        else
            data.assign(bytes, '\0');
        ASSERT_EQ(::pwrite(fd.Get(), data.data(), bytes, 0), static_cast<ssize_t>(bytes));
    }

    test::ScratchDb scratch_{test::ScratchDb::kEmpty};
    const fs::path index_ = scratch_.Path() / ".cddb-index";
    std::vector<test::MadeRecord> made_;
};

TEST_F(ServerIndexUnderDamage, ALiveIndexTruncatedFlippedOrZeroedGivesNoWrongAnswerAndIsRebuilt) {
    std::vector<QueryMatches> sound;
    {
        // The block closes this database before the loop opens the next. Its answers, taken before
        // any damage, are the measure for later ones, and it leaves an index file behind.
        Database db(scratch_.Path(), nullptr, Options(0));
        sound = Answers(db);
    }
    for (const std::string kind : {"truncated", "2000 bits flipped", "zero-filled"}) {
        SCOPED_TRACE(kind);
        Database db(scratch_.Path(), nullptr, Options(20));
        ASSERT_EQ(Wrong(sound, Answers(db)), 0u);
        const ino_t before = Inode();
        // A file's times move with the kernel's coarse clock: a write in the
        // same tick as the index's own would leave its time as it was.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Damage(kind);
        // Asked straight after the damage, with no wait for the rebuild, so these answers come
        // while the index may still be in doubt.
        EXPECT_EQ(Wrong(sound, Answers(db)), 0u);
        // Polls for up to ten seconds, leaving as soon as the rebuild shows, so a slow machine
        // does not fail the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Rebuilt(db, before) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(Rebuilt(db, before)) << Inode() << " " << before << " " << db.IndexedCount() << " " << made_.size();
        const std::vector<QueryMatches> after = Answers(db);
        EXPECT_EQ(Wrong(sound, after), 0u);
        // Wrong lets unsound inexact answers pass, so it takes this check to show that the rebuilt
        // index gives full answers again.
        EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const QueryMatches &m) { return m.unsound; }));
    }
}

TEST_F(ServerIndexUnderDamage, DamageAtRestIsFoundAtStartAndTheIndexRebuilt) {
    std::vector<QueryMatches> sound;
    {
        Database db(scratch_.Path(), nullptr, Options(0));
        sound = Answers(db);
    }
    for (const std::string kind : {"truncated", "2000 bits flipped", "zero-filled"}) {
        SCOPED_TRACE(kind);
        // No database is open at this point, so the damage has to be found by the constructor. The
        // index rebuilt in one round is the one damaged in the next.
        Damage(kind);
        std::vector<std::string> warnings;
        Database db(scratch_.Path(), &warnings, Options(0));
        ASSERT_FALSE(warnings.empty());
        EXPECT_NE(warnings[0].find("building it"), std::string::npos) << warnings[0];
        EXPECT_EQ(db.IndexedCount(), made_.size());
        EXPECT_EQ(Wrong(sound, Answers(db)), 0u);
    }
}

TEST_F(ServerIndexUnderDamage, AnIndexRemovedOrReplacedIsRebuiltOrTaken) {
    Database db(scratch_.Path(), nullptr, Options(20));
    // Asks once more after the loop, so a condition that came true just at the deadline still
    // counts.
    const auto waitFor = [&](const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    fs::remove(index_);
    EXPECT_TRUE(waitFor([&] { return fs::exists(index_); }));
    // A sound index put in its place is taken as it is.
    fs::copy_file(index_, scratch_.Path() / "copy");
    // The copy has an inode of its own, and the rename puts it in place in one step, so there is
    // no moment without an index.
    fs::rename(scratch_.Path() / "copy", index_);
    const ino_t copy = Inode();
    // 200 ms is ten check intervals of 20 ms. A rebuild in that time would have changed the inode.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Inode(), copy);
    EXPECT_EQ(db.IndexedCount(), made_.size());
}

// Out of descriptors a stored record cannot be opened: that is a server
// error, never "no such entry".
TEST_F(ServerIndexUnderDamage, ARecordThatCannotBeOpenedIsAServerErrorNotAbsent) {
    Database db(scratch_.Path(), nullptr, Options(0));
    const test::MadeRecord &r = made_[5];
    const std::string category(kCategories[5 % kCategoryCount]);
    const std::vector<std::string> read = {"cddb", "read", category, DiscIdText(r.discid)};
    const std::string http = "GET /~cddb/cddb.cgi?cmd=cddb+read+" + category + "+" + DiscIdText(r.discid) +
                             "&hello=a+b+c+1&proto=6 HTTP/1.0\r\n\r\n";
    int level = 6;
    ASSERT_EQ(RunCommand(db, read, level, {}).substr(0, 4), "210 ");
    // Opened before the limit is lowered, since opening a database needs descriptors itself.
    Database cold(scratch_.Path(), nullptr, Options(0)); // nothing cached

    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    std::vector<int> held;
    // dup returns the lowest free number, and the limit is one above the highest number allowed.
    // If probe is 12, the limit becomes 20 and at most the numbers 12 to 19 are left for the loop
    // below to use up.
    int probe = ::dup(0);
    rlimit low = was;
    low.rlim_cur = static_cast<rlim_t>(probe + 8);
    ::close(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    bool failed = false;
    // Results are stored here and checked after the limit is restored. A fatal assertion in
    // between would leave the test with the descriptors still held and the limit still low.
    const auto text = cold.Read(category, r.discid, &failed);
    const std::string line = RunCommand(cold, read, level, {});
    const auto absent = cold.Read(category, r.discid ^ 1u);
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &was);

    EXPECT_FALSE(text);
    EXPECT_TRUE(failed);
    EXPECT_EQ(line, "402 Server error.\r\n");
    // Once descriptors are free again, absence is absence.
    EXPECT_FALSE(absent);
    // Set to true beforehand, so the check shows that Read clears the flag for a record that is
    // simply absent.
    failed = true;
    EXPECT_FALSE(cold.Read(category, r.discid ^ 1u, &failed));
    EXPECT_FALSE(failed);
    // The same database now finds the record, so the earlier failure was not remembered as
    // absence.
    EXPECT_EQ(RunCommand(cold, read, level, {}).substr(0, 4), "210 ");

    // Over HTTP a server error is a 503 (here a file too large to read).
    test::WriteText(scratch_.Path() / category / DiscIdText(r.discid), std::string(kMaxRecordFileBytes + 1, '#'));
    Database fresh(scratch_.Path(), nullptr, Options(0));
    const std::string reply = AnswerHttpBytes(fresh, http, ServerLimits{}, {});
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
    // The protocol's own error line follows the blank line, as the body of the HTTP reply.
    EXPECT_NE(reply.find("\r\n\r\n402 Server error.\r\n"), std::string::npos) << reply;
}

} // namespace
} // namespace cddb::server
