// Fuzz target: the command-line host's table of contents. The input is its
// arguments, split at NUL bytes. A table is taken or refused with a usage
// error, nothing else; a taken one describes a disc, and its identifier is
// the library's.
#include "fuzz_target.h"

#include "cddb/discid.h"
#include "errors.h"
#include "toc.h"

#include <string>
#include <vector>

CDDB_FUZZ_TARGET(cli_toc) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) args.emplace_back();
        else args.back() += static_cast<char>(data[i]);
    }
    cddb::cli::Toc toc;
    try {
        toc = cddb::cli::ParseToc(args);
    } catch (const cddb::cli::UsageError &e) {
        FUZZ_CHECK(std::string(e.what()).starts_with("TOC: "));
        return 0;
    }
    FUZZ_CHECK(toc.first >= 1 && toc.last <= 99 && toc.Tracks() == toc.last - toc.first + 1);
    FUZZ_CHECK(toc.offsets.front() >= cddb::cli::kLeadInFrames && toc.leadOut <= cddb::cli::kMaxFrame);
    for (std::size_t i = 1; i < toc.offsets.size(); ++i) FUZZ_CHECK(toc.offsets[i - 1] < toc.offsets[i]);
    FUZZ_CHECK(toc.offsets.back() < toc.leadOut);

    CddbToc table;
    cddb::cli::FillLibraryToc(toc, table);
    const uint32_t id = cddb::cli::DiscId(toc);
    FUZZ_CHECK(id == cddb::ComputeDiscId(table));
    // The cd-discid line reads back as the same table.
    const std::string line = cddb::cli::DiscIdLine(toc);
    FUZZ_CHECK(line.starts_with(cddb::cli::DiscIdHex(id) + " " + std::to_string(toc.Tracks()) + " "));
    FUZZ_CHECK(line.ends_with(" " + std::to_string(cddb::cli::DiscSeconds(toc))));
    return 0;
}
