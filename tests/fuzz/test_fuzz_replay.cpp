// Replay of the fuzz targets: every seed of the corpus, then inputs derived
// from it by cutting, splicing and mutating, and random ones, all from fixed
// seeds, so that a sanitizer build catches what the fuzzers once found.
#include "fuzz_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace cddb::fuzz {

namespace {
// Runs registered fuzz entries as ordinary gtest cases. Entries join a table through Register, the
// parameterised suite takes its parameters from the names in that table, and a test finds its
// target again by name. Inputs are the files in the corpus subfolder of that name, cuts and
// splices of them, mutated copies and generated bytes, with the random engine seeded from the
// target's name. Replay passes an input to the entry; a broken condition comes back from Fail as
// an InvariantBroken exception, which Replay turns into a test failure before going on to the next
// input.
struct InvariantBroken : std::runtime_error {
    using std::runtime_error::runtime_error;
};
} // namespace

// Leaves the entry by exception, so the rest of that input is skipped. Thrown through a noexcept
// function or on another thread it would end the program instead of reaching Replay.
void Fail(const char *condition, const char *file, int line) {
    throw InvariantBroken(std::string(file) + ":" + std::to_string(line) + ": " + condition);
}

namespace {
// Filled while the program starts, before any test runs.
std::vector<Target> &Registry() {
    // Built at the first call, so Register works from an initialiser in another source file
    // whatever order the files initialise in.
    static std::vector<Target> targets;
    return targets;
}
} // namespace

bool Register(const char *name, Entry entry) {
    Registry().push_back({name, entry});
    return true;
}

const std::vector<Target> &Targets() { return Registry(); }

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

const fs::path kCorpus = CDDB_FUZZ_CORPUS;

// Bounds that keep the whole program to a few seconds under the sanitizers.
constexpr std::size_t kCutsPerSeed = 48;
constexpr int kSplices = 200;
constexpr int kMutations = 400;
constexpr int kRandomInputs = 400;
constexpr std::size_t kRandomMaxSize = 320;

// Bytes and words the rules turn on, drawn more often than others.
constexpr char kSignificantBytes[] = "\r\n\r\n\r .=/\\#:@%+&0123 ~\0";
// The explicit size keeps the zero byte written at the end and drops the literal's own terminator:
// 24 - 1 = 23 bytes. Repeated characters are drawn more often, CR 3 times in 23.
constexpr std::string_view kSignificant(kSignificantBytes, sizeof kSignificantBytes - 1);
constexpr std::string_view kWords[] = {
    "\r\n", ".\r\n", "\r\n\r\n", "200 ", "210 ", "211 ", "HTTP/1.0 ", "DISCID=", "DTITLE=", "TTITLE",
    "EXTT", "EXTD=", "# Revision: ", "\\n", " / ", "://", "@", ":",
};

// A target without a folder gives an empty list, which the tests report.
std::vector<Bytes> Seeds(const std::string &target) {
    std::vector<fs::path> files;
    const fs::path folder = kCorpus / target;
    if (fs::is_directory(folder))
        for (const fs::directory_entry &e : fs::directory_iterator(folder))
            if (e.is_regular_file()) files.push_back(e.path());
    // Directory order is unspecified, and the splices and mutations pick seeds by index, so
    // unsorted files would change the generated inputs.
    std::sort(files.begin(), files.end());
    std::vector<Bytes> seeds;
    for (const fs::path &f : files) {
        std::ifstream in(f, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

// Escapes the backslash too (\x5c), so an escape in the output cannot be mistaken for input text.
// The unsigned loop variable keeps byte 0x80 from printing as a negative number.
std::string Printable(const Bytes &input) {
    std::string out;
    for (unsigned char c : input.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return input.size() > 200 ? out + "..." : out;
}

class Replay {
public:
    // Keeps a reference into the registry's vector: registering a target while a Replay lives
    // could move it.
    explicit Replay(const Target &target) : target_(target) {}

    void Run(const Bytes &input, std::string_view origin) {
        // A block of exactly the input's size, as the fuzzer gives it, so
        // that a read past the end is caught.
        const auto block = std::make_unique<uint8_t[]>(input.size());
        std::copy(input.begin(), input.end(), block.get());
        try {
            // Other exception types pass through and end the whole test.
            target_.entry(block.get(), input.size());
        } catch (const InvariantBroken &e) {
            // Only the first five failures of a Replay are printed; the test has failed by then,
            // and later ones are just counted.
            if (++failures_ <= 5)
                ADD_FAILURE() << target_.name << " (" << origin << "): " << e.what() << "\n  input \""
                              << Printable(input) << "\"";
        }
    }

private:
    const Target &target_;
    int failures_ = 0;
};

// FNV-1a, written out because std::hash may give different values with another library.
uint32_t SeedOf(const std::string &name) {
    uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h;
}

// The low two bits choose the source: three draws in four take a significant byte, the rest take
// bits 8 to 15 as they are. 5 gives index 1, a line feed; 0x4100 gives 'A'.
char RandomByte(std::mt19937 &rng) {
    const uint32_t r = rng();
    return (r & 3) ? kSignificant[(r >> 2) % kSignificant.size()] : static_cast<char>(r >> 8);
}

Bytes Mutate(Bytes b, std::mt19937 &rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the size: inserts then append, while overwriting, erasing and
        // repeating do nothing.
        const std::size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
        switch (rng() % 5) {
        case 0: b.insert(at, 1, RandomByte(rng)); break;
        case 1:
            if (at < b.size()) b[at] = RandomByte(rng);
            break;
        case 2:
            if (at < b.size()) b.erase(at, 1 + rng() % 8);
            break;
        case 3: b.insert(at, kWords[rng() % std::size(kWords)]); break;
        default: // repeat a piece, as long lines and many fields come about
            // "abc" at position 1 with a piece of 2 becomes "abcbc".
            if (at < b.size()) b.insert(at, b.substr(at, 1 + rng() % 16), 0, std::string::npos);
            break;
        }
    }
    return b;
}

class FuzzReplay : public testing::TestWithParam<std::string> {
protected:
    const Target &target() const {
        for (const Target &t : Targets())
            if (t.name == GetParam()) return t;
        throw std::logic_error("no target " + GetParam());
    }
};

std::vector<std::string> TargetNames() {
    std::vector<std::string> names;
    for (const Target &t : Targets()) names.push_back(t.name);
    return names;
}

TEST(FuzzCorpus, EveryTargetHasSeedsAndEverySeedFolderATarget) {
    std::set<std::string> names;
    for (const Target &t : Targets()) {
        names.insert(t.name);
        EXPECT_FALSE(Seeds(t.name).empty()) << "no seeds in " << (kCorpus / t.name);
    }
    // With an empty table the loop above would pass without checking anything.
    EXPECT_FALSE(names.empty());
    // Targets of parts this build leaves out keep their seeds.
    std::istringstream known(CDDB_FUZZ_KNOWN_TARGETS);
    for (std::string name; known >> name;) names.insert(name);
    for (const fs::directory_entry &e : fs::directory_iterator(kCorpus))
        EXPECT_TRUE(names.contains(e.path().filename().string())) << "seeds of no target: " << e.path();
}

TEST_P(FuzzReplay, SeedsAndTheirCuts) {
    Replay replay(target());
    const std::vector<Bytes> seeds = Seeds(GetParam());
    for (const Bytes &seed : seeds) {
        replay.Run(seed, "seed");
        // Prefixes and suffixes, as a reply cut short or joined late.
        const std::size_t step = std::max<std::size_t>(1, seed.size() / kCutsPerSeed);
        // 480 bytes give a step of 10 and 48 cuts, 30 bytes a step of 1 and 30 cuts. The first cut
        // runs the empty input and the whole seed again.
        for (std::size_t n = 0; n < seed.size(); n += step) {
            replay.Run(seed.substr(0, n), "prefix");
            replay.Run(seed.substr(n), "suffix");
        }
    }
}

TEST_P(FuzzReplay, SplicedMutatedAndRandom) {
    Replay replay(target());
    const std::vector<Bytes> seeds = Seeds(GetParam());
    // Picking takes a remainder by the number of seeds, which must not be zero.
    ASSERT_FALSE(seeds.empty());
    std::mt19937 rng(SeedOf(GetParam()));
    const auto pick = [&]() -> const Bytes & { return seeds[rng() % seeds.size()]; };
    for (int i = 0; i < kSplices; ++i) {
        const Bytes &a = pick(), &b = pick();
        // The + 1 lets a cut fall at the very end, so either part may be whole or empty.
        replay.Run(a.substr(0, rng() % (a.size() + 1)) + b.substr(rng() % (b.size() + 1)), "splice");
    }
    for (int i = 0; i < kMutations; ++i) replay.Run(Mutate(pick(), rng), "mutation");
    for (int i = 0; i < kRandomInputs; ++i) {
        Bytes b(rng() % (kRandomMaxSize + 1), '\0');
        for (char &c : b) c = RandomByte(rng);
        replay.Run(b, "random");
    }
}

// gtest evaluates the names in InitGoogleTest, after static initialisation, when the table is
// filled. They become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(TargetNames()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

} // namespace
} // namespace cddb::fuzz
