// Requests are screened as their headers arrive (line, count and size
// limits, bare LF line ends, absolute targets, simple requests), then
// parsed by Boost.Beast, which also decodes the body.
#include "http_exchange.h"

#include "metrics.h"
#include "operations.h"
#include "web.h"

#include "base/text.h"
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstdio>

namespace cddb::server {

namespace http = boost::beast::http;

// Turns the bytes of one request into an HttpRequest and that into reply bytes, with no I/O of its
// own. HttpRequestReader::Feed filters the header bytes into a cleaned block, hands that to the
// Beast parser once the blank line is seen, and then passes body bytes through body_ until the
// parser is done. ReadRequestTarget classifies the finished request once, and HandleHttpRequest
// dispatches on the result. SerializeResponse writes the reply, for refusals as well.
// AnswerHttpPieces shows the expected order of calls: feed until the status leaves NeedMore, call
// End if it never did, then look at the refusal before the request.
struct HttpRequestReader::Parser {
    http::request_parser<http::string_body> parser;
};

namespace {

bool StartsWithName(std::string_view line, std::string_view name) { return StartsWithIgnoreCase(line, name); }

// A client that takes this server for a proxy (or a mirror named in
// absolute form) sends "GET http://host:port/path HTTP/1.0"; serve the
// path as if it had come alone.
std::string OriginForm(std::string line) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos) return line;
    const std::size_t target = sp + 1;
    static constexpr std::string_view kScheme = "http://";
    if (line.size() < target + kScheme.size() || !StartsWithName(std::string_view(line).substr(target), kScheme))
        return line;
    const std::size_t authority = target + kScheme.size();
    const std::size_t end = line.find(' ', authority);
    std::size_t path = line.find('/', authority);
    if (path == std::string::npos || (end != std::string::npos && path > end))
        return line.substr(0, target) + "/" + (end == std::string::npos ? "" : line.substr(end));
    return line.substr(0, target) + line.substr(path);
}

// The target of a simple request: a GET line with no version (two words, no
// tab); empty for any other line.
std::string_view SimpleRequestTarget(std::string_view line) {
    if (line.find('\t') != std::string_view::npos) return {};
    std::string_view words[3];
    std::size_t n = 0;
    // Runs of spaces count as one separator. The scan stops at a third word, since that already
    // rules out a simple request.
    for (std::size_t i = 0; i < line.size() && n < 3;) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        const std::size_t end = std::min(line.find(' ', i), line.size());
        words[n++] = line.substr(i, end - i);
        i = end;
    }
    // The result is a view into line, so it must be copied before line goes away.
    return n == 2 && words[0] == "GET" && words[1].starts_with('/') ? words[1] : std::string_view();
}

// The value of an ASCII hexadecimal digit, -1 for any other byte.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = LowerAscii(c);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// Decodes in one pass into a buffer of the input's size. Form fields pass plusIsSpace; a path does
// not, because "+" stands for itself there.
std::string PercentDecode(std::string_view s, bool plusIsSpace) {
    if (s.find_first_of(plusIsSpace ? "%+" : "%") == std::string_view::npos)
        return std::string(s);
    std::string out(s.size(), '\0'); // decoding never lengthens
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (plusIsSpace && s[i] == '+') {
            out[n++] = ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
                   HexDigit(s[i + 2]) >= 0) {
            // "%7E" gives 7 * 16 + 14 = 126, the tilde. The two digits are skipped here and the
            // loop steps over the "%" itself.
            out[n++] = static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
            i += 2;
        } else {
            // A "%" without two hexadecimal digits behind it, as in "50%" or "%zz", is kept as
            // sent rather than rejected.
            out[n++] = s[i];
        }
    }
    out.resize(n);
    return out;
}

// Calls take(name, value) for each field of "a=b&c=d", both still encoded;
// value is null for a field with no "=".
template <class Take> void ForEachField(std::string_view text, Take &&take) {
    std::size_t start = 0;
    // The last field sets start to size + 1, which ends the loop. "a=1&&b" yields a with "1",
    // skips the empty middle field, and yields b with a null value.
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        const std::string_view pair = text.substr(start, amp - start);
        const std::size_t eq = pair.find('=');
        if (!pair.empty())
            take(pair.substr(0, eq), eq == std::string_view::npos ? std::optional<std::string_view>()
                                                                  : std::optional(pair.substr(eq + 1)));
        start = amp + 1;
    }
}

// "%g" drops trailing zeros, so 1500 ms reads "1.5 s" and 30000 ms reads "30 s".
std::string Seconds(std::chrono::milliseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
    return text;
}

const char *Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

HttpResponse Text(int status, std::string text) { return HttpResponse{status, std::move(text) + "\r\n", false, {}}; }

} // namespace

std::map<std::string, std::string> ParseForm(std::string_view body) {
    std::map<std::string, std::string> fields;
    ForEachField(body, [&](std::string_view name, std::optional<std::string_view> value) {
        // emplace leaves an existing entry alone, which is what makes the first of a name win. A
        // field without "=" is stored with an empty value, so the map does not tell the two apart.
        fields.emplace(PercentDecode(name, true), value ? PercentDecode(*value, true) : "");
    });
    return fields;
}

// The limits are kept by reference and must outlive the reader.
HttpRequestReader::HttpRequestReader(const ServerLimits &limits) : limits_(limits) {}
// Defined here because destroying parser_ needs the complete Parser type, which the header only
// declares.
HttpRequestReader::~HttpRequestReader() = default;

// Takes bytes split at arbitrary points, since all progress lives in the members. The loop handles
// header bytes; whatever it leaves unread once the headers end belongs to the body.
HttpRequestReader::Status HttpRequestReader::Feed(std::string_view bytes) {
    std::size_t i = 0;
    for (; i < bytes.size() && inHeaders_ && refusal_ == Refusal::None && status_ == Status::NeedMore; ++i) {
        const char c = bytes[i];
        // Fast path: a stretch without CR or LF goes over in one call. A held CR must be settled
        // first, so that case takes the slow path below.
        if (c != '\n' && c != '\r' && !heldCr_) {
            std::size_t end = i + 1;
            while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
            TakeRun(bytes.substr(i, end - i));
            i = end - 1;
            continue;
        }
        // Line ends and skipped blank lines count here too, so a client sending nothing but line
        // feeds still runs into the limit.
        if (++headerBytes_ > limits_.maxHeaderBytes) {
            refusal_ = Refusal::HeadersTooLarge;
            break;
        }
        if (c == '\n') {
            EndLine();
            continue;
        }
        // A CR is held until the next byte tells what it is. Before LF it is dropped with the line
        // end; in "X\rY" it is put back into the line ahead of the Y.
        if (heldCr_) { // a CR inside a line is the parser's business
            heldCr_ = false;
            Take('\r');
        }
        if (c == '\r') heldCr_ = true;
        else Take(c);
    }
    if (refusal_ != Refusal::None) return status_ = Status::Refused;
    // A simple request completes inside the loop, with no parser involved. Its i already points
    // past the LF, so anything from there on is surplus.
    if (status_ != Status::NeedMore) {
        leftover_ = i < bytes.size();
        return status_;
    }
    if (!inHeaders_ && status_ == Status::NeedMore) {
        if (i < bytes.size()) {
            // These are bytes as sent, chunk framing included; the parser applies the exact limit
            // to the decoded body. With maxBodyBytes of 1000, up to 6096 raw bytes are let
            // through.
            bodyBytes_ += bytes.size() - i;
            // Chunk framing adds to the body; beyond twice the limit it is abuse.
            if (bodyBytes_ > 2 * limits_.maxBodyBytes + 4096) refusal_ = Refusal::BodyTooLarge;
            else body_.append(bytes.substr(i));
        }
        // This runs even when no body byte has arrived, because a request without a body has to
        // complete on the blank line that ends its headers.
        if (refusal_ == Refusal::None) {
            if (!parser_) StartBody();
            else ParseBody();
        }
    }
    if (refusal_ != Refusal::None) status_ = Status::Refused;
    return status_;
}

HttpRequestReader::Status HttpRequestReader::End() {
    if (status_ == Status::NeedMore) {
        refusal_ = Refusal::Malformed;
        status_ = Status::Refused;
    }
    return status_;
}

// The limit is on the line without its terminator: exactly maxLineBytes bytes pass and the next
// one refuses.
void HttpRequestReader::Take(char c) {
    if (++lineBytes_ > limits_.maxLineBytes) {
        refusal_ = lines_ == 0 ? Refusal::RequestLineTooLong : Refusal::HeaderLineTooLong;
        return;
    }
    // The first 64 bytes are enough to recognize the header names looked for in EndLine and to
    // read a length after them.
    if (linePrefix_.size() < 64) linePrefix_ += c;
    if (lines_ == 0)
        requestLine_ += c; // held back until whole, see EndLine
    else
        header_ += c;
}

// Bytes with no CR or LF, taken as Take would take them one by one, the
// header limit checked before the line's as Feed does.
void HttpRequestReader::TakeRun(std::string_view run) {
    // Neither subtraction can wrap: a counter that has passed its limit has also set refusal_, and
    // Feed stops its loop on that.
    const std::size_t headerRoom = limits_.maxHeaderBytes - headerBytes_;
    const std::size_t lineRoom = limits_.maxLineBytes - lineBytes_;
    const std::size_t n = std::min({run.size(), headerRoom, lineRoom});
    headerBytes_ += n;
    lineBytes_ += n;
    if (linePrefix_.size() < 64) linePrefix_.append(run.substr(0, std::min(n, 64 - linePrefix_.size())));
    (lines_ == 0 ? requestLine_ : header_).append(run.substr(0, n));
    if (n == run.size()) return;
    // The smaller room is used up first. On a tie the header limit is reported: with 5 bytes left
    // in both, the sixth byte would fail Feed's header check before reaching Take.
    if (headerRoom <= lineRoom) refusal_ = Refusal::HeadersTooLarge;
    else refusal_ = lines_ == 0 ? Refusal::RequestLineTooLong : Refusal::HeaderLineTooLong;
}

// Closes a line ended by LF or CR LF and appends CR LF either way, so the parser sees uniform line
// ends. The request line is rewritten here, and the blank line switches the reader to the body.
void HttpRequestReader::EndLine() {
    heldCr_ = false;
    const bool blank = lineBytes_ == 0;
    lineBytes_ = 0;
    if (blank && lines_ == 0) return; // empty lines before the request line are skipped
    if (lines_ == 0) {
        // Has to be read before the line is moved out on the next statement.
        post_ = requestLine_.starts_with("POST ");
        std::string line = OriginForm(std::move(requestLine_));
        requestLine_.clear();
        // A simple request is answered at once: nothing follows it.
        if (const std::string_view target = SimpleRequestTarget(line); !target.empty()) {
            request_.method = "GET";
            // Copies the target, which is a view into the local line.
            request_.target = target;
            request_.version = kHttp09;
            inHeaders_ = false;
            status_ = Status::Complete;
            return;
        }
        header_ = std::move(line);
    } else if (StartsWithName(linePrefix_, "content-length:") || StartsWithName(linePrefix_, "transfer-encoding:")) {
        bodyDeclared_ = true;
    }
    header_ += "\r\n";
    if (blank) {
        inHeaders_ = false;
        // Without a length an HTTP/1.0 body runs to the close, which a
        // client waiting for its answer never sends: say so at once.
        if (post_ && !bodyDeclared_) refusal_ = Refusal::LengthRequired;
        return;
    }
    // The request line sees lines_ at 0 and the k-th header sees k, so with a maximum of 2 the
    // third header compares 3 > 2 and is refused. The blank line has returned above and does not
    // count.
    if (lines_++ > limits_.maxHeaderCount) refusal_ = Refusal::TooManyHeaders;
    else if (DeclaresTooLargeBody()) refusal_ = Refusal::BodyTooLarge;
    linePrefix_.clear();
}

// Refuses on the announced length alone, before the body is received. A value it cannot read in
// the stored prefix passes here and is left to the parser.
bool HttpRequestReader::DeclaresTooLargeBody() const {
    static constexpr std::string_view kName = "content-length:";
    if (!StartsWithName(linePrefix_, kName)) return false;
    std::size_t i = kName.size();
    while (i < linePrefix_.size() && (linePrefix_[i] == ' ' || linePrefix_[i] == '\t')) ++i;
    unsigned long long value = 0;
    for (; i < linePrefix_.size() && linePrefix_[i] >= '0' && linePrefix_[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned>(linePrefix_[i] - '0');
        // Leaving as soon as the limit is passed also keeps value from growing without bound: with
        // a limit of 1000, "99999999" stops at 9999.
        if (value > limits_.maxBodyBytes) return true;
    }
    return false;
}

// Runs once per request, when the headers are complete, and gives the parser the whole header
// block in a single put. Feed tells by parser_ whether this has happened.
void HttpRequestReader::StartBody() {
    parser_ = std::make_unique<Parser>();
    http::request_parser<http::string_body> &p = parser_->parser;
    // Cleaning can lengthen the block: a bare LF becomes two bytes, so a block of very short lines
    // may nearly double. The extra 16 leave room for the slash OriginForm may insert.
    p.header_limit(static_cast<std::uint32_t>(2 * limits_.maxHeaderBytes + 16));
    p.body_limit(limits_.maxBodyBytes);
    // Without eager parsing, put would stop after the headers and not go on into the body.
    p.eager(true);
    boost::beast::error_code ec;
    p.put(boost::asio::buffer(header_), ec);
    std::string().swap(header_);
    // need_more is the normal outcome when a body is still to come. The header must be done all
    // the same, as the block passed in ended with its blank line.
    if ((ec && ec != http::error::need_more) || !p.is_header_done()) {
        refusal_ = ec == http::error::body_limit ? Refusal::BodyTooLarge : Refusal::Malformed;
        return;
    }
    ParseBody();
}

// Feeds body_ to the parser and erases what it took. Bytes it cannot use yet stay in body_, where
// the next Feed appends to them.
void HttpRequestReader::ParseBody() {
    http::request_parser<http::string_body> &p = parser_->parser;
    while (!p.is_done() && !body_.empty()) {
        boost::beast::error_code ec;
        const std::size_t used = p.put(boost::asio::buffer(body_), ec);
        body_.erase(0, used);
        if (ec == http::error::need_more) {
            // No progress on what is there, such as half a chunk header: looping again would spin,
            // so wait for more bytes.
            if (used == 0) break;
            continue;
        }
        if (ec) {
            refusal_ = ec == http::error::body_limit ? Refusal::BodyTooLarge : Refusal::Malformed;
            return;
        }
        if (used == 0) break;
    }
    // Still incomplete, so status_ stays NeedMore and request_ stays unfilled.
    if (!p.is_done()) return;
    auto &message = p.get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    request_.version = static_cast<int>(message.version());
    for (const auto &field : message) {
        std::string name(field.name_string());
        // Lower-case names make later lookups independent of the client's spelling.
        request_.headers.emplace(LowerAscii(std::move(name)), std::string(field.value()));
    }
    request_.body = std::move(message.body());
    // Bytes left after a finished message are not parsed as a second request; they just make
    // ReadExactly false.
    leftover_ = !body_.empty();
    status_ = Status::Complete;
}

// The texts quote the configured limits, so limits must be the ones the reader was given.
HttpResponse RefusalResponse(Refusal refusal, const ServerLimits &limits) {
    switch (refusal) {
    case Refusal::None:
    case Refusal::Malformed: return Text(400, "The request is malformed.");
    case Refusal::Timeout:
        return Text(408, "The request did not arrive in time: it may take " + Seconds(limits.requestTimeout) +
                             " in all, its headers " + Seconds(limits.headerTimeout) + ", and pause " +
                             Seconds(limits.idleTimeout) + " at most.");
    case Refusal::RequestLineTooLong:
        return Text(414, "The request line is longer than " + std::to_string(limits.maxLineBytes) + " bytes.");
    case Refusal::HeaderLineTooLong:
        return Text(431, "A header line is longer than " + std::to_string(limits.maxLineBytes) + " bytes.");
    case Refusal::TooManyHeaders:
        return Text(431, "The request has more than " + std::to_string(limits.maxHeaderCount) + " header lines.");
    case Refusal::HeadersTooLarge:
        return Text(431, "The request headers are larger than " + std::to_string(limits.maxHeaderBytes) + " bytes.");
    case Refusal::BodyTooLarge:
        return Text(413, "The request body is larger than " + std::to_string(limits.maxBodyBytes) + " bytes.");
    case Refusal::LengthRequired: return Text(411, "A POST needs a Content-Length header.");
    case Refusal::Busy: return Text(503, "The server is busy: try again in a moment.");
    }
    return Text(400, "The request is malformed.");
}

namespace {

// The fields of form that cddb.cgi reads, where they are not set yet.
void TakeCgiFields(std::string_view form, CgiFields &cgi) {
    ForEachField(form, [&](std::string_view encodedName, std::optional<std::string_view> value) {
        const std::string name = PercentDecode(encodedName, true);
        std::optional<std::string> *field = name == "cmd" ? &cgi.cmd : name == "hello" ? &cgi.hello
                                            : name == "proto"                          ? &cgi.proto
                                                                                       : nullptr;
        // Filling just the empty fields gives precedence to whichever text is read first. "cmd"
        // without "=" counts as set, with an empty value.
        if (field && !*field) *field = value ? PercentDecode(*value, true) : "";
    });
}

} // namespace

RequestTarget ReadRequestTarget(const HttpRequest &request) {
    using Kind = RequestTarget::Kind;
    RequestTarget t;
    const std::string_view target = request.target;
    const std::size_t q = target.find('?');
    const std::string_view rawPath = target.substr(0, q);
    t.path = PercentDecode(rawPath, false);
    t.get = request.method == "GET";
    t.post = request.method == "POST";
    if (t.path == "/~cddb/cddb.cgi") t.kind = Kind::Cddb;
    else if (t.path == "/~cddb/submit.cgi") t.kind = Kind::Submit;
    else if (t.path == "/metrics") t.kind = Kind::Metrics;
    else if (t.path == "/health") t.kind = Kind::Health;
    // The pages match the path as sent.
    else if (IsSearchPath(rawPath)) t.kind = Kind::Search;
    else if (IsWebPath(rawPath)) t.kind = Kind::Web;
    if (t.kind != Kind::Cddb || (!t.get && !t.post)) return t;
    // The body goes before the query because TakeCgiFields keeps what is already set.
    if (t.post) TakeCgiFields(request.body, t.cgi);
    if (q != std::string_view::npos) TakeCgiFields(target.substr(q + 1), t.cgi);
    if (t.cgi.cmd) t.words = Words(*t.cgi.cmd);
    return t;
}

// A GET on submit.cgi counts as no access, since it is answered with 405 before the database is
// touched. For cddb.cgi the command's words decide.
bool HttpRequestReadsDatabase(const RequestTarget &t) {
    switch (t.kind) {
    case RequestTarget::Kind::Web:
    case RequestTarget::Kind::Search: return true;
    case RequestTarget::Kind::Submit: return t.post;
    case RequestTarget::Kind::Cddb: return t.cgi.cmd && CommandReadsDatabase(t.words);
    default: return false;
    }
}

// Paths of kind Other are counted as "page" along with the web pages.
std::string_view HttpRequestVerb(const RequestTarget &t) {
    switch (t.kind) {
    case RequestTarget::Kind::Submit: return "submit";
    case RequestTarget::Kind::Cddb: return t.cgi.cmd ? CommandVerb(*t.cgi.cmd) : "other";
    case RequestTarget::Kind::Metrics: return "metrics";
    case RequestTarget::Kind::Health: return "health";
    case RequestTarget::Kind::Search: return "search";
    default: return "page";
    }
}

HttpResponse HandleHttpRequest(Database &db, const HttpRequest &request, const ServerStatus &status) {
    return HandleHttpRequest(db, request, ReadRequestTarget(request), status);
}

// Checks the method first in each branch, so a wrong one gets its 405 without any work. A metrics
// request with no operations attached falls through to the 404 at the end.
HttpResponse HandleHttpRequest(Database &db, const HttpRequest &request, const RequestTarget &t,
                               const ServerStatus &status) {
    using Kind = RequestTarget::Kind;
    // For monitoring: the counters in the Prometheus text format, and a
    // check that answers while the database is served.
    if (t.kind == Kind::Metrics && status.operations) {
        if (!t.get) return HttpResponse{405, "/metrics is asked with GET.\r\n", false, "GET"};
        return HttpResponse{200, status.operations->MetricsText(db), true, {}};
    }
    if (t.kind == Kind::Health) {
        if (!t.get) return HttpResponse{405, "/health is asked with GET.\r\n", false, "GET"};
        return Text(200, "OK: " + std::to_string(db.RecordCount()) + " records served.");
    }
    if (t.kind == Kind::Cddb) {
        if (!t.get && !t.post) return HttpResponse{405, "cddb.cgi is asked with GET or POST.\r\n", false, "GET, POST"};
        // t.words were split from the same cmd in ReadRequestTarget, so they are passed along.
        CgiReply reply = RunCgiCommand(db, t.cgi, status, &t.words);
        // A server error is no answer: caches and clients must not keep it.
        const int code = reply.body.starts_with("402 ") ? 503 : 200;
        return HttpResponse{code, std::move(reply.body), reply.utf8, {}};
    }
    if (t.kind == Kind::Submit) {
        if (!t.post) return HttpResponse{405, "Submissions are sent with POST.\r\n", false, "POST"};
        // A store writes to the disk.
        if (status.wouldWait) {
            *status.wouldWait = true;
            return {};
        }
        SubmissionRoute route;
        if (status.access) {
            route.policy = status.access->submissions;
            route.spool = status.access->spool;
        }
        // With no peer given, the route keeps its default permission and origin. With a peer but
        // no access rules, posting is allowed.
        if (status.peer) {
            route.allowed = !status.access || status.access->post.Allows(*status.peer);
            route.from = IpText(*status.peer);
        }
        return HttpResponse{200, HandleSubmission(db, request.headers, request.body, route), false, {}};
    }
    if (t.kind == Kind::Web || t.kind == Kind::Search) {
        // Searches read their own index from the disk.
        if (status.wouldWait) {
            *status.wouldWait = true;
            return {};
        }
        return HandleWebRequest(db, db.AttachedSearch(), request);
    }
    return Text(404, "Not found: this server answers /~cddb/cddb.cgi and /~cddb/submit.cgi.");
}

// A simple request gets the bare body, so its status is lost on the wire. Other versions get an
// HTTP/1.1 status line and "Connection: close", as one connection carries one exchange.
std::string SerializeResponse(const HttpResponse &response, int version) {
    if (version == kHttp09) return response.body;
    // An estimate for a single allocation: 192 stands for the fixed text, and the 4 per extra
    // header are ": " and CR LF. A low guess would merely cost a reallocation.
    std::size_t size = 192 + response.contentType.size() + response.allow.size() + response.body.size();
    for (const auto &[name, value] : response.headers) size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size);
    out.append("HTTP/1.1 ").append(std::to_string(response.status)).append(" ").append(Reason(response.status));
    out.append("\r\nContent-Type: ");
    if (!response.contentType.empty()) out.append(response.contentType);
    else out.append("text/plain; charset=").append(response.utf8 ? "UTF-8" : "ISO-8859-1");
    out.append("\r\nContent-Length: ").append(std::to_string(response.body.size())).append("\r\nConnection: close\r\n");
    if (!response.allow.empty()) out.append("Allow: ").append(response.allow).append("\r\n");
    for (const auto &[name, value] : response.headers) out.append(name).append(": ").append(value).append("\r\n");
    // Applies to both sources of a 503: a Busy refusal and a cddb reply starting with 402.
    if (response.status == 503) out.append("Retry-After: 1\r\n");
    out.append("\r\n").append(response.body);
    return out;
}

std::string AnswerHttpBytes(Database &db, std::string_view request, const ServerLimits &limits,
                            const ServerStatus &status) {
    return AnswerHttpPieces(db, {request}, limits, status);
}

std::string AnswerHttpPieces(Database &db, const std::vector<std::string_view> &pieces, const ServerLimits &limits,
                             const ServerStatus &status) {
    HttpRequestReader reader(limits);
    auto state = HttpRequestReader::Status::NeedMore;
    for (std::size_t i = 0; i < pieces.size() && state == HttpRequestReader::Status::NeedMore; ++i)
        if (!pieces[i].empty()) state = reader.Feed(pieces[i]);
    // Input ran out early. End turns that into a Malformed refusal, which the next test picks up.
    if (state == HttpRequestReader::Status::NeedMore) reader.End();
    // A refused request may not have been parsed, so its version is not used and the refusal goes
    // out in HTTP/1.1 form.
    if (reader.refusal() != Refusal::None)
        return SerializeResponse(RefusalResponse(reader.refusal(), limits), kHttp11);
    return SerializeResponse(HandleHttpRequest(db, reader.Request(), status), reader.Request().version);
}

} // namespace cddb::server
