// The reply reader: lines are cut at CR or LF as they arrive; a pair split
// between two feeds ends one line, as it does when fed whole.
#include "http/reply_reader.h"

#include "base/text.h"
#include "cddb/framing.h"

#include <algorithm>
#include <cstring>

namespace cddb {

namespace {
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

std::string_view UpToNul(std::string_view text) {
    const std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// The value of a Content-Length line: digits after optional blanks.
bool ParseLength(std::string_view value, uint64_t &length) {
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i == value.size() || value[i] < '0' || value[i] > '9') return false;
    uint64_t v = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        v = v * 10 + static_cast<uint64_t>(value[i] - '0');
        if (v > (uint64_t{1} << 53)) v = uint64_t{1} << 53; // beyond any reply we keep
    }
    length = v;
    return true;
}
} // namespace

HttpReplyReader::HttpReplyReader(Mode mode, std::size_t maxBytes) : mode_(mode), maxBytes_(maxBytes) {}

void HttpReplyReader::Fail(Failure failure) {
    failure_ = failure;
    phase_ = Phase::Failed;
}

int32_t HttpReplyReader::StatusCode() const {
    if (!hasStatus_) return 0;
    const std::size_t space = statusLine_.find(' ');
    if (space == std::string::npos) return 0;
    return static_cast<int32_t>(ParseLeadingInt(std::string_view(statusLine_).substr(space + 1)));
}

void HttpReplyReader::Line(std::string_view line) {
    const std::string_view text = UpToNul(line);
    switch (phase_) {
    case Phase::Status: {
        hasStatus_ = true;
        statusLine_ = std::string(text);
        if (mode_ == Mode::Submission) {
            phase_ = Phase::Headers;
            return;
        }
        const int32_t code = StatusCode();
        if (code == 200 || code == 206)
            phase_ = Phase::Headers;
        else if (code == 301 || code == 302)
            phase_ = Phase::Redirect;
        else
            Fail(Failure::Status);
        return;
    }
    case Phase::Redirect: {
        if (text.empty()) {
            Fail(Failure::NoLocation);
            return;
        }
        if (!StartsWithIgnoreCase(text, "Location:")) return;
        std::string_view rest = text.substr(9);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        location_ = std::string(rest);
        return;
    }
    case Phase::Headers:
        if (text.empty()) {
            headersEnded_ = true;
            phase_ = Phase::Body;
            return;
        }
        if (StartsWithIgnoreCase(text, "Content-Length:")) {
            uint64_t length = 0;
            if (ParseLength(text.substr(15), length)) {
                lengthDeclared_ = true;
                declaredLength_ = length;
            }
        }
        headers_ += text;
        headers_ += '\0';
        return;
    default: return;
    }
}

HttpReplyReader::Phase HttpReplyReader::Feed(std::string_view bytes) {
    if (phase_ == Phase::Done || phase_ == Phase::Failed || !location_.empty()) return phase_;
    if (mode_ == Mode::Submission && !cut_) {
        const std::string_view kept = UpToNul(bytes);
        raw_ += kept;
        cut_ = kept.size() < bytes.size();
    }
    std::size_t i = 0;
    if (partner_ && !bytes.empty() && bytes[0] == partner_) ++i;
    partner_ = 0;
    while (i < bytes.size()) {
        if (phase_ == Phase::Body) {
            const std::string_view rest = bytes.substr(i);
            // A body cut at a NUL loses what follows, a track or a whole
            // record, and would be taken for complete. The limit is checked
            // first as it would be had the bytes come one by one.
            const std::size_t nul = mode_ == Mode::Get ? rest.find('\0') : std::string_view::npos;
            if (nul != std::string_view::npos && Retained() + nul <= maxBytes_) {
                Fail(Failure::NulInBody);
                return phase_;
            }
            bodyBytes_ += rest.size();
            body_ += rest;
            break;
        }
        const char c = bytes[i];
        if (IsLineEnd(c)) {
            ++i;
            const char other = c == '\r' ? '\n' : '\r';
            if (i < bytes.size()) {
                if (bytes[i] == other) ++i;
            } else {
                partner_ = other;
            }
            Line(line_);
            line_.clear();
            if (phase_ == Phase::Failed || !location_.empty()) return phase_;
            continue;
        }
        std::size_t end = i;
        while (end < bytes.size() && !IsLineEnd(bytes[end])) ++end;
        line_.append(bytes.data() + i, end - i);
        i = end;
        // A line the capacity cannot hold is not split into two: a forged
        // header could otherwise start in the middle of a long one.
        if (line_.size() >= kReplyLineCapacity) {
            Fail(Failure::LineTooLong);
            return phase_;
        }
    }
    if (Retained() + line_.size() > maxBytes_) Fail(Failure::TooLarge);
    return phase_;
}

HttpReplyReader::Phase HttpReplyReader::Close() {
    if (phase_ == Phase::Failed || phase_ == Phase::Done || !location_.empty()) return phase_;
    if (phase_ == Phase::Headers || phase_ == Phase::Body) {
        // Without a length only a list's own "." line shows it is whole;
        // a close at a line end would otherwise deliver part of it.
        if (lengthDeclared_ && bodyBytes_ < declaredLength_)
            Fail(Failure::ShortBody);
        else if (mode_ == Mode::Get && !lengthDeclared_ && phase_ == Phase::Body && ListCutShort(body_))
            Fail(Failure::CutShort);
        else
            phase_ = Phase::Done;
        return phase_;
    }
    // Before a status line, or inside a redirect's headers.
    if (mode_ == Mode::Submission)
        phase_ = Phase::Done;
    else
        Fail(Failure::Unfinished);
    return phase_;
}

std::string HttpReplyReader::ReplyText() const {
    const bool headed = phase_ == Phase::Body || phase_ == Phase::Done;
    if (mode_ != Mode::Get || !headed) return {};
    std::string text = statusLine_;
    text += "\r\n";
    std::string_view headers = headers_;
    const bool none = headers.empty();
    while (!headers.empty()) {
        const std::size_t end = headers.find('\0');
        text += headers.substr(0, end);
        headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
    }
    // Without header lines the status line's CR LF already starts the empty
    // line; a second pair would shift a CR LF into the body.
    text += none ? "\r\n" : "\r\n\r\n";
    text += body_;
    return text;
}

HttpReply HttpReplyReader::TakeReply() {
    HttpReply reply;
    // A status line needs a code and a reason, each after its own space.
    const std::size_t b = statusLine_.find(' ');
    const std::size_t c = b == std::string::npos ? b : statusLine_.find(' ', b + 1);
    const bool headed = mode_ == Mode::Get ? phase_ == Phase::Body || phase_ == Phase::Done : headersEnded_;
    if (!hasStatus_ || !headed || c == std::string::npos) {
        reply.text = mode_ == Mode::Get ? ReplyText() : raw_;
        return reply;
    }
    reply.parsed = true;
    reply.code = static_cast<int32_t>(ParseLeadingInt(std::string_view(statusLine_).substr(b + 1, c - b - 1)));
    reply.reason = statusLine_.substr(c + 1);
    body_.resize(UpToNul(body_).size());
    reply.body = std::move(body_);
    body_.clear();
    return reply;
}

} // namespace cddb
