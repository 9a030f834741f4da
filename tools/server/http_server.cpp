// cpp-httplib serves the requests; each connection is read through a guard
// that enforces the limits and the time-outs and answers a refused request
// itself.
#include "http_server.h"

#include "commands.h"
#include "submission.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace cddb::server {

namespace {

using Clock = std::chrono::steady_clock;

// Serves the database over HTTP on top of cpp-httplib. Engine derives from the library's server
// and takes over each accepted socket in process_and_close_socket, where a GuardedStream stands
// between the socket and the library's parser. A request that gets through reaches Cgi or Submit;
// a refused one is answered by the stream after the library has finished with it. HttpServer is
// the outer handle: Bind must succeed before Serve, and Stop works from another thread through the
// stopping_ flag and socket shutdowns. Workers share the socket set, under its lock, and the
// atomic counters.
int PollMs(Clock::duration d) {
    // Rounding up matters near a deadline: with 0.4 ms left, rounding down would poll with 0 and
    // return at once instead of waiting.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60'000));
}

// Leaves ip and port untouched if the system call fails. For an address that is neither IPv4 nor
// IPv6, ip becomes empty and port keeps its value.
void PeerName(int sock, bool local, std::string &ip, int &port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = local ? ::getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len)
                         : ::getpeername(sock, reinterpret_cast<sockaddr *>(&addr), &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// Reads a connection for the HTTP library. While the headers arrive it
// counts lines and bytes, ends bare-LF lines with CR LF (the library's parser
// needs them) and spots an oversized Content-Length; it holds the whole
// request to one deadline and each silence to a shorter one. Once it refuses,
// it swallows what the library writes: the refusal is answered instead.
class GuardedStream final : public httplib::Stream {
public:
    // Stopped is the one refusal that gets no reply: the server is going down and the socket is
    // being shut.
    enum class Refusal { None, Stopped, Timeout, RequestLineTooLong, HeaderLineTooLong, TooManyHeaders, HeadersTooLarge, BodyTooLarge, LengthRequired };

    // The deadline for the whole request starts here, at construction, and is not moved by later
    // traffic. The limits and the stop flag are held by reference and belong to the Engine.
    GuardedStream(int sock, const HttpLimits &limits, const std::atomic<bool> &stopping)
        : sock_(sock), limits_(limits), stopping_(stopping), deadline_(Clock::now() + limits.requestTimeout) {}

    // Filtered bytes already in ready_ count as readable. Asking just the socket would miss them,
    // since they have left the kernel's buffer.
    bool is_readable() const override { return pos_ < ready_.size() || WaitFor(POLLIN, Clock::duration::zero()); }
    bool is_writable() const override { return WaitFor(POLLOUT, limits_.idleTimeout); }

    // Hands out filtered bytes and refills when they run out. Bytes accepted before a refusal are
    // still delivered; the error shows once they are used up.
    ssize_t read(char *ptr, size_t size) override {
        // A loop, because Fill can succeed without adding to ready_, for instance while the
        // request line is incomplete and held back.
        while (pos_ == ready_.size()) {
            if (refusal_ != Refusal::None) return -1;
            ready_.clear();
            pos_ = 0;
            const int got = Fill();
            if (got <= 0) return got;
        }
        const std::size_t n = std::min(size, ready_.size() - pos_);
        std::memcpy(ptr, ready_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override {
        // Claiming success lets the library finish its own error reply in the normal way. Nothing
        // is sent and wrote_ stays false, which is the sign for process_and_close_socket to call
        // AnswerRefusal.
        if (refusal_ != Refusal::None) return static_cast<ssize_t>(size);
        return Send(ptr, size);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { PeerName(sock_, false, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { PeerName(sock_, true, ip, port); }
    socket_t socket() const override { return sock_; }

    Refusal refusal() const { return refusal_; }
    bool wrote() const { return wrote_; }

    // The reply to a refused request.
    void AnswerRefusal() {
        int code = 400;
        const char *reason = "Bad Request";
        std::string text;
        switch (refusal_) {
        case Refusal::None:
        case Refusal::Stopped: return;
        case Refusal::Timeout:
            code = 408, reason = "Request Timeout";
            text = "The request did not arrive in time: it may take " + Seconds(limits_.requestTimeout) +
                   " in all and pause " + Seconds(limits_.idleTimeout) + " at most.";
            break;
        case Refusal::RequestLineTooLong:
            code = 414, reason = "URI Too Long";
            text = "The request line is longer than " + std::to_string(limits_.maxLineBytes) + " bytes.";
            break;
        case Refusal::HeaderLineTooLong:
            code = 431, reason = "Request Header Fields Too Large";
            text = "A header line is longer than " + std::to_string(limits_.maxLineBytes) + " bytes.";
            break;
        case Refusal::TooManyHeaders:
            code = 431, reason = "Request Header Fields Too Large";
            text = "The request has more than " + std::to_string(limits_.maxHeaderCount) + " header lines.";
            break;
        case Refusal::HeadersTooLarge:
            code = 431, reason = "Request Header Fields Too Large";
            text = "The request headers are larger than " + std::to_string(limits_.maxHeaderBytes) + " bytes.";
            break;
        case Refusal::LengthRequired:
            code = 411, reason = "Length Required";
            text = "A POST needs a Content-Length header.";
            break;
        case Refusal::BodyTooLarge:
            code = 413, reason = "Payload Too Large";
            text = "The request body is larger than " + std::to_string(limits_.maxBodyBytes) + " bytes.";
            break;
        }
        text += "\r\n";
        const std::string reply = "HTTP/1.1 " + std::to_string(code) + " " + reason +
                                  "\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Length: " +
                                  std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
        // Calls Send directly, since write would swallow the reply while refusal_ is set.
        Send(reply.data(), reply.size());
    }

private:
    static std::string Seconds(std::chrono::milliseconds d) {
        char text[32];
        std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
        return text;
    }

    // A positive poll result also covers a hang-up or an error on the socket; the recv or send
    // that follows then reports it.
    bool WaitFor(short events, Clock::duration d) const {
        pollfd p{sock_, events, 0};
        return ::poll(&p, 1, PollMs(d)) > 0;
    }

    // 1: bytes are ready (or all were held back), 0: end of stream, -1: failed or refused.
    int Fill() {
        // One successful recv per call is enough, as read calls again if nothing came out of it.
        // The loop exists for interrupted or spurious wake-ups.
        char buf[4096];
        for (;;) {
            // Tested before each poll, so a connection registered just after Abort went through
            // the sockets still stops here.
            if (stopping_.load()) {
                refusal_ = Refusal::Stopped;
                return -1;
            }
            const auto now = Clock::now();
            if (now >= deadline_) {
                refusal_ = Refusal::Timeout;
                return -1;
            }
            pollfd p{sock_, POLLIN, 0};
            // Waits for the shorter of the idle limit and the time left: with an idle limit of 10
            // s and 3 s to the deadline, it waits 3 s. Either one running out is reported as the
            // same Timeout.
            const int rc = ::poll(&p, 1, PollMs(std::min<Clock::duration>(limits_.idleTimeout, deadline_ - now)));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return -1;
            if (rc == 0) {
                refusal_ = Refusal::Timeout;
                return -1;
            }
            const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0) return -1;
            if (n == 0) return 0;
            Filter(buf, static_cast<std::size_t>(n));
            // A refusal found in this block ends the fill with an error, though bytes filtered
            // before it stay in ready_.
            return refusal_ == Refusal::None ? 1 : -1;
        }
    }

    // Works byte by byte and keeps its state in members, so a line or a CR LF pair may be split
    // between two reads. It stops at the first refusal and drops the rest of the block.
    void Filter(const char *data, std::size_t n) {
        for (std::size_t i = 0; i < n && refusal_ == Refusal::None; ++i) {
            const char c = data[i];
            if (!inHeaders_) {
                // Counts the body as it comes over the wire, so the framing of a chunked body uses
                // up part of the limit.
                if (++bodyBytes_ > limits_.maxBodyBytes) refusal_ = Refusal::BodyTooLarge;
                else ready_ += c;
                continue;
            }
            // Counts line ends as well, unlike the line limit: "A: b" with CR LF adds 6 here and 4
            // to lineBytes_.
            if (++headerBytes_ > limits_.maxHeaderBytes) {
                refusal_ = Refusal::HeadersTooLarge;
                break;
            }
            if (c == '\n') {
                EndLine();
                continue;
            }
            // The held CR turned out not to belong to a line end, so it goes into the line before
            // the current byte. A second CR in a row is held in its turn.
            if (heldCr_) { // a CR inside a line is the parser's business
                heldCr_ = false;
                Take('\r');
            }
            if (c == '\r') heldCr_ = true;
            else Take(c);
        }
    }

    // Adds one byte to the current line. A line of exactly maxLineBytes passes, and the byte after
    // that refuses with a reason that depends on whether it is the request line.
    void Take(char c) {
        if (++lineBytes_ > limits_.maxLineBytes) {
            refusal_ = lines_ == 0 ? Refusal::RequestLineTooLong : Refusal::HeaderLineTooLong;
            return;
        }
        if (linePrefix_.size() < 64) linePrefix_ += c;
        if (lines_ == 0)
            requestLine_ += c; // held back until whole, see EndLine
        else
            ready_ += c;
    }

    // Finishes a line for both LF and CR LF and releases the request line to the library in one
    // piece, so that OriginForm can rewrite it first. lineBytes_ is reset before the early
    // returns, as the next line counts from zero.
    void EndLine() {
        heldCr_ = false;
        const bool blank = lineBytes_ == 0;
        lineBytes_ = 0;
        // lines_ stays 0 here, so the line that follows is still taken as the request line. The
        // skipped bytes have been counted in headerBytes_.
        if (blank && lines_ == 0) return; // empty lines before the request line are skipped
        if (lines_ == 0) {
            post_ = requestLine_.starts_with("POST ");
            ready_ += OriginForm(requestLine_);
            requestLine_.clear();
        } else if (StartsWithName(linePrefix_, "content-length:") || StartsWithName(linePrefix_, "transfer-encoding:")) {
            // A Transfer-Encoding header also counts as declaring a body, so a chunked POST needs
            // no length.
            bodyDeclared_ = true;
        }
        ready_ += "\r\n";
        if (blank) {
            inHeaders_ = false;
            // Without a length an HTTP/1.0 body runs to the close, which a
            // client waiting for its answer never sends: say so at once.
            if (post_ && !bodyDeclared_) refusal_ = Refusal::LengthRequired;
            return;
        }
        // The value before the increment is the header's own number, as the request line took 0.
        // With a maximum of 2, headers 1 and 2 pass and the third is refused.
        if (lines_++ > limits_.maxHeaderCount) refusal_ = Refusal::TooManyHeaders;
        else if (DeclaresTooLargeBody()) refusal_ = Refusal::BodyTooLarge;
        // Cleared after the length check, which reads it, and before the next line starts to fill
        // it.
        linePrefix_.clear();
    }

    // A client that takes this server for a proxy (or a mirror named in
    // absolute form) sends "GET http://host:port/path HTTP/1.0"; serve the
    // path as if it had come alone.
    static std::string OriginForm(const std::string &line) {
        const std::size_t sp = line.find(' ');
        if (sp == std::string::npos) return line;
        const std::size_t target = sp + 1;
        static constexpr std::string_view kScheme = "http://";
        if (line.size() < target + kScheme.size()) return line;
        for (std::size_t i = 0; i < kScheme.size(); ++i) {
            char ch = line[target + i];
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            if (ch != kScheme[i]) return line;
        }
        const std::size_t authority = target + kScheme.size();
        const std::size_t end = line.find(' ', authority);
        std::size_t path = line.find('/', authority);
        // The slash found may belong to "HTTP/1.0" when the host has no path. It then lies behind
        // the space at end, and "/" is put in as the path.
        if (path == std::string::npos || (end != std::string::npos && path > end))
            return line.substr(0, target) + "/" + (end == std::string::npos ? "" : line.substr(end));
        return line.substr(0, target) + line.substr(path);
    }

    // Folds the case of line but not of name, so name must be given in lower case.
    static bool StartsWithName(std::string_view line, std::string_view name) {
        if (line.size() < name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char ch = line[i];
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            if (ch != name[i]) return false;
        }
        return true;
    }

    // Reads the announced length from the stored prefix and ignores what follows the digits. A
    // length that does not trip the limit here is still held to it by the count in Filter.
    bool DeclaresTooLargeBody() const {
        static constexpr std::string_view kName = "content-length:";
        if (!StartsWithName(linePrefix_, kName)) return false;
        std::size_t i = kName.size();
        while (i < linePrefix_.size() && (linePrefix_[i] == ' ' || linePrefix_[i] == '\t')) ++i;
        unsigned long long value = 0;
        for (; i < linePrefix_.size() && linePrefix_[i] >= '0' && linePrefix_[i] <= '9'; ++i) {
            value = value * 10 + static_cast<unsigned>(linePrefix_[i] - '0');
            // Returning at the first excess keeps value small: with a limit of 500, "123456" stops
            // at 1234 and the remaining digits are not read.
            if (value > limits_.maxBodyBytes) return true;
        }
        return false;
    }

    // Sends the whole buffer or returns -1; a short send moves done forward and loops. The
    // library's writes and the refusal reply both come through here.
    ssize_t Send(const char *ptr, std::size_t size) {
        // The clock for the reply starts with the first write, so time spent receiving the request
        // is not charged to it. Later writes share this deadline and do not renew it.
        if (!writeDeadline_) writeDeadline_ = Clock::now() + limits_.requestTimeout;
        std::size_t done = 0;
        while (done < size) {
            const auto now = Clock::now();
            if (now >= *writeDeadline_) return -1;
            pollfd p{sock_, POLLOUT, 0};
            const int rc = ::poll(&p, 1, PollMs(std::min<Clock::duration>(limits_.idleTimeout, *writeDeadline_ - now)));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return -1;
            // MSG_NOSIGNAL makes a connection closed by the client an error return; otherwise
            // SIGPIPE could end the process.
            const ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return -1;
            done += static_cast<std::size_t>(n);
            // Set from the first bytes sent, even if the rest fails: a refusal added after part of
            // a reply would corrupt it.
            wrote_ = true;
        }
        return static_cast<ssize_t>(done);
    }

    // Borrowed: process_and_close_socket closes it after the stream is gone.
    const int sock_;
    const HttpLimits &limits_;
    const std::atomic<bool> &stopping_;
    const Clock::time_point deadline_;
    std::optional<Clock::time_point> writeDeadline_;
    // Filtered bytes waiting for the library; those before pos_ have been handed out. read empties
    // it when both meet.
    std::string ready_;
    std::size_t pos_ = 0;
    Refusal refusal_ = Refusal::None;
    bool wrote_ = false;
    bool inHeaders_ = true;
    bool heldCr_ = false;
    std::size_t lines_ = 0; // lines ended so far, the request line included
    std::size_t lineBytes_ = 0;
    std::size_t headerBytes_ = 0;
    std::size_t bodyBytes_ = 0;
    // The first 64 bytes of the current line, enough to recognize a header name and read a length
    // without keeping the line.
    std::string linePrefix_;
    std::string requestLine_;
    bool post_ = false;
    bool bodyDeclared_ = false;
};

// "a=b&c=d" with "+" for space and %XX escapes; the first of a name wins.
std::map<std::string, std::string> ParseForm(std::string_view body) {
    const auto decode = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out += ' ';
            } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                // Both characters were checked as hexadecimal digits, so stoi cannot throw here:
                // "%41" gives 65, the letter A. An incomplete escape falls to the last branch and
                // is copied as it stands.
                out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    // Setting start past amp ends the loop after the last field, when amp is the body's size.
    // Empty fields, as between "&&", are skipped.
    while (start <= body.size()) {
        std::size_t amp = body.find('&', start);
        if (amp == std::string_view::npos) amp = body.size();
        const std::string_view pair = body.substr(start, amp - start);
        const std::size_t eq = pair.find('=');
        if (!pair.empty())
            fields.emplace(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
        start = amp + 1;
    }
    return fields;
}

const char *PlainText(bool utf8) { return utf8 ? "text/plain; charset=UTF-8" : "text/plain; charset=ISO-8859-1"; }

} // namespace

// Deriving from the library's server gives access to its listening socket and to the hook that
// handles an accepted connection.
class HttpServer::Engine : public httplib::Server {
public:
    Engine(Database &db, const HttpLimits &limits) : db_(db), limits_(limits) {
        const std::size_t workers = limits_.workers;
        // The library takes ownership of the pool it is handed. The count is captured by value, so
        // the function does not depend on this object.
        new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
        // One request per connection, which GuardedStream relies on: its deadline, counters and
        // header state are not reset for a second one.
        set_keep_alive_max_count(1);
        // Address reuse for quick restarts, but no port sharing: a second
        // server on a port in use must fail, not split the requests.
        set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        set_payload_max_length(limits_.maxBodyBytes);

        // Routes are regular expressions, hence the escaped dot.
        Get(R"(/~cddb/cddb\.cgi)", [this](const httplib::Request &req, httplib::Response &res) { Cgi(req, res, false); });
        Post(R"(/~cddb/cddb\.cgi)", [this](const httplib::Request &req, httplib::Response &res) { Cgi(req, res, true); });
        Post(R"(/~cddb/submit\.cgi)", [this](const httplib::Request &req, httplib::Response &res) { Submit(req, res); });
        Get(R"(/~cddb/submit\.cgi)", [](const httplib::Request &, httplib::Response &res) {
            res.status = 405;
            res.set_header("Allow", "POST");
            res.set_content("Submissions are sent with POST.\r\n", PlainText(false));
        });
        set_error_handler([](const httplib::Request &, httplib::Response &res) {
            // A handler that wrote its own text, such as the 405 above, keeps it; just the
            // library's bare errors are filled in.
            if (!res.body.empty()) return;
            std::string text;
            switch (res.status) {
            case 404: text = "Not found: this server answers /~cddb/cddb.cgi and /~cddb/submit.cgi."; break;
            case 413: text = "The request body is too large."; break;
            case 414: text = "The request line is too long."; break;
            default: text = "The request is malformed."; break;
            }
            res.set_content(text + "\r\n", PlainText(false));
        });
    }

    void Abort() {
        // The flag goes up before the sockets are shut. A worker that registers its socket after
        // the loop below has run will then find it in Fill, so no connection is missed.
        stopping_ = true;
        {
            std::lock_guard hold(socketsLock_);
            // Shutting a socket down wakes a worker blocked in poll but leaves the closing to that
            // worker. Under the lock the numbers in the set are still open, because workers remove
            // theirs before closing it.
            for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
        }
        // What the library's stop() does, but also before the accept loop runs.
        const socket_t listening = svr_sock_.exchange(INVALID_SOCKET);
        if (listening != INVALID_SOCKET) {
            ::shutdown(listening, SHUT_RDWR);
            ::close(listening);
        }
    }

    bool Stopping() const { return stopping_.load(); }

    // The library listens with a backlog of 5: a burst of clients would see
    // their connections dropped and retried a second later.
    void WidenBacklog() {
        // Calling listen again on a socket that already listens replaces its backlog. Before a
        // successful bind there is no socket and nothing happens.
        const socket_t listening = svr_sock_.load();
        if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
    }

private:
    // Runs on a worker thread for one connection, from registering the socket to closing it. The
    // stream must be gone before the close, which the try block's scope ensures.
    bool process_and_close_socket(socket_t sock) override {
        {
            std::lock_guard hold(socketsLock_);
            sockets_.insert(sock);
        }
        ++active_;
        try {
            GuardedStream stream(sock, limits_, stopping_);
            bool closed = true;
            // The true tells the library to close after this request, in line with the keep-alive
            // count of 1.
            process_request(stream, true, closed, nullptr);
            // Nothing written means that the stream swallowed the library's reply or the
            // connection failed first. AnswerRefusal tells these apart by refusal_ and sends
            // nothing if there is none.
            if (!stream.wrote()) stream.AnswerRefusal();
        } catch (...) {
            // A worker must survive whatever one connection does.
        }
        LingeringClose(sock);
        // Lowered after the lingering close, so the count in ServerStatus includes workers still
        // draining a connection.
        --active_;
        {
            std::lock_guard hold(socketsLock_);
            // Must come before the close: the system may reuse the number at once, and Abort would
            // then shut down a stranger's socket.
            sockets_.erase(sock);
        }
        ::close(sock);
        return true;
    }

    // Ends our side and reads what the client still sends for a moment, so
    // that a reply sent before its request was read whole is not lost to a
    // reset.
    void LingeringClose(int sock) {
        ::shutdown(sock, SHUT_WR);
        // Two bounds keep a client from holding the worker: half a second in all and 1 MiB read.
        // The wait also ends early when the client closes or the server stops.
        const auto until = Clock::now() + std::chrono::milliseconds(500);
        char sink[4096];
        std::size_t drained = 0;
        while (!stopping_.load() && drained < (1u << 20)) {
            const auto now = Clock::now();
            if (now >= until) break;
            pollfd p{sock, POLLIN, 0};
            const int rc = ::poll(&p, 1, PollMs(until - now));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) break;
            const ssize_t n = ::recv(sock, sink, sizeof sink, 0);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    }

    // Builds the command's fields from the form body first and the query second; a GET has an
    // empty form and uses the query alone. A missing field stays nullopt, which differs from one
    // sent empty.
    void Cgi(const httplib::Request &req, httplib::Response &res, bool post) {
        const auto form = post ? ParseForm(req.body) : std::map<std::string, std::string>{};
        const auto field = [&](const char *name) -> std::optional<std::string> {
            if (auto it = form.find(name); it != form.end()) return it->second;
            if (req.has_param(name)) return req.get_param_value(name);
            return std::nullopt;
        };
        const CgiFields fields{field("cmd"), field("hello"), field("proto")};
        // active_ already includes the connection being served, so the count passed is at least 1.
        const CgiReply reply = RunCgiCommand(db_, fields, ServerStatus{active_.load(), limits_.workers});
        res.set_content(reply.body, PlainText(reply.utf8));
    }

    // Copies the headers under lower-case names, since clients differ in their spelling, and
    // passes them on with the raw body.
    void Submit(const httplib::Request &req, httplib::Response &res) {
        HeaderMap headers;
        for (const auto &[name, value] : req.headers) {
            std::string lower = name;
            for (char &c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            headers.emplace(std::move(lower), value);
        }
        res.set_content(HandleSubmission(db_, headers, req.body), PlainText(false));
    }

    // Held by reference, so the database must outlive the server.
    Database &db_;
    // A copy, not a reference, because each GuardedStream refers to it for as long as its
    // connection lasts.
    const HttpLimits limits_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> active_{0};
    std::mutex socketsLock_;
    // The sockets now being served, guarded by socketsLock_, so that Abort can reach them.
    std::set<int> sockets_;
};

HttpServer::HttpServer(Database &db, HttpLimits limits) : engine_(std::make_unique<Engine>(db, limits)) {}

// Stop does not wait for Serve to return, so Serve must have ended before the object is destroyed.
HttpServer::~HttpServer() { Stop(); }

// Port 0 asks the system for a free port. Returns the port in use, or a value not above 0 on
// failure, in which case the backlog is left alone.
int HttpServer::Bind(const std::string &address, int port) {
    const int bound = port == 0 ? engine_->bind_to_any_port(address) : engine_->bind_to_port(address, port) ? port : -1;
    if (bound > 0) engine_->WidenBacklog();
    return bound;
}

bool HttpServer::Serve() {
    // Stop may come between Bind and Serve. The listening socket is closed by then, so this counts
    // as a normal end instead of trying to accept on it.
    if (engine_->Stopping()) return true;
    return engine_->listen_after_bind();
}

void HttpServer::Stop() { engine_->Abort(); }

} // namespace cddb::server
