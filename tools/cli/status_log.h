// The library's status log as the program streams it to the terminal. An
// entry is the text of one append; how a request ended comes from the
// library's notices, not from these texts.
#pragma once

#include "text.h"

#include <chrono>
#include <string>
#include <string_view>

namespace cddb::cli {

using Clock = std::chrono::steady_clock;

// Turns appended entries into terminal text: UTF-8, LF line ends, control
// characters escaped, and each entry on its own line but for a progress
// entry left open ("Connecting..."), which the next completes.
class LogPrinter {
public:
    // charset is the one the server's texts in the log are written in.
    void SetCharset(Charset charset) { charset_ = charset; }
    std::string Format(std::string_view entry);
    // A line end if the text so far does not end with one.
    std::string Finish();

private:
    Charset charset_ = Charset::Latin1;
    bool atLineStart_ = true;
    bool joinNext_ = false;
};

} // namespace cddb::cli
