// The search pages and the JSON API beside the CDDB scripts:
//   /  /search?q=  /disc/{category}/{discid}  /static/style.css
//   /api/v1/search  /api/v1/discs/{category}/{discid}[/xmcd]  /api/v1/lookup
// From a request to its reply, over the database and its search index.
#pragma once

#include "http_exchange.h"

namespace cddb::server {

class SearchIndex;

constexpr std::size_t kMaxSearchLimit = 100;
constexpr std::size_t kDefaultSearchLimit = 20;

// Whether a request's path, as sent, is one of those above.
bool IsWebPath(std::string_view path);
// Whether answering it runs a search (the expensive kind).
bool IsSearchPath(std::string_view path);
// search may be null: search is off, and says so.
HttpResponse HandleWebRequest(const Database &db, const SearchIndex *search, const HttpRequest &request);

} // namespace cddb::server
