// The session rules of the line protocol around the commands both
// interfaces share.
#include "cddbp.h"

#include "charset.h"

#include <cstdio>

#ifndef CDDB_SERVER_VERSION
// Used when the build defines no version. It must be a string literal, since the banner joins it
// to the literals beside it.
#define CDDB_SERVER_VERSION "0"
#endif

namespace cddb::server {

namespace {

std::string Line(std::string_view text) { return std::string(text) + "\r\n"; }

} // namespace

std::string CddbpBanner(std::string_view hostName, std::time_t now) {
    std::tm tm{};
    // The stamp is in UTC, and gmtime_r fills the caller's own tm, so concurrent banners share no
    // buffer.
    gmtime_r(&now, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &tm);
    return Line("201 " + std::string(hostName) + " CDDBP server cddb-server v" CDDB_SERVER_VERSION " ready at " +
                stamp);
}

std::string CddbpBusyBanner(std::size_t allowed, std::size_t active) {
    return Line("433 No connections allowed: " + std::to_string(allowed) + " users allowed, " +
                std::to_string(active) + " currently active");
}

std::string CddbpPerAddressBanner(std::size_t allowed) {
    return Line("433 No connections allowed: " + std::to_string(allowed) + " users allowed from one address, " +
                std::to_string(allowed) + " currently active from yours");
}

std::string CddbpDeniedBanner() { return Line("432 Permission denied."); }

std::string CddbpTimeoutLine() { return Line("530 Server error, server timeout."); }

std::string CddbpTooLongLine(std::size_t maxLineBytes) {
    return Line("500 Command line too long: " + std::to_string(maxLineBytes) + " bytes at most.");
}

CddbpReply RunCddbpLine(const Database &db, CddbpSession &session, std::string_view line,
                        const ServerStatus &status) {
    CddbpReply reply;
    const std::vector<std::string> w = Words(line);
    if (w.empty()) {
        reply.text = Line("500 Command syntax error: no command given.");
        return reply;
    }
    const CommandSpec *spec = FindCommand(w);
    // A command without a handler is answered here rather than by RunCommand, because it changes
    // the session.
    if (spec && !spec->handler) { // hello, the session's own
        if (session.shookHands) {
            reply.text = Line("402 Already shook hands.");
            return reply;
        }
        // Too few words is a command like any other gone wrong.
        if (w.size() < 6) {
            reply.text = Line("500 Command syntax error.");
            return reply;
        }
        std::string fields;
        // For "cddb hello joe my.host.com xmcd 2.1" this joins the last four words with single
        // spaces for WellFormedHello.
        for (std::size_t i = 2; i < w.size(); ++i) fields += (i > 2 ? " " : "") + w[i];
        // Too many words or malformed fields end the connection, while too few, caught above,
        // leave the client free to try again.
        if (w.size() != 6 || !WellFormedHello(fields)) {
            reply.text = Line("431 Handshake not successful, closing connection.");
            reply.close = true;
            return reply;
        }
        session.shookHands = true;
        reply.text = Line("200 Hello and welcome " + w[2] + "@" + w[3] + " running " + w[4] + " " + w[5] + ".");
    } else if (spec && spec->needsHandshake && !session.shookHands) {
        reply.text = Line("409 No handshake.");
        return reply;
    } else {
        reply.text = RunCommand(db, w, session.level, status);
        // Only a reply in the 200s closes the session, so an ending command that was answered with
        // an error leaves it open.
        reply.close = spec && spec->endsSession && reply.text.starts_with("2");
    }
    // The hello reply passes through here too, as it repeats the client's own words. The early
    // returns above skip this step; their texts are plain ASCII.
    if (session.level < 6) reply.text = Utf8ToLatin1(reply.text);
    return reply;
}

CddbpLineReader::Next CddbpLineReader::Take(std::string &line) {
    for (;;) {
        const std::size_t lf = pending_.find('\n');
        // The line was already reported as too long, so its remaining bytes vanish without a
        // second report, up to and including its LF.
        if (dropping_) {
            if (lf == std::string::npos) {
                pending_.clear();
                return Next::None;
            }
            pending_.erase(0, lf + 1);
            dropping_ = false;
            continue;
        }
        if (lf == std::string::npos) {
            // One more byte than the limit may be the CR of the line end.
            if (pending_.size() <= max_ + 1) return Next::None;
            // With a limit of 4096, 4097 bytes without an LF still wait, as the last may be a CR;
            // at 4098 the line cannot fit. Clearing the buffer keeps memory bounded however long
            // the line goes on.
            pending_.clear();
            dropping_ = true;
            return Next::TooLong;
        }
        std::size_t end = lf;
        if (end > 0 && pending_[end - 1] == '\r') --end;
        // Here the LF has already arrived, so the whole line is removed at once and dropping_
        // stays false; setting it would swallow the next line.
        if (end > max_) {
            pending_.erase(0, lf + 1);
            return Next::TooLong;
        }
        line.assign(pending_, 0, end);
        pending_.erase(0, lf + 1);
        return Next::Line;
    }
}

std::string RunCddbpTranscript(const Database &db, std::string_view input, std::size_t maxLineBytes) {
    return RunCddbpPieces(db, {input}, maxLineBytes);
}

std::string RunCddbpPieces(const Database &db, const std::vector<std::string_view> &pieces,
                           std::size_t maxLineBytes) {
    ServerStatus status;
    status.interface = Interface::Cddbp;
    // Time 0 gives the banner a fixed stamp, Thu Jan 01 00:00:00 1970, so that the transcript does
    // not depend on the clock.
    std::string out = CddbpBanner(status.hostName, 0);
    CddbpSession session;
    CddbpLineReader reader(maxLineBytes);
    std::string line;
    for (std::string_view piece : pieces) {
        reader.Feed(piece);
        // One piece may hold several lines, or only part of one; the reader is drained before the
        // next piece is fed, and a partial line waits inside it.
        for (;;) {
            const auto next = reader.Take(line);
            if (next == CddbpLineReader::Next::None) break;
            if (next == CddbpLineReader::Next::TooLong) {
                out += CddbpTooLongLine(maxLineBytes);
                continue;
            }
            // Blank lines get no reply here, although RunCddbpLine would answer them with a 500.
            if (Words(line).empty()) continue;
            const CddbpReply reply = RunCddbpLine(db, session, line, status);
            out += reply.text;
            if (reply.close) return out;
        }
    }
    // Input after the last LF is never run as a command, so a final "cddb stat" without a line end
    // adds nothing to the output.
    return out;
}

} // namespace cddb::server
