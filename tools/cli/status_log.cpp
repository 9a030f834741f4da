// Status log entries as the host interprets them, by the library's own
// definitions of its log texts.
#include "status_log.h"

#include "base/log_text.h"
#include "text.h"

#include <algorithm>
#include <cstring>

namespace cddb::cli {

namespace {

namespace lt = cddb::logtext;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The parts of the texts that messages are made of and entries start with.
constexpr std::string_view kHttpError = TrimLineEnd(lt::kHttpError);
constexpr std::string_view kParserError = lt::kHttpParserError.substr(0, lt::kHttpParserError.find(','));
constexpr std::string_view kClosed = lt::kClosed.substr(0, lt::kClosed.find('.')); // with or without an error
static_assert(lt::kClosedWithError.starts_with(kClosed));

std::string FirstLine(std::string_view text) {
    text = TrimLineEnd(text);
    std::size_t end = text.find_first_of("\r\n");
    return std::string(end == std::string_view::npos ? text : text.substr(0, end));
}

} // namespace

bool IsProgressEntry(std::string_view entry) {
    static constexpr std::string_view kProgress[] = {
        lt::kTitleWhom,  lt::kTitleVer,   lt::kTitleQuery,  lt::kTitleRead,  lt::kTitleMotd,
        lt::kTitleHelp,  lt::kTitleLscat, lt::kTitleSites,  lt::kTitleStat,  lt::kTitleSubmit,
        lt::kConnecting, lt::kConnected,  lt::kSending,     lt::kWaiting,    lt::kReceiving,
        lt::kProcessing, lt::kClosed};
    std::string_view e = TrimLineEnd(entry);
    return std::any_of(std::begin(kProgress), std::end(kProgress),
                       [&](std::string_view p) { return e == TrimLineEnd(p); });
}

bool IsClosingEntry(std::string_view entry) {
    return StartsWith(entry, kClosed) || StartsWith(entry, lt::kConnectFailed) || StartsWith(entry, lt::kSocketFailed);
}

std::string FailureMessage(const std::vector<std::string> &entries) {
    std::string message;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string_view e = TrimLineEnd(entries[i]);
        if (IsProgressEntry(e) || e.empty()) continue;
        // These two put their details into the entry that follows.
        const bool httpError = e == kHttpError;
        const bool parserError = StartsWith(entries[i], lt::kHttpParserError);
        if ((httpError || parserError) && i + 1 < entries.size() && !IsProgressEntry(entries[i + 1])) {
            std::string detail = FirstLine(entries[++i]);
            message = std::string(httpError ? kHttpError : kParserError) + (detail.empty() ? "" : ": " + detail);
            continue;
        }
        // A refused connection, or an HTTP status, is also reported as a
        // closed connection; the earlier line says more.
        if (StartsWith(e, lt::kClosedWithError) &&
            (StartsWith(message, lt::kConnectFailed) || StartsWith(message, kHttpError)))
            continue;
        message = parserError ? std::string(kParserError) : FirstLine(e);
    }
    return message;
}

std::optional<std::string> SubmissionVerdict(const std::vector<std::string> &entries) {
    auto processing = std::find_if(entries.rbegin(), entries.rend(), [](const std::string &e) {
        return TrimLineEnd(e) == TrimLineEnd(lt::kProcessing);
    });
    if (processing == entries.rend()) return std::nullopt;
    std::vector<std::string> after(processing.base(), entries.end());
    std::string verdict = FailureMessage(after);
    if (verdict.empty()) return std::nullopt;
    return verdict;
}

bool IsAcceptedVerdict(std::string_view verdict) { return StartsWith(verdict, "OK"); }

std::string ExplainFailure(const std::string &message, const std::string &target) {
    if (StartsWith(message, kHttpError)) return message + " (an HTTP error status from " + target + ")";
    static constexpr std::string_view kCoded[] = {lt::kClosedWithError, lt::kConnectFailed, lt::kSendFailed,
                                                  lt::kReceiveFailed};
    for (std::string_view prefix : kCoded) {
        if (!StartsWith(message, prefix)) continue;
        const std::size_t at = prefix.size();
        if (message.size() < at + 8) return message;
        const std::string hex = message.substr(at, 8);
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return message;
        const unsigned long code = std::stoul(hex, nullptr, 16);
        // The GET transport's own codes; other codes are the system's socket errors.
        // A GET folds every failure after set-up into 2: refused, unreachable,
        // silent, or answered with an HTTP error.
        const bool transportWord = prefix == kCoded[0] || prefix == kCoded[1];
        if (transportWord && code == 2)
            return message + ": no usable reply from " + target + " (refused, unreachable, silent or an HTTP error)";
        if (transportWord && code == 1) return message + ": the request to " + target + " could not be set up";
        const char *text = code < 4096 ? std::strerror(static_cast<int>(code)) : nullptr;
        if (!text || StartsWith(text, "Unknown error")) return message;
        return message + ": " + text + " (" + target + ")";
    }
    return message;
}

void ExchangeEnd::OnEntry(std::string_view entry, Clock::time_point now) {
    last_ = now;
    if (IsClosingEntry(entry)) closed_ = true;
    if (!submission_) return;
    if (TrimLineEnd(entry) == TrimLineEnd(lt::kProcessing)) processing_ = true;
    else if (processing_ && !IsProgressEntry(entry) && !TrimLineEnd(entry).empty()) verdict_ = true;
}

void ExchangeEnd::OnResult(Clock::time_point now) {
    last_ = now;
    result_ = true;
}

bool ExchangeEnd::Done(Clock::time_point now) const {
    const bool finished = result_ || verdict_;
    if (finished && closed_) return true;
    return (finished || closed_) && now - last_ >= grace_;
}

std::string LogPrinter::Format(std::string_view entry) {
    std::string text = TerminalSafe(CrLfToLf(ToUtf8(entry, charset_)));
    std::string out;
    if (!atLineStart_ && !joinNext_) {
        out += '\n';
        atLineStart_ = true;
    }
    out += text;
    if (!text.empty()) atLineStart_ = text.back() == '\n';
    joinNext_ = entry == lt::kConnecting;
    return out;
}

std::string LogPrinter::Finish() {
    std::string out = atLineStart_ ? "" : "\n";
    atLineStart_ = true;
    joinNext_ = false;
    return out;
}

} // namespace cddb::cli
