// Fuzz target: reading an xmcd record. The one-pass parser must give what a
// lookup of each key over the split lines gives.
#include "fuzz_target.h"
#include "xmcd/xmcd.h"

#include "base/results.h"

#include <array>
#include <bitset>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unordered_map>

namespace {

using cddb::fuzz::UpToNul;
using std::string_view;

// Lookups are linear in the lines, so each input compares only a few of the
// keys its lines carry with them; which ones turns with the input.
constexpr int kLookupsPerInput = 8;

// The record's keys other than DTITLE, whose value splits in two.
constexpr int kKeys = 4 + 200;
const std::array<std::string, kKeys> &Keys() {
    static const std::array<std::string, kKeys> keys = [] {
        std::array<std::string, kKeys> k{"DISCID", "EXTD", "DYEAR", "DGENRE"};
        for (int i = 0; i < 100; ++i) {
            k[4 + i] = "TTITLE" + std::to_string(i);
            k[104 + i] = "EXTT" + std::to_string(i);
        }
        return k;
    }();
    return keys;
}

// Position of a key among Keys(); -1 for others.
int KeyIndex(string_view key) {
    static const std::unordered_map<string_view, int> index = [] {
        std::unordered_map<string_view, int> m;
        for (int k = 0; k < kKeys; ++k) m.emplace(Keys()[k], k);
        return m;
    }();
    const auto it = index.find(key);
    return it == index.end() ? -1 : it->second;
}

std::string Value(const std::vector<std::string> &lines, string_view key) {
    return cddb::LookupXmcdValue(lines, key).value_or("");
}

bool Same(const char *field, string_view expected) {
    return field && string_view(field) == UpToNul(expected);
}

bool HasRevisionWord(string_view text) {
    static constexpr string_view kWord = "revision:";
    for (std::size_t i = 0; i + kWord.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < kWord.size() && (text[i + k] | 0x20) == kWord[k]) ++k;
        if (k == kWord.size()) return true;
    }
    return false;
}

} // namespace

CDDB_FUZZ_TARGET(xmcd_parse) {
    const string_view text(reinterpret_cast<const char *>(data), size);
    cddb::ReadResultPtr r(cddb::ParseXmcd(text));
    FUZZ_CHECK(r);
    FUZZ_CHECK(!r->category); // the read handler files it
    FUZZ_CHECK(r->ttitles && r->extts && r->count >= 0 && r->count <= 100);

    const std::vector<std::string> lines = cddb::SplitXmcdLines(text);
    // A lookup finds a key on exactly the lines whose text before the first
    // '=' is that key; a key on no line has no value.
    std::bitset<kKeys> carried;
    for (const std::string &line : lines) {
        for (std::size_t lf = line.find('\n'); lf != std::string::npos; lf = line.find('\n', lf + 1))
            FUZZ_CHECK(lf > 0 && line[lf - 1] == '\r'); // only an escape makes a line break
        const std::size_t eq = line.find('=');
        const int k = eq == std::string::npos ? -1 : KeyIndex(string_view(line).substr(0, eq));
        if (k >= 0) carried.set(k);
    }

    const std::array<std::string, kKeys> &keys = Keys();
    const auto field = [&](int k) -> const char * {
        if (k < 4) return std::array{r->discid, r->extd, r->year, r->genre}[k];
        return k < 104 ? r->ttitles[k - 4] : r->extts[k - 104];
    };
    int lookups = kLookupsPerInput;
    const std::size_t first = std::hash<string_view>{}(text) % kKeys;
    for (std::size_t n = 0; n < kKeys; ++n) {
        const int k = static_cast<int>((first + n) % kKeys);
        if (!carried[k]) FUZZ_CHECK(Same(field(k), ""));
        else if (lookups-- > 0) FUZZ_CHECK(Same(field(k), Value(lines, keys[k])));
    }
    int32_t count = 0;
    for (int i = 0; i < 100; ++i)
        if (carried[4 + i]) count = i + 1;
    FUZZ_CHECK(r->count == count);

    // "artist / title" split at the first " / ", else at the first slash;
    // both the whole value when there is no slash.
    const std::string dtitle = Value(lines, "DTITLE");
    const std::size_t spaced = dtitle.find(" / ");
    const std::size_t slash = spaced != std::string::npos ? spaced + 1 : dtitle.find('/');
    if (slash == std::string::npos) {
        FUZZ_CHECK(Same(r->artist, dtitle) && Same(r->title, dtitle));
    } else {
        string_view artist = string_view(dtitle).substr(0, slash);
        string_view title = string_view(dtitle).substr(slash + 1);
        while (!artist.empty() && artist.back() == ' ') artist.remove_suffix(1);
        while (!title.empty() && title.front() == ' ') title.remove_prefix(1);
        FUZZ_CHECK(Same(r->artist, artist) && Same(r->title, title));
    }

    // Without a revision comment no revision is named.
    if (!HasRevisionWord(text)) FUZZ_CHECK(!cddb::FindRevision(r->discid, text));
    return 0;
}
