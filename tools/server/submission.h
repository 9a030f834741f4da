// Submissions to submit.cgi: every check runs before anything is written,
// then the record is stored.
#pragma once

#include "database.h"

#include <map>
#include <string>
#include <string_view>

namespace cddb::server {

// Header names in lower case.
using HeaderMap = std::map<std::string, std::string>;

// The reply line (with CR LF) for the submission of body under headers.
std::string HandleSubmission(Database &db, const HeaderMap &headers, std::string_view body);

bool PlausibleEmail(std::string_view address);

} // namespace cddb::server
