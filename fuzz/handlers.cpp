// Fuzz target: the reply handler of every command. The first byte picks the
// command (a few codes around the valid ones too), the rest is the reply.
#include "cddb/commands.h"
#include "fuzz_target.h"
#include "xmcd/xmcd.h"

#include "cddb.h"

#include <cstring>

namespace {

using std::string_view;

bool HasNoSpaceOrCr(const char *s) { return s && std::strpbrk(s, " \r") == nullptr; }

void CheckWhom(const CddbWhomResult &r) {
    FUZZ_CHECK(HasNoSpaceOrCr(r.header1) && HasNoSpaceOrCr(r.header2) && HasNoSpaceOrCr(r.header3));
    FUZZ_CHECK(r.count >= 0 && r.count % 4 == 0 && r.entries);
    for (int32_t i = 0; i < r.count; ++i) FUZZ_CHECK(HasNoSpaceOrCr(r.entries[i]));
}

void CheckQuery(const CddbQueryResult &r) {
    FUZZ_CHECK(r.count >= 1 && r.categories && r.discids && r.artists && r.titles);
    for (int32_t i = 0; i < r.count; ++i) {
        FUZZ_CHECK(HasNoSpaceOrCr(r.categories[i]) && HasNoSpaceOrCr(r.discids[i]));
        FUZZ_CHECK(r.artists[i] && !std::strchr(r.artists[i], '\r'));
        FUZZ_CHECK(r.titles[i] && !std::strchr(r.titles[i], '\r'));
    }
}

void CheckRead(const CddbReadResult &r) {
    FUZZ_CHECK(r.category && !std::strchr(r.category, ' '));
    FUZZ_CHECK(r.discid && r.artist && r.title && r.extd && r.year && r.genre);
    FUZZ_CHECK(r.count >= 0 && r.count <= 100 && r.ttitles && r.extts);
    for (int i = 0; i < 100; ++i) FUZZ_CHECK(r.ttitles[i] && r.extts[i]);
}

// The status codes after which the command delivers a result.
bool Delivers(int32_t command, string_view reply) {
    const auto code = [&](string_view c) { return reply.starts_with(c) && reply.substr(3).starts_with(' '); };
    switch (command) {
    case cddb::ClientMsgVer: return code("200") || code("211");
    case cddb::ClientMsgQuery: return code("200") || code("210") || code("211");
    case cddb::ClientMsgSubmit: return false;
    default: return code("210");
    }
}

} // namespace

CDDB_FUZZ_TARGET(handlers) {
    cddb::fuzz::Input in(data, size);
    const int32_t command = 0x7FFF + in.Byte() % 13; // 0x7FFF..0x800B
    const string_view reply = in.Rest();
    const bool known = command >= int32_t{cddb::ClientMsgWhom} && command <= int32_t{cddb::ClientMsgSubmit};

    const cddb::Command *row = cddb::FindCommand(static_cast<uint32_t>(command));
    FUZZ_CHECK((row != nullptr) == known);
    if (!row) return 0;
    cddb::ReplyOutcome outcome = row->handle(reply);
    // Each reply either delivers a result or says why not, never both.
    FUZZ_CHECK((outcome.result != nullptr) != !outcome.log.empty());
    FUZZ_CHECK(!outcome.result || Delivers(command, reply));
    if (command == cddb::ClientMsgSubmit)
        for (const std::string &line : outcome.log)
            FUZZ_CHECK(line.empty() || (line.back() != '\r' && line.back() != '\n'));

    if (outcome.result) {
        switch (command) {
        case cddb::ClientMsgWhom: CheckWhom(*static_cast<CddbWhomResult *>(outcome.result)); break;
        case cddb::ClientMsgQuery: CheckQuery(*static_cast<CddbQueryResult *>(outcome.result)); break;
        case cddb::ClientMsgRead: CheckRead(*static_cast<CddbReadResult *>(outcome.result)); break;
        default: {
            // A text result is a piece of the reply.
            const char *text = static_cast<const char *>(outcome.result);
            FUZZ_CHECK(reply.find(text) != string_view::npos);
            break;
        }
        }
        // Released once here: the leak checker and the allocator catch none
        // or twice.
        cddb::FreeResult(row->result, outcome.result);
    }
    return 0;
}
