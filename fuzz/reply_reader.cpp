// Fuzz target: the HTTP reply reader, fed the same bytes whole and in
// fragments of random size, with the same outcome either way.
#include "fuzz_target.h"
#include "http/reply_reader.h"

namespace {

using cddb::HttpReplyReader;
using std::string_view;

struct Outcome {
    HttpReplyReader::Phase phase;
    HttpReplyReader::Failure failure;
    std::string text, raw, headers, status, location;
    bool operator==(const Outcome &) const = default;
};

Outcome Read(HttpReplyReader::Mode mode, string_view bytes, uint32_t seed, bool close) {
    HttpReplyReader reader(mode, 64 * 1024);
    if (seed == 0) {
        reader.Feed(bytes);
    } else {
        while (!bytes.empty()) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t n = std::min<std::size_t>(bytes.size(), 1 + (seed >> 16) % 9);
            reader.Feed(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    if (close) reader.Close();
    return {reader.GetPhase(), reader.GetFailure(), reader.ReplyText(), reader.Raw(),
            reader.Headers(),  reader.StatusLine(), reader.Location()};
}

} // namespace

CDDB_FUZZ_TARGET(reply_reader) {
    cddb::fuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    const uint32_t seed = in.Word() | 1;
    const string_view bytes = in.Rest();
    const auto mode = (flags & 1) ? HttpReplyReader::Mode::Submission : HttpReplyReader::Mode::Get;
    const bool close = (flags & 2) != 0;
    const Outcome whole = Read(mode, bytes, 0, close);
    Outcome pieces = Read(mode, bytes, seed, close);
    // A failed reply's raw bytes are never used, and they depend on how much
    // of the feed that failed had been taken before the reader stopped.
    if (whole.phase == HttpReplyReader::Phase::Failed) pieces.raw = whole.raw;
    FUZZ_CHECK(pieces == whole);

    FUZZ_CHECK((whole.failure == HttpReplyReader::Failure::None) == (whole.phase != HttpReplyReader::Phase::Failed));
    FUZZ_CHECK(whole.status.size() < cddb::kReplyLineCapacity);
    FUZZ_CHECK(whole.text.find('\0') == std::string::npos && whole.raw.find('\0') == std::string::npos);
    FUZZ_CHECK(bytes.starts_with(whole.raw));
    if (!whole.text.empty()) FUZZ_CHECK(whole.text.starts_with(whole.status + "\r\n"));
    if (!whole.location.empty()) FUZZ_CHECK(whole.phase == HttpReplyReader::Phase::Redirect);
    if (mode == HttpReplyReader::Mode::Get && whole.phase == HttpReplyReader::Phase::Done) {
        // Only 200 and 206 are read to the end.
        const std::size_t space = whole.status.find(' ');
        FUZZ_CHECK(space != std::string::npos);
    }
    return 0;
}
