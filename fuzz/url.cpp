// Fuzz target: percent-encoding and the command texts built from values a
// server or a host chose. No value may add a word or a field to a command.
#include "cddb/discid.h"
#include "api/settings.h"
#include "cddb/commands.h"
#include "cddb/url.h"
#include "fuzz_target.h"

#include <array>
#include <cstdio>

namespace {

using std::string_view;

// Decode uses this set both ways: a raw character must be in it and an escaped one must not, so
// each byte has one accepted spelling.
bool Unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The -1 makes Decode's digit check fail, so an escape such as "%2f" is refused where "%2F"
// passes.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1; // lower case is never written
}

// Decodes text that must hold only unreserved characters and %XX.
std::string Decode(string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            FUZZ_CHECK(Unreserved(text[i]));
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "a%20" the escape starts at 1 and 3 < 4 holds,
        // while a trailing "%2" fails before it is indexed.
        FUZZ_CHECK(i + 2 < text.size());
        const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
        FUZZ_CHECK(hi >= 0 && lo >= 0);
        // An unreserved byte is never encoded.
        FUZZ_CHECK(!Unreserved(static_cast<char>(hi * 16 + lo)));
        out += static_cast<char>(hi * 16 + lo);
        // Steps over the two digits; the loop's own increment steps over the "%".
        i += 2;
    }
    return out;
}

// Empty parts are kept, so n separators always give n + 1 parts: "a++b" gives "a", "" and "b", and
// empty text gives one empty part. A separator that slipped in unencoded therefore shows in the
// count the callers check. The parts are views into text, whose bytes must outlive them.
std::vector<string_view> Split(string_view text, char separator) {
    std::vector<string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// A minus sign is allowed because the table's entries are arbitrary 32-bit words; a lone "-" is
// not a number.
bool Decimal(string_view s) {
    if (s.starts_with('-')) s.remove_prefix(1);
    return !s.empty() && s.find_first_not_of("0123456789") == string_view::npos;
}

// "<cgi>?cmd=<words>&hello=<user>+<host>+<client>+<version>&proto=5": the
// command's words, each checked against its value by the caller.
std::vector<string_view> CommandWords(string_view url, const cddb::CddbRequest &r) {
    FUZZ_CHECK(url.starts_with(r.cgiPath + "?cmd="));
    // The 5 is the length of "?cmd=". Splitting comes before any decoding, so only separators that
    // stand raw in the URL count.
    const std::vector<string_view> fields = Split(url.substr(r.cgiPath.size() + 5), '&');
    // A raw "&" in any value would make a fourth field; the count also guards the indexing below.
    FUZZ_CHECK(fields.size() == 3);
    FUZZ_CHECK(fields[2] == "proto=" + std::to_string(r.protocolLevel));
    FUZZ_CHECK(fields[1].starts_with("hello="));
    const std::vector<string_view> hello = Split(fields[1].substr(6), '+');
    FUZZ_CHECK(hello.size() == 4);
    // Blanks go as "_": a hello field is one word.
    auto word = [](std::string v) {
        for (char &c : v)
            if (c == ' ' || c == '\t') c = '_';
        return v;
    };
    FUZZ_CHECK(Decode(hello[0]) == word(r.userName) && Decode(hello[1]) == word(r.hostName));
    FUZZ_CHECK(Decode(hello[2]) == cddb::kClientName && Decode(hello[3]) == cddb::kClientVersion);
    // The words are returned still encoded, as views into url; the caller decodes those that carry
    // values.
    return Split(fields[0], '+');
}

} // namespace

CDDB_FUZZ_TARGET(url) {
    cddb::fuzz::Input in(data, size);
    const uint32_t code = 0x7FFF + in.Byte() % 12; // 0x7FFF..0x800A
    cddb::CddbRequest r;
    r.cgiPath = "/~cddb/cddb.cgi";
    r.userName = in.Piece();
    r.hostName = in.Piece();
    const string_view category = in.Piece();
    const string_view discid = in.Piece();
    std::array<int32_t, cddb::kTocSize> toc{};
    // The remainder runs from 0 to kMaxTracks inclusive, so both an empty and a full disc occur.
    // Entries the input does not reach stay zero.
    toc[0] = in.Byte() % (cddb::kMaxTracks + 1);
    for (std::size_t i = 1; i < toc.size() && !in.Empty(); ++i) toc[i] = static_cast<int32_t>(in.Word());

    // Decode also checks the spelling, so this tests more than the round trip.
    for (string_view value : {string_view(r.userName), string_view(r.hostName), category, discid}) {
        const std::string encoded = cddb::PercentEncode(value);
        FUZZ_CHECK(Decode(encoded) == value);
    }

    const cddb::CddbQueryBlock block = cddb::MakeQueryBlock(toc.data());
    const std::string url = cddb::ComposeCommandUrl(r, code, &block, category, discid);
    // Codes outside this range must give no URL at all, which leaves nothing to split.
    if (code < cddb::ClientMsgWhom || code > cddb::ClientMsgStat) {
        FUZZ_CHECK(url.empty());
        return 0;
    }
    const std::vector<string_view> words = CommandWords(url, r);
    if (code == cddb::ClientMsgRead) {
        // Four words whatever the values hold: a category "a+b" has to arrive as "a%2Bb", or it
        // would count as two.
        FUZZ_CHECK(words.size() == 4 && words[0] == "cddb" && words[1] == "read");
        FUZZ_CHECK(Decode(words[2]) == category && Decode(words[3]) == discid);
    } else if (code == cddb::ClientMsgQuery) {
        // id, count, an offset per track, length.
        FUZZ_CHECK(words.size() == 5 + static_cast<std::size_t>(toc[0]));
        FUZZ_CHECK(words[0] == "cddb" && words[1] == "query");
        // Eight hex digits and the NUL; "%08x" keeps leading zeros, so the comparison covers the
        // full width.
        char id[9];
        std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(cddb::ComputeDiscId(toc.data())));
        FUZZ_CHECK(words[2] == id && words[3] == std::to_string(toc[0]));
        // With two tracks there are 5 + 2 = 7 words: 4 and 5 are the offsets, 6 the length.
        for (std::size_t i = 4; i < words.size(); ++i) FUZZ_CHECK(Decimal(words[i]));
    } else {
        FUZZ_CHECK(!words.empty());
        // Letters alone leave no room for an escape, digit or punctuation taken from a value.
        for (string_view w : words)
            FUZZ_CHECK(!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == string_view::npos);
    }
    return 0;
}
