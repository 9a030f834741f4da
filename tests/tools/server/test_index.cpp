// The index file under damage: bits flipped, pages zeroed, the file cut
// short while mapped. Damage is reported, never served as an answer, and
// never a fault.
#include "harness.h"
#include "index.h"
#include "records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <random>
#include <set>
#include <unistd.h>

namespace cddb::server {
namespace {

namespace fs = std::filesystem;

class ServerIndexFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::set<uint32_t> ids;
        for (int i = 0; made_.size() < 3000; ++i) {
            test::MadeRecord r = test::MakeRecord(2 + i % 30, 120 + i / 30, i % 5, "Artist " + std::to_string(i) + " / Title");
            if (ids.insert(r.discid).second) made_.push_back(std::move(r));
        }
        std::vector<IndexedRecord> records;
        for (std::size_t i = 0; i < made_.size(); ++i)
            records.push_back(IndexedRecord{static_cast<int>(i % kCategoryCount), made_[i].discid, made_[i].offsets,
                                            made_[i].lengthSeconds, "", {}});
        for (std::size_t i = 0; i < records.size(); ++i) records[i].dtitle = Title(i);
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
        ASSERT_FALSE(WriteIndex(fd.Get(), records, DirStamps{}));
        bytes_ = fs::file_size(path_);
    }

    std::string_view Title(std::size_t i) const {
        const std::string_view text = made_[i].text;
        return text.substr(text.find("DTITLE=") + 7, text.find('\n', text.find("DTITLE=")) - text.find("DTITLE=") - 7);
    }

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
            const int category = static_cast<int>(i % kCategoryCount);
            bool byId = false, byShape = false;
            index.ForEachWithId(r.discid, [&](std::size_t at) {
                const auto got = index.At(at);
                byId |= got && got->category == category && got->dtitle == Title(i);
            });
            index.ForEachNear(static_cast<int>(r.offsets.size()), r.lengthSeconds, r.lengthSeconds,
                              LeadingLengths(r.offsets, r.lengthSeconds), [&](std::size_t at) {
                                  const auto got = index.At(at);
                                  byShape |= got && got->discid == r.discid;
                              });
            const auto found = index.Find(category, r.discid);
            const bool byKey = found && index.At(*found) && index.At(*found)->discid == r.discid;
            wrong += !byId || !byShape || !byKey;
        }
        return wrong;
    }

    void Patch(uint64_t at, const std::string &bytes) {
        Fd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    }
    void FlipBit(uint64_t bit) {
        Fd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
        char c = 0;
        ASSERT_EQ(::pread(fd.Get(), &c, 1, static_cast<off_t>(bit / 8)), 1);
        c = static_cast<char>(c ^ (1 << (bit % 8)));
        ASSERT_EQ(::pwrite(fd.Get(), &c, 1, static_cast<off_t>(bit / 8)), 1);
    }

    test::ScratchDb scratch_{test::ScratchDb::kEmpty};
    const fs::path path_ = scratch_.Path() / ".cddb-index";
    std::vector<test::MadeRecord> made_;
    std::size_t kept_ = 0;
    uint64_t bytes_ = 0;
};

TEST_F(ServerIndexFile, ASoundIndexAnswersEveryRecordAndPassesItsChecks) {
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
    std::mt19937_64 random(21);
    const Case cases[] = {
        {"one bit of the header", [&] { FlipBit(8 * 40 + 3); }, false},
        {"one bit of the checksum table", [&] { FlipBit(8 * (bytes_ - 5)); }, false},
        {"one bit of the body", [&] { FlipBit(8 * (bytes_ / 2) + 1); }, true},
        {"200 bits of the body",
         [&] {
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
        EXPECT_TRUE(index->FileChanged());
        WrongAnswers(*index); // reads pages past the new end
        EXPECT_TRUE(index->Damaged());
        EXPECT_FALSE(index->VerifyAll());
    }
}

TEST_F(ServerIndexFile, PagesWrittenAfterTheirCheckShowAsAChangedFile) {
    auto index = Open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->VerifyAll());
    Patch(0, std::string(bytes_, '\0'));
    EXPECT_TRUE(index->FileChanged());
}

} // namespace
} // namespace cddb::server
