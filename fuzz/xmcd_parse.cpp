// Fuzz target: reading an xmcd record. The one-pass parser must give what a
// lookup of each key over the split lines gives.
#include "fuzz_target.h"
#include "xmcd/xmcd.h"

#include "api/results.h"

#include <cstdlib>
#include <memory>

namespace {

using cddb::fuzz::UpToNul;
using std::string_view;

struct ReadResultFree {
    void operator()(CddbReadResult *r) const { cddb::FreeReadResult(r); }
};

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
    cddb::ClearRevisions();
    std::unique_ptr<CddbReadResult, ReadResultFree> r(cddb::ParseXmcd(text));
    FUZZ_CHECK(r);
    FUZZ_CHECK(!r->category); // the read handler files it
    FUZZ_CHECK(r->ttitles && r->extts && r->count >= 0 && r->count <= 100);

    const std::vector<std::string> lines = cddb::SplitXmcdLines(text);
    for (const std::string &line : lines)
        for (std::size_t lf = line.find('\n'); lf != std::string::npos; lf = line.find('\n', lf + 1))
            FUZZ_CHECK(lf > 0 && line[lf - 1] == '\r'); // only an escape makes a line break

    FUZZ_CHECK(Same(r->discid, Value(lines, "DISCID")));
    FUZZ_CHECK(Same(r->extd, Value(lines, "EXTD")));
    FUZZ_CHECK(Same(r->year, Value(lines, "DYEAR")));
    FUZZ_CHECK(Same(r->genre, Value(lines, "DGENRE")));
    int32_t count = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string n = std::to_string(i);
        if (cddb::LookupXmcdValue(lines, "TTITLE" + n)) count = i + 1;
        FUZZ_CHECK(Same(r->ttitles[i], Value(lines, "TTITLE" + n)));
        FUZZ_CHECK(Same(r->extts[i], Value(lines, "EXTT" + n)));
    }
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

    // Without a revision comment the table learns nothing.
    const auto id = static_cast<uint32_t>(std::strtoul(r->discid, nullptr, 16));
    if (!HasRevisionWord(text)) FUZZ_CHECK(cddb::NextRevision(id) == 0);
    cddb::ClearRevisions();
    return 0;
}
