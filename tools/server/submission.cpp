// Header checks, record checks and the store of a submission.
#include "submission.h"

#include "event_log.h"

#include "base/text.h"
#include "charset.h"
#include "commands.h"
#include "spool.h"

#include <algorithm>
#include <cstdio>

namespace cddb::server {

namespace {

std::string Reply(std::string text) { return text + "\r\n"; }

// An empty value counts as missing. The map is searched as it is, so the name must be given in
// lower case.
std::optional<std::string> Header(const HeaderMap &h, const std::string &lowerName) {
    auto it = h.find(lowerName);
    if (it == h.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

} // namespace

// Tests the form only; nothing is looked up or sent. Quoted local parts and bracketed address
// literals are refused, because quotes, brackets and colons are not among the characters allowed.
bool PlausibleEmail(std::string_view a) {
    const std::size_t at = a.find('@');
    if (a.size() > 254 || at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos)
        return false;
    const std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos)
        return false;
    static constexpr std::string_view kLocalExtra = "!#$%&'*+/=?^_`{|}~.-";
    for (char c : local)
        if (!IsAlnum(c) && kLocalExtra.find(c) == std::string_view::npos) return false;
    // One label ("localhost") is allowed: a studio's own server has such hosts.
    std::size_t start = 0;
    // Walks the labels between the dots. The test for an empty label also catches an empty domain,
    // doubled dots and a final dot: in "b." the second label starts at 2, the end of the text, and
    // is empty.
    for (;;) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!IsAlnum(c) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Either record is set, or reply holds the refusal; HandleSubmission tells the two apart by record
// alone. Nothing is stored here. The headers are judged before the body, so the client hears of
// the first fault in that order.
SubmissionVerdict CheckSubmission(const HeaderMap &headers, std::string_view body) {
    SubmissionVerdict v;
    const auto refuse = [&](std::string text) {
        v.reply = Reply(std::move(text));
        return v;
    };
    // Once this loop is through, the four headers below are present and not empty, so they can be
    // dereferenced without a test.
    for (const char *name : {"Category", "Discid", "User-Email", "Submit-Mode"})
        if (!Header(headers, LowerAscii(name)))
            return refuse(std::string("500 Missing required header information: ") + name + ".");
    const std::string category = *Header(headers, "category");
    const std::string discidText = *Header(headers, "discid");
    const std::string email = *Header(headers, "user-email");
    const std::string mode = LowerAscii(*Header(headers, "submit-mode"));

    const int categoryIndex = CategoryIndex(category);
    if (categoryIndex < 0) return refuse("501 Invalid category: " + Echo(category) + ".");
    const auto discid = ParseDiscId8(discidText);
    if (!discid) return refuse("501 Invalid disc ID: " + Echo(discidText) + ", 8 hexadecimal digits expected.");
    if (!PlausibleEmail(email)) return refuse("501 Invalid e-mail address: " + Echo(email) + ".");
    if (mode != "submit" && mode != "test")
        return refuse("501 Invalid Submit-Mode: " + Echo(mode) + ", submit or test expected.");
    // A client that names no charset is taken to send Latin-1.
    const std::string charsetName = Header(headers, "charset").value_or("ISO-8859-1");
    const auto charset = ParseCharsetName(charsetName);
    if (!charset) return refuse("501 Unsupported charset: " + Echo(charsetName) + ", ISO-8859-1 or UTF-8 expected.");

    if (body.empty()) return refuse("500 Invalid database entry: the request holds no record.");
    // Text declared Latin-1 that reads as UTF-8 beyond ASCII would be stored
    // double-encoded.
    if (*charset == Charset::Latin1 && IsValidUtf8(body) && !IsAscii(body))
        return refuse("500 Entry rejected: looks like UTF-8.");
    const auto utf8 = ToUtf8(body, *charset);
    if (!utf8) return refuse("501 The record is not valid UTF-8, as its charset says it is.");
    CheckedRecord record;
    // Done before the check, so that the text checked is the very text that is stored or spooled.
    // The spool also needs plain line feeds, as its header ends at the first pair of them.
    record.text = NormalizeLineEnds(*utf8);
    if (auto refusal = CheckRecordText(*discid, record.text, true, &record.facts)) return refuse(*refusal);
    // The table's spelling is used, not the client's. SpoolFileText relies on this, since it
    // writes the category without passing it through OneLine.
    record.category = std::string(kCategories[static_cast<std::size_t>(categoryIndex)]);
    record.discid = *discid;
    v.testOnly = mode == "test";
    v.record = std::move(record);
    return v;
}

// The server's policy and the client's address are tested first, so a refused client costs no
// parsing. A submission then ends in one of three ways: stored, spooled, or only checked in test
// mode.
std::string HandleSubmission(Database &db, const HeaderMap &headers, std::string_view body,
                             const SubmissionRoute &route) {
    if (route.policy == SubmissionPolicy::Off) return Reply("401 Permission denied: this server takes no submissions.");
    if (!route.allowed) return Reply("401 Permission denied: no submissions are taken from your address.");
    SubmissionVerdict v = CheckSubmission(headers, body);
    if (!v.record) return v.reply;
    const CheckedRecord &r = *v.record;
    // A spooled record is checked against the stored one as a direct store
    // is, and waits in the review folder, not served, until accepted.
    const bool spool = route.policy == SubmissionPolicy::Spool;
    // The last argument asks for the comparison with the stored record without writing it. Test
    // mode and the spool both use it, so a stale revision is refused at once and does not wait for
    // the operator.
    const auto outcome = db.Store(r.category, r.discid, r.text, r.facts, v.testOnly || spool);
    // Stored means here that the record would have been accepted. A test submission skips this
    // branch, leaves no file in the folder, and gets its reply from the switch below.
    if (spool && !v.testOnly && outcome.kind == Database::StoreOutcome::Stored) {
        std::string error;
        // at cannot throw: CheckSubmission has already refused a request without this header.
        if (SpoolRecord(route.spool, r, headers.at("user-email"), route.from, &error))
            return Reply("200 OK, submission has been sent.");
        LogEvent(LogLevel::Error, error);
        return Reply("500 Server error: the entry could not be stored.");
    }
    switch (outcome.kind) {
    case Database::StoreOutcome::Stored: return Reply("200 OK, submission has been sent.");
    case Database::StoreOutcome::Stale:
        return Reply("501 Revision " + std::to_string(r.facts.comments.revision.value_or(0)) +
                     " is not above the stored revision " + std::to_string(outcome.storedRevision) + ".");
    case Database::StoreOutcome::Failed: break;
    }
    // The cause goes to the log only; the client gets a general message.
    LogEvent(LogLevel::Error, outcome.error);
    return Reply("500 Server error: the entry could not be stored.");
}

} // namespace cddb::server
