/*
 * Formats each served request as one line of an access log and writes the lines from a thread of
 * its own, so that request handling does not wait for the disk. Write puts entries into a bounded
 * queue under lock_; Run takes the whole queue at once and formats and writes it without the lock.
 * Open starts that thread after the file is open, and Close lets it finish the queue before the
 * file is closed. Lines that find the queue full or fail to be written are counted in dropped_.
 * Request texts are first reduced by the Redact functions, then escaped.
 */
#include "access_log.h"

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <ctime>
#include <vector>

namespace cddb::server {

namespace {

// A request field must not break the line or its quotes.
void AppendClean(std::string &out, std::string_view text) {
    for (unsigned char c : text) {
        // The backslash is escaped as well, so a \x in the log always comes from here. A quote
        // becomes \x22; bytes from 0x80 up pass unchanged.
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// "/c?cmd=x&hello=y&proto=6" with GET and version 10 becomes "GET /c?cmd=x HTTP/1.0". Without a
// cmd field the question mark goes too.
std::string RedactHttpTarget(std::string_view method, std::string_view target, int version) {
    std::string out(method);
    out += ' ';
    const std::size_t q = target.find('?');
    out += target.substr(0, q);
    if (q != std::string_view::npos) {
        // Only the command is kept of the form: hello names the user.
        std::string_view query = target.substr(q + 1);
        std::string kept;
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view field = query.substr(0, amp);
            // The match is exact and at the start of a field, so a field in any other spelling is
            // left out.
            if (field.starts_with("cmd=")) {
                if (!kept.empty()) kept += '&';
                kept += field;
            }
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
        if (!kept.empty()) out += '?' + kept;
    }
    // 9 stands for HTTP/0.9, whose request line carries no version.
    out += version == 9 ? "" : version == 10 ? " HTTP/1.0" : " HTTP/1.1";
    return out;
}

// Gives the line the three-part shape of an HTTP request, with CDDBP in the place of method and
// protocol. Words are rejoined with single blanks, so runs of blanks and tabs shrink.
std::string RedactCddbpLine(std::string_view line) {
    std::string out = "CDDBP ";
    // "cddb hello USER HOST CLIENT VERSION": the user and host stay out.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    auto lower = [](std::string_view w) {
        std::string s(w);
        for (char &c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    // Compared in lower case so that "CDDB Hello" is caught too; the words themselves are logged
    // in the case they came in.
    const bool hello = words.size() >= 2 && lower(words[0]) == "cddb" && lower(words[1]) == "hello";
    // At most 24 words are logged, which bounds the line for input of very many words.
    for (std::size_t w = 0; w < words.size() && w < 24; ++w) {
        if (w) out += ' ';
        out += hello && (w == 2 || w == 3) ? std::string_view("-") : words[w];
    }
    out += " CDDBP";
    return out;
}

int LeadingReplyCode(std::string_view body) {
    if (body.size() < 3 || !IsDigit(body[0]) || !IsDigit(body[1]) || !IsDigit(body[2])) return 0;
    // The code must stand alone: "200 ok", "210-" and a bare "200" count, while "2000" gives 0,
    // which the log shows as "-".
    if (body.size() > 3 && body[3] != ' ' && body[3] != '\r' && body[3] != '\n' && body[3] != '-') return 0;
    return (body[0] - '0') * 100 + (body[1] - '0') * 10 + (body[2] - '0');
}

std::string AddressText(const AccessEntry &e) {
    // The dash stays when the family is neither V4 nor V6. The buffer has the IPv6 size, which
    // holds an IPv4 text as well; inet_ntop reads the address bytes in network order.
    char text[INET6_ADDRSTRLEN] = "-";
    if (e.family == AccessEntry::Family::V4) ::inet_ntop(AF_INET, e.address.data(), text, sizeof text);
    else if (e.family == AccessEntry::Family::V6) ::inet_ntop(AF_INET6, e.address.data(), text, sizeof text);
    return text;
}

std::string FormatAccessLine(const AccessEntry &e) {
    // English month names from a table, since those of strftime would follow the locale.
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(e.when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%02d/%s/%04d:%02d:%02d:%02d +0000]", tm.tm_mday, months[tm.tm_mon % 12],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line;
    line.reserve(96 + e.request.size());
    line += AddressText(e);
    line += " - - ";
    line += stamp;
    line += " \"";
    AppendClean(line, e.cddbp ? RedactCddbpLine(e.request)
                              : e.method.empty() ? std::string("-") : RedactHttpTarget(e.method, e.request, e.version));
    line += "\" ";
    // 0 means no status and is logged as "-", as is a zero code at the end of the line.
    line += e.status ? std::to_string(e.status) : "-";
    line += ' ';
    line += std::to_string(e.bytes);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " %.6f ", std::chrono::duration<double>(e.duration).count());
    line += seconds;
    line += e.code ? std::to_string(e.code) : "-";
    line += '\n';
    return line;
}

AccessLog::~AccessLog() { Close(); }

std::FILE *AccessLog::OpenFile() {
    if (path_ == "-") return stdout;
    // "a" keeps the lines already in the file, and "e" closes the descriptor on exec, so that
    // started programs do not inherit it.
    return std::fopen(path_.c_str(), "ae");
}

bool AccessLog::Open(const std::string &path, std::size_t maxQueued) {
    Close();
    path_ = path;
    // A queue of length 0 would drop every entry, so 0 is raised to 1.
    max_ = maxQueued ? maxQueued : 1;
    file_ = OpenFile();
    if (!file_) {
        error_ = "cannot open the access log " + path + ": " + std::strerror(errno);
        return false;
    }
    stopping_ = false;
    open_ = true;
    writer_ = std::thread([this] { Run(); });
    return true;
}

void AccessLog::Write(AccessEntry entry) {
    if (!open_.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard hold(lock_);
        // A full queue drops the new entry instead of making the request wait; the entries already
        // queued stay.
        if (queue_.size() >= max_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queue_.push_back(std::move(entry));
        // The writer is woken for the first line of a batch only.
        if (queue_.size() > 1) return;
    }
    // Later entries need no wake: the queue was not empty, and the writer tests it under the lock
    // before it sleeps, so it cannot miss them.
    wake_.notify_one();
}

void AccessLog::Run() {
    std::deque<AccessEntry> batch;
    std::string text;
    for (;;) {
        {
            std::unique_lock hold(lock_);
            // The time-out of a second lets the loop reach the reopen_ test below even when no
            // requests arrive.
            wake_.wait_for(hold, std::chrono::seconds(1), [this] { return stopping_ || !queue_.empty(); });
            // batch is empty at this point, so the swap empties the queue and holds the lock only
            // briefly.
            batch.swap(queue_);
            // Ends only when stopping_ is set and nothing was queued, so a last batch is still
            // written before the next round leaves the loop.
            if (batch.empty() && stopping_) break;
        }
        // Done between batches on this thread, which alone uses file_ while it runs, so no batch
        // is split over two files. The exchange clears the request, and stdout is never reopened.
        if (reopen_.exchange(false) && file_ != stdout) {
            std::fclose(file_);
            file_ = OpenFile();
        }
        text.clear();
        for (const AccessEntry &e : batch) text += FormatAccessLine(e);
        const std::size_t lines = batch.size();
        batch.clear();
        if (lines == 0) continue;
        // Flushed once per batch, so lines do not linger in the stdio buffer. After a partial
        // write the whole batch is counted as dropped, though some lines may have got through.
        if (!file_ || std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
            // A full disk: the lines are gone, the count says so.
            dropped_.fetch_add(lines, std::memory_order_relaxed);
            if (file_) std::clearerr(file_);
            if (!file_) file_ = OpenFile();
        }
    }
}

void AccessLog::Close() {
    // With no writer running there is nothing to close, which makes a second call, as from the
    // destructor after an explicit Close, do nothing.
    if (!writer_.joinable()) return;
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    // The file may be closed only after the join, since the writer uses it until it ends.
    writer_.join();
    open_ = false;
    if (file_ && file_ != stdout) std::fclose(file_);
    else if (file_) std::fflush(file_);
    file_ = nullptr;
}

} // namespace cddb::server
