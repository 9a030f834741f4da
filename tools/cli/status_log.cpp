// Streaming the status log to the terminal.
#include "status_log.h"

#include "text.h"

namespace cddb::cli {

std::string LogPrinter::Format(std::string_view entry) {
    std::string text = TerminalSafe(CrLfToLf(ToUtf8(entry, charset_)));
    std::string out;
    if (!atLineStart_ && !joinNext_) {
        out += '\n';
        atLineStart_ = true;
    }
    out += text;
    if (!text.empty()) atLineStart_ = text.back() == '\n';
    // The library leaves a step open with "..." when the next entry ends it.
    joinNext_ = entry.size() >= 3 && entry.substr(entry.size() - 3) == "...";
    return out;
}

std::string LogPrinter::Finish() {
    std::string out = atLineStart_ ? "" : "\n";
    atLineStart_ = true;
    joinNext_ = false;
    return out;
}

} // namespace cddb::cli
