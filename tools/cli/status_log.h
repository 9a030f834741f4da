// Reading the library's status log: which entries are progress, when an
// exchange is over, what a failure or a submission's verdict says, and how
// the log is streamed to the terminal. An entry is the text of one append.
#pragma once

#include "text.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::cli {

using Clock = std::chrono::steady_clock;

bool IsProgressEntry(std::string_view entry);
// The transport's last words: the exchange is over once it has said them.
bool IsClosingEntry(std::string_view entry);

// The last thing the log says that is not progress, as one line; empty when
// it says nothing else.
std::string FailureMessage(const std::vector<std::string> &entries);
// What the log says after the response was processed, if anything.
std::optional<std::string> SubmissionVerdict(const std::vector<std::string> &entries);
bool IsAcceptedVerdict(std::string_view verdict);
// The failure message with what its error code means; target names where
// the request went, e.g. "127.0.0.1:8880".
std::string ExplainFailure(const std::string &message, const std::string &target);

// Decides when an exchange has ended. A result or a verdict ends it at once
// when the closing entry is there too; otherwise the log must stay quiet for
// the grace period, since the closing entry and the handler's entry may come
// in either order.
class ExchangeEnd {
public:
    ExchangeEnd(bool submission, std::chrono::milliseconds grace) : submission_(submission), grace_(grace) {}
    void OnEntry(std::string_view entry, Clock::time_point now);
    void OnResult(Clock::time_point now);
    bool Done(Clock::time_point now) const;

private:
    bool submission_;
    std::chrono::milliseconds grace_;
    bool processing_ = false, verdict_ = false, result_ = false, closed_ = false;
    Clock::time_point last_{};
};

// Turns appended entries into terminal text: UTF-8, LF line ends, control
// characters escaped, and each entry on its own line but for
// "Connecting...", which the next completes.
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
