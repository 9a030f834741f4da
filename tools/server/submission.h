// Submissions to submit.cgi: every check runs before anything is written,
// then the record is stored.
#pragma once

#include "access_rules.h"
#include "database.h"

#include <map>
#include <string>
#include <string_view>

namespace cddb::server {

// Header names in lower case.
using HeaderMap = std::map<std::string, std::string>;

// A record that passed every check, ready to store.
struct CheckedRecord {
    std::string category; // as kCategories spells it
    uint32_t discid = 0;
    std::string text; // UTF-8, LF line ends
    RecordFacts facts;
};

struct SubmissionVerdict {
    std::optional<CheckedRecord> record; // set when every check passed
    std::string reply;                   // the refusal, with CR LF, otherwise
    bool testOnly = false;
};

// Every check of a submission, writing nothing: bytes in, verdict out.
SubmissionVerdict CheckSubmission(const HeaderMap &headers, std::string_view body);

// Where a submission goes, and whether its sender may submit at all.
struct SubmissionRoute {
    SubmissionPolicy policy = SubmissionPolicy::Direct;
    std::string spool;   // the review folder, for Spool
    bool allowed = true; // the post rules let the sender submit
    std::string from;    // the sender's address, kept with a spooled entry
};

// The reply line (with CR LF) for the submission of body under headers.
std::string HandleSubmission(Database &db, const HeaderMap &headers, std::string_view body,
                             const SubmissionRoute &route = {});

bool PlausibleEmail(std::string_view address);

} // namespace cddb::server
