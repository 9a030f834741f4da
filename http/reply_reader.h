// The HTTP reply reader of both transports, fed with bytes as they arrive
// and doing no I/O. It owns the line ends (CR LF, LF CR, a lone CR or LF; a
// line end that is the last byte so far is held until the next byte shows
// whether it is a pair), the status line, the search for a redirect's
// Location, the header block, the body, the cut of a line at its first NUL,
// the line capacity and the size limit, and the checks when the peer closes:
// a declared Content-Length, or else a list's "." line. "Need more" and
// "failed" are distinct answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cddb {

// Longest status or header line, with room for its NUL.
constexpr std::size_t kReplyLineCapacity = 4096;

// A reply as the client thread reads it.
struct HttpReply {
    // A status line with a code and a reason, and the end of its header
    // block (a GET's reply also when the peer closed inside the headers).
    bool parsed = false;
    int32_t code = 0;
    std::string reason;
    std::string body; // up to its first NUL
    std::string text; // not parsed: the reply for the log (Get: ReplyText, Submission: Raw)
};

class HttpReplyReader {
public:
    enum class Mode {
        Get,       // status 200/206 read on, 301/302 searched for Location, others fail
        Submission // any status read on; the reply text is kept as received
    };
    enum class Phase { Status, Redirect, Headers, Body, Done, Failed };
    enum class Failure {
        None,
        Status,       // a status other than 200, 206, 301, 302 (Get)
        NoLocation,   // a redirect's headers ended without a usable Location
        LineTooLong,  // a status or header line over the line capacity
        TooLarge,     // more reply bytes than the limit
        ShortBody,    // closed before the Content-Length the server declared
        Unfinished,   // closed before a status line (or, Get, inside a redirect)
        NulInBody,    // a NUL in the body (Get): no record or list holds one
        CutShort,     // closed inside a list, before its "." line, with no Content-Length (Get)
    };

    HttpReplyReader(Mode mode, std::size_t maxBytes);

    // Takes the next bytes; returns the phase afterwards. In Redirect, a
    // usable Location stops the reading (see Location()).
    Phase Feed(std::string_view bytes);
    // The peer closed: Done, or Failed with the reason.
    Phase Close();

    Phase GetPhase() const { return phase_; }
    Failure GetFailure() const { return failure_; }
    // A redirect's target, once found; empty otherwise.
    const std::string &Location() const { return location_; }
    const std::string &StatusLine() const { return statusLine_; } // up to its first NUL
    int32_t StatusCode() const;
    // Each header line up to its first NUL, followed by a NUL.
    const std::string &Headers() const { return headers_; }

    // Get: the status line, CR LF, the header lines run together, CR LF
    // CR LF (one CR LF when there are none), the body;
    // empty before the header block ended (or the peer closed inside it).
    std::string ReplyText() const;
    // Submission: every byte as received, up to the first NUL.
    const std::string &Raw() const { return raw_; }
    // The finished reply for its reader on the client thread; the body
    // moves out.
    HttpReply TakeReply();

private:
    void Fail(Failure failure);
    void Line(std::string_view line);
    // The raw copy of a submission is about as large: not counted twice.
    std::size_t Retained() const { return statusLine_.size() + headers_.size() + body_.size(); }

    Mode mode_;
    std::size_t maxBytes_;
    Phase phase_ = Phase::Status;
    Failure failure_ = Failure::None;
    std::string line_;      // the line being read, without its end
    char partner_ = 0;      // the other half of a pair to drop if it comes next
    bool hasStatus_ = false;
    bool headersEnded_ = false;
    bool cut_ = false;      // a NUL was seen in the raw text
    bool lengthDeclared_ = false;
    uint64_t declaredLength_ = 0;
    uint64_t bodyBytes_ = 0; // as received, NUL included
    std::string statusLine_;
    std::string headers_;
    std::string location_;
    std::string body_;
    std::string raw_;
};

} // namespace cddb
