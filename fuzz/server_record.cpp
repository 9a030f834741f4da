// Fuzz target: the server's reading of xmcd records: line ends, the comment
// block, the facts the index keeps, the record checks and disc identifiers.
#include "fuzz_target.h"

#include "record.h"

#include <algorithm>
#include <string>

CDDB_FUZZ_TARGET(server_record) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    // Each CR LF loses its CR (a CR before it stays), and the last line is ended.
    const std::string normal = cddb::server::NormalizeLineEnds(text);
    FUZZ_CHECK(normal.empty() || normal.ends_with('\n'));
    FUZZ_CHECK(std::count(normal.begin(), normal.end(), '\n') ==
               std::count(text.begin(), text.end(), '\n') + (!text.empty() && !text.ends_with('\n')));

    const cddb::server::XmcdComments comments = cddb::server::ParseXmcdComments(normal);
    FUZZ_CHECK(comments.offsets.empty() || comments.offsetsHeading);
    if (const std::optional<uint32_t> id = cddb::server::ComputedDiscId(comments)) {
        FUZZ_CHECK(!comments.offsets.empty() && comments.offsets.size() <= cddb::server::kMaxRecordTracks);
        FUZZ_CHECK((*id & 0xFF) == comments.offsets.size());
    }
    if (const std::optional<cddb::server::RecordFacts> facts = cddb::server::ReadRecordFacts(normal)) {
        FUZZ_CHECK(!facts->comments.offsets.empty() && facts->comments.discLength);
        FUZZ_CHECK(*facts->comments.discLength <= cddb::server::kMaxDiscSeconds);
        FUZZ_CHECK(facts->dtitle.find('\n') == std::string::npos);
    }
    // A record without a problem is one the index can keep.
    if (!cddb::server::FindRecordProblem(normal)) FUZZ_CHECK(cddb::server::ReadRecordFacts(normal).has_value());

    // Identifiers: the first line's as written, and back from their text.
    const std::string_view first = text.substr(0, text.find('\n'));
    if (const std::optional<uint32_t> id = cddb::server::ParseDiscId8(first))
        FUZZ_CHECK(cddb::server::ParseDiscId8(cddb::server::DiscIdText(*id)) == id);
    if (const std::optional<uint32_t> id = cddb::server::ParseDiscIdLoose(first)) {
        FUZZ_CHECK(first.size() >= 1 && first.size() <= 8);
        FUZZ_CHECK(cddb::server::ParseDiscIdLoose(cddb::server::DiscIdText(*id)) == id);
    }
    return 0;
}
