// The difference step of a folder pass: what the index holds of a folder
// against its listing, both sorted, merged into records gone and records to
// read.
#include "folder_sync.h"

#include <gtest/gtest.h>

namespace cddb::server {
namespace {

using Read = FolderDifference::Read;

FolderRecord R(uint32_t id, uint64_t ino, int64_t mtime = 1, uint64_t size = 10) {
    return FolderRecord{id, FileStamp{ino, mtime, size}};
}

TEST(FolderDifference, MergesTheIndexWithTheListing) {
    struct Case {
        const char *what;
        std::vector<FolderRecord> indexed, listed;
        bool full;
        std::vector<uint32_t> gone;
        std::vector<Read> toRead;
    };
    const std::vector<Case> cases = {
        {"both empty", {}, {}, false, {}, {}},
        {"a new folder", {}, {R(1, 5), R(2, 6)}, false, {}, {{1, false}, {2, false}}},
        {"a folder emptied", {R(1, 5), R(2, 6)}, {}, false, {1, 2}, {}},
        {"unchanged", {R(1, 5), R(2, 6)}, {R(1, 5), R(2, 6)}, false, {}, {}},
        {"renamed into place", {R(1, 5), R(2, 6)}, {R(1, 5), R(2, 9)}, false, {}, {{2, true}}},
        {"gone before, between and after",
         {R(1, 1), R(3, 3), R(5, 5), R(9, 9)},
         {R(2, 2), R(5, 5), R(7, 7)},
         false,
         {1, 3, 9},
         {{2, false}, {7, false}}},
        // Written in place: only a full pass compares size and time.
        {"edited in place, quick pass", {R(1, 5, 1, 10)}, {R(1, 5, 2, 11)}, false, {}, {}},
        {"edited in place, full pass", {R(1, 5, 1, 10)}, {R(1, 5, 2, 11)}, true, {}, {{1, true}}},
        {"unchanged, full pass", {R(1, 5), R(4, 4)}, {R(1, 5), R(4, 4)}, true, {}, {}},
    };
    for (const Case &c : cases) {
        const FolderDifference d = CompareFolder(c.indexed, c.listed, c.full);
        EXPECT_EQ(d.gone, c.gone) << c.what;
        EXPECT_EQ(d.toRead, c.toRead) << c.what;
    }
}

} // namespace
} // namespace cddb::server

#include "database.h"
#include "harness.h"

namespace cddb::server {
namespace {

// A small folder's index lives in memory with no file at its path: a pass
// must not take the missing file for one an operator removed.
TEST(FolderSyncPass, AnIndexKeptInMemoryIsNotRebuiltOnEveryPass) {
    test::ScratchDb scratch;
    DatabaseOptions options;
    options.checkInterval = std::chrono::milliseconds(0);
    Database db(scratch.Path(), nullptr, options);
    ASSERT_FALSE(std::filesystem::exists(scratch.Path() / ".cddb-index"));
    std::vector<std::string> warnings;
    const SyncReport again = db.Sync(false, &warnings);
    EXPECT_EQ(again.added, 0u);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_TRUE(db.IndexInMemory());
    EXPECT_EQ(db.Query(0x8a09eb0a, {{150, 18597, 33502, 56972, 71064, 91826, 108566, 131172, 145795, 165174}, 2541})
                  .matches.size(),
              1u);
}

} // namespace
} // namespace cddb::server
