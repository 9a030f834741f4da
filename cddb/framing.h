// Framing of a CDDB reply into status code, status text and body.
#pragma once

#include <string>
#include <string_view>

namespace cddb {

struct FramedReply {
    std::string code; // text before the first space of the whole reply
    std::string text; // rest of the status line, with its CR LF if it has one
    std::string body; // everything after the first CR LF
};

FramedReply FrameReply(std::string_view reply);

// The body before its terminating "." CR LF line (at the start or after an
// LF); the whole body when there is none.
std::string CutAtTerminator(std::string_view body);

// A reply whose status announces lines (a second digit 1: 210, 211) that
// lacks the line "." ending them (before CR LF, LF or the end): its sender
// closed before the end.
bool ListCutShort(std::string_view reply);

} // namespace cddb
