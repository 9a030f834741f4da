// Fuzz target: the framing of a reply, the cut at its terminating line, its
// body lines and the split of a match line.
#include "cddb/framing.h"
#include "cddb/handlers.h"
#include "fuzz_target.h"

namespace {

using std::string_view;

void CheckFrame(string_view reply) {
    const cddb::FramedReply f = cddb::FrameReply(reply);
    const std::size_t crlf = reply.find("\r\n");
    const std::size_t space = reply.find(' ');
    FUZZ_CHECK(f.code.find(' ') == std::string::npos);
    FUZZ_CHECK(f.body == (crlf == string_view::npos ? string_view() : reply.substr(crlf + 2)));
    // The status text holds the one CR LF of the status line, at its end.
    const std::size_t textCrlf = f.text.find("\r\n");
    FUZZ_CHECK(textCrlf == std::string::npos || textCrlf + 2 == f.text.size());
    const bool spaceInBody = space != string_view::npos && crlf != string_view::npos && space > crlf;
    FUZZ_CHECK((textCrlf != std::string::npos) == (crlf != string_view::npos && !spaceInBody));
    if (spaceInBody) FUZZ_CHECK(f.text.empty());
    // When the first space is on the status line, nothing is lost or added.
    if (space != string_view::npos && (crlf == string_view::npos || space < crlf))
        FUZZ_CHECK(f.code + ' ' + f.text + f.body == reply);
    if (space == string_view::npos) FUZZ_CHECK(f.code.empty() && f.text + f.body == reply);
}

void CheckCut(string_view body) {
    const std::string kept = cddb::CutAtTerminator(body);
    FUZZ_CHECK(body.starts_with(kept));
    // The cut is at the first line that is exactly "." CR LF.
    for (std::size_t p = 0; p < kept.size(); ++p)
        if (p == 0 || kept[p - 1] == '\n') FUZZ_CHECK(body.compare(p, 3, ".\r\n") != 0);
    if (kept.size() < body.size()) {
        FUZZ_CHECK(body.compare(kept.size(), 3, ".\r\n") == 0);
        FUZZ_CHECK(kept.empty() || kept.back() == '\n');
    }
}

void CheckMatchLine(string_view line) {
    const cddb::MatchLine m = cddb::SplitMatchLine(line);
    const string_view cut = line.substr(0, line.find(line.find('\r') != string_view::npos ? '\r' : '\n'));
    for (const std::string *s : {&m.category, &m.discid, &m.artist, &m.title})
        FUZZ_CHECK(cut.find(*s) != string_view::npos);

    // "category discid artist / title", split at the first " / " or, when
    // there is none, at the first slash, the spaces around it dropped;
    // without a slash artist and title are the whole rest.
    string_view rest = cut;
    const std::size_t s1 = cut.find(' ');
    if (s1 != string_view::npos && cut.find(' ', s1 + 1) != string_view::npos) {
        FUZZ_CHECK(cut.starts_with(m.category + ' ' + m.discid + ' '));
        rest.remove_prefix(m.category.size() + m.discid.size() + 2);
    } else {
        FUZZ_CHECK(m.discid.empty() && m.category == (s1 == string_view::npos ? "" : cut.substr(0, s1)));
    }
    FUZZ_CHECK(m.category.find(' ') == std::string::npos && m.discid.find(' ') == std::string::npos);
    const std::size_t spaced = rest.find(" / ");
    const std::size_t slash = spaced != string_view::npos ? spaced + 1 : rest.find('/');
    if (slash == string_view::npos) {
        FUZZ_CHECK(m.artist == rest && m.title == rest);
        return;
    }
    FUZZ_CHECK(rest.starts_with(m.artist) && rest.ends_with(m.title) && m.artist.size() <= slash);
    FUZZ_CHECK(!m.artist.ends_with(' ') && !m.title.starts_with(' '));
    const string_view between = rest.substr(m.artist.size(), rest.size() - m.artist.size() - m.title.size());
    FUZZ_CHECK(between.find_first_not_of(" /") == string_view::npos);
    FUZZ_CHECK(between.find('/') == slash - m.artist.size());
    FUZZ_CHECK(between.find('/', between.find('/') + 1) == string_view::npos);
}

void CheckLines(string_view body) {
    const std::vector<string_view> lines = cddb::SplitReplyLines(body);
    std::size_t at = 0;
    for (string_view line : lines) {
        // Each line is the next piece of the body, ended by LF, with no
        // CR LF before its end and not the terminating line.
        FUZZ_CHECK(line.data() == body.data() + at);
        FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.front() != '.');
        const std::size_t crlf = line.find("\r\n");
        FUZZ_CHECK(crlf == string_view::npos || crlf + 2 == line.size());
        at += line.size();
        CheckMatchLine(line);
    }
    const string_view rest = body.substr(at);
    FUZZ_CHECK(rest.empty() || rest.front() == '.' || rest.find('\n') == string_view::npos);
}

} // namespace

CDDB_FUZZ_TARGET(framing) {
    const string_view reply(reinterpret_cast<const char *>(data), size);
    CheckFrame(reply);
    CheckCut(reply);
    CheckLines(reply);
    CheckMatchLine(reply);
    return 0;
}
