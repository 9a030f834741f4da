// Fuzz target: composing a submission from a record made of the input, then
// reading it back; and the submission header block.
#include "fuzz_target.h"
#include "xmcd/xmcd.h"

#include "base/results.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace {

using cddb::fuzz::UpToNul;
using std::string_view;

// A CR the writer cannot keep: one not followed by LF.
bool HasLoneCr(string_view s) {
    for (std::size_t i = s.find('\r'); i != string_view::npos; i = s.find('\r', i + 1))
        if (i + 1 == s.size() || s[i + 1] != '\n') return true;
    return false;
}

// What a reader gets back: every line break as CR LF.
std::string AsRead(string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
        out += s[i];
    }
    return out;
}

// A field comes back as written, but for its line breaks; a lone CR is
// outside the promise, as its line end may swallow it.
bool ReadsBack(const char *read, const char *written) {
    const string_view w = written ? written : "";
    if (w.empty()) return read && !*read;
    return HasLoneCr(w) || (read && string_view(read) == AsRead(w));
}

// Track fields compared per input, from a place that turns with the input:
// the read-back is the costly part of the check.
constexpr int kTrackFieldsPerInput = 8;
constexpr int32_t kAlwaysReadBackTracks = 8;

// The record's strings, kept where the record points.
class Fields {
public:
    // A field per piece; null once the input is used up.
    const char *Next(cddb::fuzz::Input &in) {
        if (in.Empty()) return nullptr;
        return store_.emplace_back(UpToNul(in.Piece())).c_str();
    }

private:
    std::deque<std::string> store_;
};

void CheckHeaders(string_view category, uint32_t discid, string_view user, string_view host) {
    const std::optional<std::string> h = cddb::ComposeSubmitHeaders(category, discid, user, host);
    const bool injects = [&] {
        for (string_view s : {category, user, host})
            if (s.find_first_of("\r\n") != string_view::npos) return true;
        return false;
    }();
    FUZZ_CHECK(h.has_value() == !injects);
    if (!h) return;
    // Six lines, each ended by CR LF, and no other line break.
    int lines = 0;
    for (std::size_t i = 0; i < h->size(); ++i) {
        if ((*h)[i] == '\r') FUZZ_CHECK(i + 1 < h->size() && (*h)[i + 1] == '\n');
        if ((*h)[i] == '\n') {
            FUZZ_CHECK(i > 0 && (*h)[i - 1] == '\r');
            ++lines;
        }
    }
    FUZZ_CHECK(lines == 6 && h->ends_with("\r\n"));
    FUZZ_CHECK(h->starts_with("Category: " + std::string(category) + "\r\n"));
}

void CheckLayout(string_view out) {
    FUZZ_CHECK(out.starts_with("# xmcd\n") && out.ends_with("\nPLAYORDER=\n"));
    string_view previous;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t lf = out.find('\n', start);
        FUZZ_CHECK(lf != string_view::npos);
        const string_view line = out.substr(start, lf - start);
        start = lf + 1;
        if (line.starts_with('#')) continue;
        const std::size_t eq = line.find('=');
        FUZZ_CHECK(eq != string_view::npos);
        // A line is continued only once it holds 78 characters.
        if (previous.starts_with(line.substr(0, eq + 1))) FUZZ_CHECK(previous.size() >= 78);
        previous = line;
        // Every character or escape pair starts within the 78 columns, and
        // no pair is split across lines.
        std::size_t i = eq + 1;
        while (i < line.size()) {
            FUZZ_CHECK(i < 78);
            i += line[i] == '\\' ? 2 : 1;
        }
        FUZZ_CHECK(i == line.size());
    }
}

} // namespace

CDDB_FUZZ_TARGET(xmcd_compose) {
    cddb::fuzz::Input in(data, size);
    std::array<int32_t, 102> toc{};
    toc[0] = static_cast<int8_t>(in.Byte());
    const uint8_t flags = in.Byte();
    const uint32_t discid = in.Word();
    const std::size_t words = std::min<std::size_t>(in.Byte(), 101);
    for (std::size_t i = 1; i <= words; ++i) toc[i] = static_cast<int32_t>(in.Word());

    Fields fields;
    const char *category = fields.Next(in);
    const char *user = fields.Next(in);
    const char *host = fields.Next(in);
    CddbSubmitRecord record{};
    record.toc = (flags & 2) ? nullptr : toc.data();
    record.category = category;
    record.artist = fields.Next(in);
    record.title = (flags & 1) ? record.artist : fields.Next(in);
    record.extd = fields.Next(in);
    record.year = fields.Next(in);
    record.genre = fields.Next(in);
    const int32_t n = record.toc ? toc[0] : 0;
    const bool countFits = n >= 0 && n <= 100;
    for (int32_t i = 0; countFits && i < n; ++i) record.ttitle[i] = fields.Next(in);
    for (int32_t i = 0; countFits && i < n; ++i) record.extt[i] = fields.Next(in);

    CheckHeaders(category ? category : "", discid, user ? user : "", host ? host : "");

    std::string out;
    cddb::ComposeXmcd(out, record, discid, 0);
    CheckLayout(out);
    // Reading back costs about a microsecond a line, most of an input's
    // time: a record of a few tracks is always read back, a longer one for
    // one input in four, chosen by the input's hash so that an input always
    // gets the same check.
    const int32_t composed = record.toc ? std::clamp(toc[0], 0, 100) : 0;
    const string_view bytes(reinterpret_cast<const char *>(data), size);
    if (composed > kAlwaysReadBackTracks && std::hash<string_view>{}(bytes) % 4 != 0) return 0;
    cddb::ReadResultPtr r(cddb::ParseXmcd(out));
    FUZZ_CHECK(r && r->discid && r->ttitles && r->extts);

    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(discid));
    FUZZ_CHECK(string_view(r->discid) == hex);
    // The composed revision comment reads back.
    const std::optional<cddb::RevisionSeen> seen = cddb::FindRevision(r->discid, out);
    FUZZ_CHECK((discid ? seen == cddb::RevisionSeen{discid, 0} : !seen.has_value()));
    if (!countFits) return 0;

    FUZZ_CHECK(r->count == n);
    FUZZ_CHECK(ReadsBack(r->extd, record.extd));
    FUZZ_CHECK(ReadsBack(r->year, record.year));
    FUZZ_CHECK(ReadsBack(r->genre, record.genre));
    for (int k = 0; n > 0 && k < std::min(kTrackFieldsPerInput, 2 * n); ++k) {
        const int f = static_cast<int>((size + k) % (2 * n)), i = f % n;
        if (f < n) FUZZ_CHECK(ReadsBack(r->ttitles[i], record.ttitle[i]));
        else FUZZ_CHECK(ReadsBack(r->extts[i], record.extt[i]));
    }
    for (int i = n; i < 100; ++i) FUZZ_CHECK(!*r->ttitles[i] && !*r->extts[i]); // no track beyond the count

    // "artist / title" splits back only when the slash and spaces around it
    // are the composer's own.
    const string_view artist = record.artist ? record.artist : "";
    const string_view title = record.title ? record.title : "";
    if (artist.find('/') == string_view::npos && !artist.ends_with(' ') && !title.starts_with(' ')) {
        FUZZ_CHECK(ReadsBack(r->artist, record.artist));
        FUZZ_CHECK(ReadsBack(r->title, record.title));
    }
    return 0;
}
