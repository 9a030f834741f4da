// The search pages as HTML, rendered by the server: no script, one built-in
// style sheet, every text from a record escaped. No I/O.
#pragma once

#include "disc_view.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::server {

// Text for an HTML text node or a quoted attribute: markup characters as
// references, control characters and bytes that are no UTF-8 as U+FFFD
// (tab and line feed stay).
std::string EscapeHtml(std::string_view text);
// A path segment or query value: everything but unreserved ASCII as %XX.
std::string EscapeUrlComponent(std::string_view text);

extern const std::string_view kStyleSheet; // served as /static/style.css

struct ResultRow {
    std::string category, discid, artist, title, year, genre;
    std::size_t tracks = 0;
};

struct ResultsPageData {
    std::string query;
    std::string message; // shown instead of results when not empty
    std::size_t total = 0;
    bool capped = false;
    std::size_t offset = 0, pageSize = 20;
    bool more = false; // a next page exists
    std::vector<ResultRow> rows;
};

std::string RenderHomePage();
std::string RenderResultsPage(const ResultsPageData &data);
std::string RenderDiscPage(std::string_view category, std::string_view discid, const DiscView &disc);
// A page that says what went wrong, with the search form.
std::string RenderMessagePage(int status, std::string_view message);

// "3:07"
std::string MinutesSeconds(int32_t seconds);

} // namespace cddb::server
