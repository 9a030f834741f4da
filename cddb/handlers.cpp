// The reply handlers of every command but read: each frames
// the reply, builds its result from heap blocks of its own, or names the text
// for the status log.
#include "cddb/handlers.h"

#include "base/log_text.h"
#include "base/results.h"
#include "base/text.h"
#include "cddb/framing.h"

#include <memory>

namespace cddb {

namespace {

int32_t CodeOf(std::string_view code) {
    if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// An error code (4xx, 5xx) is the server's refusal; anything else is no
// reply of the command.
int32_t CauseOfCode(int32_t code) {
    return code >= 400 && code <= 599 ? CDDB_OUTCOME_CDDB_REFUSAL : CDDB_OUTCOME_INVALID_REPLY;
}

ReplyOutcome Failure(std::string_view text, int32_t cause = CDDB_OUTCOME_INVALID_REPLY, int32_t code = 0) {
    ReplyOutcome outcome;
    outcome.log.emplace_back(text);
    outcome.cause = cause;
    outcome.code = code;
    return outcome;
}

ReplyOutcome Success(void *result) {
    ReplyOutcome outcome;
    outcome.result = result;
    return outcome;
}

// The text family: "210" delivers the body up to its terminating line.
ReplyOutcome HandleTextReply(std::string_view reply) {
    const FramedReply framed = FrameReply(reply);
    if (framed.code != "210") return RefusalOf(framed);
    return Success(HeapString(CutAtTerminator(framed.body)));
}

// Tokens of a whom body: separated by a run of spaces, a run of CR
// and LF that begins with CR, or spaces followed by such a run; "." ends them.
std::vector<std::string_view> WhomTokens(std::string_view body) {
    std::vector<std::string_view> tokens;
    const std::size_t end = body.size();
    std::size_t p = 0;
    for (;;) {
        const std::size_t t = p;
        while (p < end && body[p] != ' ' && body[p] != '\r') ++p;
        const std::string_view token = body.substr(t, p - t);
        if (token == ".") break;
        tokens.push_back(token);
        if (p < end && body[p] == ' ')
            while (p < end && body[p] == ' ') ++p;
        if (p < end && body[p] == '\r')
            while (p < end && (body[p] == '\r' || body[p] == '\n')) ++p;
        if (p >= end) break;
    }
    return tokens;
}

} // namespace

ReplyOutcome RefusalOf(const FramedReply &framed) {
    const int32_t code = CodeOf(framed.code);
    return Failure(framed.text, CauseOfCode(code), code);
}

ReplyOutcome HandleWhomReply(std::string_view reply) {
    const FramedReply framed = FrameReply(reply);
    if (framed.code != "210") return RefusalOf(framed);
    // The whole body: the tokens stop at "." themselves.
    const std::vector<std::string_view> tokens = WhomTokens(framed.body);
    if (tokens.size() < 3) return Failure(logtext::kWhomParserError);
    const std::size_t n = (tokens.size() - 3) / 4 * 4;

    WhomResultPtr r(HeapRecord<CddbWhomResult>());
    r->header1 = HeapString(tokens[0]);
    r->header2 = HeapString(tokens[1]);
    r->header3 = HeapString(tokens[2]);
    r->entries = HeapStringArray(n);
    r->count = static_cast<int32_t>(n); // null entries are freed harmlessly
    for (std::size_t i = 0; i < n; ++i) r->entries[i] = HeapString(tokens[3 + i]);
    return Success(r.release());
}

ReplyOutcome HandleVerReply(std::string_view reply) {
    const FramedReply framed = FrameReply(reply);
    if (framed.code == "200") return Success(HeapString(framed.text));
    if (framed.code == "211") return Success(HeapString(CutAtTerminator(framed.body)));
    return RefusalOf(framed);
}

ReplyOutcome HandleQueryReply(std::string_view reply) {
    const FramedReply framed = FrameReply(reply);
    std::vector<MatchLine> matches;
    if (framed.code == "200") {
        matches.push_back(SplitMatchLine(framed.text));
    } else if (framed.code == "210" || framed.code == "211") {
        for (std::string_view line : SplitReplyLines(framed.body)) matches.push_back(SplitMatchLine(line));
        if (matches.empty()) return Failure(framed.text, CDDB_OUTCOME_NO_MATCH, CodeOf(framed.code));
    } else if (framed.code == "202") {
        return Failure(framed.text, CDDB_OUTCOME_NO_MATCH, 202);
    } else {
        return RefusalOf(framed);
    }

    const std::size_t n = matches.size();
    QueryResultPtr r(HeapRecord<CddbQueryResult>());
    r->count = static_cast<int32_t>(n); // arrays not yet allocated are skipped by the release
    r->categories = HeapStringArray(n);
    r->discids = HeapStringArray(n);
    r->artists = HeapStringArray(n);
    r->titles = HeapStringArray(n);
    for (std::size_t i = 0; i < n; ++i) {
        r->categories[i] = HeapString(matches[i].category);
        r->discids[i] = HeapString(matches[i].discid);
        r->artists[i] = HeapString(matches[i].artist);
        r->titles[i] = HeapString(matches[i].title);
    }
    return Success(r.release());
}

ReplyOutcome HandleMotdReply(std::string_view reply) { return HandleTextReply(reply); }
ReplyOutcome HandleLscatReply(std::string_view reply) { return HandleTextReply(reply); }
ReplyOutcome HandleSitesReply(std::string_view reply) { return HandleTextReply(reply); }
ReplyOutcome HandleStatReply(std::string_view reply) { return HandleTextReply(reply); }

ReplyOutcome HandleSubmitReply(std::string_view reply) {
    const FramedReply framed = FrameReply(reply);
    std::string text = framed.text;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    // The verdict goes to the log whatever the code.
    const int32_t code = CodeOf(framed.code);
    if (code == 200) return Failure(text, 0, code);
    return Failure(text, CauseOfCode(code), code);
}

std::vector<std::string_view> SplitReplyLines(std::string_view body) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The next CR LF is searched again only once it has been passed, so a
    // body of LF-only lines costs one scan, not one per line.
    std::size_t crlf = body.find("\r\n");
    for (;;) {
        std::size_t end;
        if (crlf != std::string_view::npos && crlf < start) crlf = body.find("\r\n", start);
        if (crlf != std::string_view::npos) {
            end = crlf + 2;
        } else {
            const std::size_t lf = body.find('\n', start);
            if (lf == std::string_view::npos) break; // a final piece without line end
            end = lf + 1;
        }
        const std::string_view line = body.substr(start, end - start);
        if (line.front() == '.') break;
        lines.push_back(line);
        start = end;
    }
    return lines;
}

MatchLine SplitMatchLine(std::string_view line) {
    std::size_t cut = line.find('\r');
    if (cut == std::string_view::npos) cut = line.find('\n');
    if (cut != std::string_view::npos) line = line.substr(0, cut);

    MatchLine m;
    const std::size_t s1 = line.find(' ');
    if (s1 != std::string_view::npos) m.category = std::string(line.substr(0, s1));
    const std::size_t s2 = s1 == std::string_view::npos ? std::string_view::npos : line.find(' ', s1 + 1);
    std::string_view rest = line;
    if (s2 != std::string_view::npos) {
        m.discid = std::string(line.substr(s1 + 1, s2 - s1 - 1));
        rest = line.substr(s2 + 1);
    }

    const DiscTitle split = SplitDiscTitle(rest);
    m.artist = std::string(split.artist);
    m.title = std::string(split.title);
    return m;
}

} // namespace cddb
