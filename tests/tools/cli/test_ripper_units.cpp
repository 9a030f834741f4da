// The ripper features' pure parts: MusicBrainz ids against published
// examples, the prompt's answers, the default drive and the cache's names.
#include "cache.h"
#include "device.h"
#include "errors.h"
#include "musicbrainz.h"
#include "prompt.h"
#include "toc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace cddb::cli {
namespace {

namespace fs = std::filesystem;

// Each test feeds one pure function or small class fixed input and compares the result with known
// values, with no drive and no network involved. The MusicBrainz cases parse a text table into a
// Toc and derive the id, the table text and the lookup address from it. The drive and cache tests
// work on real files, in temporary folders named after the process id so that parallel runs do not
// collide. They use EXPECT checks, which carry on after a failure, so the folder removal at their
// end is still reached.
TEST(MusicBrainz, IdsMatchPublishedExamples) {
    struct Case {
        const char *toc, *id;
    } cases[] = {
        // MusicBrainz's web service documentation.
        {"1 12 267257 150 22767 41887 58317 72102 91375 104652 115380 132165 143932 159870 174597",
         "I5l9cCSFccLKFEKS.7wqSZAorPU-"},
        // libdiscid's own test disc, 22 tracks.
        {"1 22 303602 150 9700 25887 39297 53795 63735 77517 94877 107270 123552 135522 148422 161197 174790 "
         "192022 205545 218010 228700 239590 255470 266932 288750",
         "xUp1F2NkfP8s8jaeFn_Av3jNEI4-"},
        {"1 4 55370 150 11563 25174 45863", "nljDXdC8B_pDwbdY1vZJvdrAZI4-"},
    };
    for (const Case &c : cases) {
        // The text lists first track, last track, lead-out, then the start of each track, in
        // frames. MusicBrainzToc must give the same text back.
        const Toc toc = ParseToc({c.toc});
        EXPECT_EQ(MusicBrainzId(toc), c.id) << c.toc;
        EXPECT_EQ(MusicBrainzToc(toc), c.toc);
    }
    // An Enhanced CD from a drive: its data track is left out.
    Toc enhanced = ParseToc({"1 5 200000 150 40000 80000 120000 160000"});
    // The parsed text cannot mark a data track, so the flag is set by hand. The lead-out then
    // becomes the data track's start less the 11400 frames between sessions: 160000 - 11400 =
    // 148600, with 4 tracks left.
    enhanced.lastIsData = true;
    EXPECT_EQ(MusicBrainzToc(enhanced), "1 4 148600 150 40000 80000 120000");
    EXPECT_EQ(MusicBrainzId(enhanced), MusicBrainzId(ParseToc({"1 4 148600 150 40000 80000 120000"})));
    EXPECT_EQ(MusicBrainzLookupUrl(ParseToc({"1 4 55370 150 11563 25174 45863"})),
              "https://musicbrainz.org/ws/2/discid/nljDXdC8B_pDwbdY1vZJvdrAZI4-?toc=1+4+55370+150+11563+25174+45863");
}

TEST(Prompt, AnswersMeanAMatchAllOrNothingUsable) {
    struct Case {
        const char *answer;
        bool usable;
        std::optional<std::size_t> choice;
    } cases[] = {
        {"", true, 0}, {"  2 ", true, 1}, {"3", true, 2}, {"a", true, std::nullopt}, {"all", true, std::nullopt},
        {"0", false, {}}, {"4", false, {}}, {"x", false, {}}, {"-1", false, {}}, {"99999999999", false, {}},
    };
    for (const Case &c : cases) {
        // The 7 is a value no case expects, so a usable answer that left choice untouched would
        // show up. Choices count from zero: with 3 matches "3" gives 2 and "4" is refused. An
        // empty answer takes the first match, and "a" or "all" clears choice.
        std::optional<std::size_t> choice = 7;
        EXPECT_EQ(ReadChoice(c.answer, 3, choice), c.usable) << c.answer;
        if (c.usable) {
            EXPECT_EQ(choice, c.choice) << c.answer;
        }
    }
}

TEST(DefaultDrive, CdromElseTheLowestSr) {
    const fs::path dev = fs::temp_directory_path() / ("cddb-dev-" + std::to_string(::getpid()));
    fs::create_directories(dev);
    // An empty folder has no candidate, which is an error rather than an empty name.
    EXPECT_THROW(DefaultDrive(dev.string()), Failure);
    // The numbers are compared as numbers: sorted as text, sr10 would come before sr2. The names
    // srx and sda are no candidates. Plain empty files are enough, since only names matter here.
    for (const char *name : {"sr10", "sr2", "srx", "sda"}) std::ofstream(dev / name) << "";
    EXPECT_EQ(DefaultDrive(dev.string()), (dev / "sr2").string());
    // Once cdrom exists it wins over every sr name.
    std::ofstream(dev / "cdrom") << "";
    EXPECT_EQ(DefaultDrive(dev.string()), (dev / "cdrom").string());
    fs::remove_all(dev);
}

TEST(RecordCache, NamesFromAServerNeverLeaveTheFolder) {
    const fs::path dir = fs::temp_directory_path() / ("cddb-cache-" + std::to_string(::getpid()));
    RecordCache cache(dir.string());
    // Store reports failure as a non-empty text and Load as an empty result. Both must refuse a
    // category that climbs out, adds a folder level, is empty or holds a control character.
    for (const char *category : {"..", "a/b", "", "rock\n"}) {
        EXPECT_FALSE(cache.Store(category, "0123abcd", "x").empty()) << category;
        EXPECT_FALSE(cache.Load(category, "0123abcd")) << category;
    }
    // The disc id becomes part of a path too, so it is held to the same rule as the category.
    EXPECT_FALSE(cache.Store("rock", "../../x", "x").empty());
    EXPECT_EQ(cache.Store("rock", "0123abcd", "text"), "");
    EXPECT_EQ(cache.Store("misc", "0123abcd", "other"), "");
    EXPECT_EQ(cache.Load("rock", "0123abcd"), "text");
    // The same id may sit in several categories. The list comes back sorted, not in the order of
    // storing: rock was stored first.
    EXPECT_EQ(cache.CategoriesOf("0123abcd"), (std::vector<std::string>{"misc", "rock"}));
    EXPECT_TRUE(cache.CategoriesOf("ffffffff").empty());
    fs::remove_all(dir);
}

} // namespace
} // namespace cddb::cli
