// Fuzz target: the search's text rules: the query read into terms and the
// FTS5 expression made of them, and the page text escaped, over any bytes.
#include "fuzz_target.h"

#include "disc_view.h"
#include "search_query.h"
#include "web_pages.h"

#include <string>

CDDB_FUZZ_TARGET(server_search) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    cddb::server::SearchQuery query;
    if (!cddb::server::ParseSearchQuery(text, query)) {
        FUZZ_CHECK(text.size() <= cddb::server::kMaxSearchQueryBytes);
        FUZZ_CHECK(query.terms.size() <= cddb::server::kMaxSearchTerms);
        const std::string expression = cddb::server::Fts5MatchExpression(query);
        // Every quote typed is doubled inside an FTS5 string: the strings
        // open and close in pairs, so nothing typed ends one early.
        std::size_t quotes = 0;
        for (char c : expression) quotes += c == '"';
        FUZZ_CHECK(quotes % 2 == 0);
        FUZZ_CHECK(query.terms.empty() == expression.empty());
    }

    // Escaped text holds no markup, no control but tab and line ends.
    const std::string escaped = cddb::server::EscapeHtml(text);
    for (char c : escaped) {
        FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'');
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r');
    }
    for (char c : cddb::server::EscapeUrlComponent(text)) FUZZ_CHECK(c != '&' && c != '"' && c != ' ' && c != '<');

    // The same bytes as a record: every track has its place.
    const cddb::server::DiscView view = cddb::server::ReadDiscView(text);
    FUZZ_CHECK(view.tracks.size() <= 100);
    for (const auto &t : view.tracks) FUZZ_CHECK(t.lengthSeconds >= 0);
    return 0;
}
