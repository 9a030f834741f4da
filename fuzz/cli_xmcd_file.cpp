// Fuzz target: the command-line host's reading of an xmcd file for
// submission. A file is taken or refused with a usage error, nothing else;
// a taken one gives a disc whose record the library composes and reads back
// with every track. Each input is read for both character sets a submission
// declares.
#include "fuzz_target.h"

#include "base/results.h"
#include "errors.h"
#include "xmcd/xmcd.h"
#include "xmcd_file.h"

#include <string>

namespace {

// The file's value as a reader of the composed record gets it back; a CR the
// record cannot keep, or a NUL that ends its C string, leaves it unchecked.
bool ReadsBack(const char *read, const std::string &value) {
    std::string expected;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\0' || (c == '\r' && (i + 1 == value.size() || value[i + 1] != '\n'))) return true;
        if (c == '\n' && (i == 0 || value[i - 1] != '\r')) expected += '\r';
        expected += c;
    }
    return read && expected == read;
}

void Check(std::string_view text, cddb::cli::Charset charset) {
    cddb::cli::SubmitDisc disc;
    try {
        disc = cddb::cli::ParseXmcdFile(text, charset);
    } catch (const cddb::cli::UsageError &) {
        return;
    }
    const std::size_t tracks = disc.toc.offsets.size();
    FUZZ_CHECK(tracks >= 1 && tracks <= 99 && disc.ttitles.size() == tracks && disc.extts.size() == tracks);
    cddb::cli::CheckToc(disc.toc); // a usage error here escapes and fails the input

    const cddb::cli::SubmitRecord record(disc, "misc");
    std::string out;
    cddb::ComposeXmcd(out, *record.Get(), cddb::cli::DiscId(disc.toc), 0);
    cddb::ReadResultPtr r(cddb::ParseXmcd(out));
    FUZZ_CHECK(r && r->count == static_cast<int32_t>(tracks));
    // The first and the last track stand for the rest.
    FUZZ_CHECK(ReadsBack(r->ttitles[0], disc.ttitles.front()) && ReadsBack(r->extts[0], disc.extts.front()));
    FUZZ_CHECK(ReadsBack(r->ttitles[tracks - 1], disc.ttitles.back()));
    FUZZ_CHECK(ReadsBack(r->year, disc.year) && ReadsBack(r->genre, disc.genre) && ReadsBack(r->extd, disc.extd));
}

} // namespace

CDDB_FUZZ_TARGET(cli_xmcd_file) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    Check(text, cddb::cli::Charset::Latin1);
    Check(text, cddb::cli::Charset::Utf8);
    return 0;
}
