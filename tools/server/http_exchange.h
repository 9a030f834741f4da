// One HTTP exchange without I/O: the request read from the bytes a client
// sends, within the limits, and the reply to it. The network core feeds it
// what arrives; tests and fuzzers feed it directly.
#pragma once

#include "commands.h"
#include "database.h"
#include "server_limits.h"
#include "submission.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cddb::server {

enum class Refusal {
    None,
    Timeout,
    RequestLineTooLong,
    HeaderLineTooLong,
    TooManyHeaders,
    HeadersTooLarge,
    BodyTooLarge,
    LengthRequired,
    Malformed,
    Busy,
};

// HTTP versions as the parser counts them, major * 10 + minor.
inline constexpr int kHttp09 = 9; // a simple request: a request line alone, answered by the body alone
inline constexpr int kHttp11 = 11;

struct HttpRequest {
    std::string method;
    std::string target; // origin form: path and query
    int version = kHttp11;
    HeaderMap headers;  // names in lower case; the first of a name wins
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    bool utf8 = false;
    std::string allow; // for 405
    std::string contentType{}; // empty: plain text in the charset above
    std::vector<std::pair<std::string, std::string>> headers{}; // more header lines
};

class HttpRequestReader {
public:
    explicit HttpRequestReader(const ServerLimits &limits);
    ~HttpRequestReader();
    HttpRequestReader(const HttpRequestReader &) = delete;
    HttpRequestReader &operator=(const HttpRequestReader &) = delete;

    enum class Status { NeedMore, Complete, Refused };
    Status Feed(std::string_view bytes);
    // The client sent all it will: what is not complete by now is malformed.
    Status End();
    bool HeadersComplete() const { return !inHeaders_; }
    Refusal refusal() const { return refusal_; }
    // Once Complete.
    const HttpRequest &Request() const { return request_; }
    // Complete, and nothing arrived after the request: the connection can
    // close at once, with no unread bytes to turn the close into a reset.
    bool ReadExactly() const { return status_ == Status::Complete && !leftover_; }

private:
    void Filter(std::string_view data);
    void Take(char c);
    void TakeRun(std::string_view run); // bytes with no CR or LF
    void EndLine();
    void StartBody();
    void ParseBody();
    bool DeclaresTooLargeBody() const;

    const ServerLimits &limits_;
    Status status_ = Status::NeedMore;
    Refusal refusal_ = Refusal::None;
    HttpRequest request_;
    bool inHeaders_ = true;
    bool heldCr_ = false;
    std::size_t lines_ = 0; // lines ended so far, the request line included
    std::size_t lineBytes_ = 0;
    std::size_t headerBytes_ = 0;
    std::size_t bodyBytes_ = 0;
    std::string linePrefix_;
    std::string requestLine_;
    std::string header_; // the cleaned header block, CR LF ended
    std::string body_;   // body bytes the parser has not taken yet
    bool post_ = false;
    bool bodyDeclared_ = false;
    bool leftover_ = false;
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

HttpResponse RefusalResponse(Refusal refusal, const ServerLimits &limits);

// What a request's target and form ask for, read once per request: every
// decision about the request is made from this.
struct RequestTarget {
    enum class Kind { Cddb, Submit, Metrics, Health, Web, Search, Other };
    Kind kind = Kind::Other;
    std::string path; // percent-decoded, without the query
    bool get = false, post = false;
    // cddb.cgi's fields, asked with GET or POST: the body's before the
    // query's, the first of a name in each.
    CgiFields cgi;
    std::vector<std::string> words; // cgi.cmd's
};
RequestTarget ReadRequestTarget(const HttpRequest &request);

HttpResponse HandleHttpRequest(Database &db, const HttpRequest &request, const RequestTarget &target,
                               const ServerStatus &status);
HttpResponse HandleHttpRequest(Database &db, const HttpRequest &request, const ServerStatus &status);
// Whether answering the request reads or writes the database.
bool HttpRequestReadsDatabase(const RequestTarget &target);
// What the request asks, for the counters: "cddb query", "submit", "metrics"...
// It may point into target.
std::string_view HttpRequestVerb(const RequestTarget &target);
// The bytes on the wire: status line and headers, then the body; the body
// alone for a simple request.
std::string SerializeResponse(const HttpResponse &response, int version);

// A whole exchange over the given bytes as a client that then stops sending
// would see it.
std::string AnswerHttpBytes(Database &db, std::string_view request, const ServerLimits &limits = {},
                            const ServerStatus &status = {});
// The same with the request arriving in pieces, as reads of a socket give
// it; what follows a complete request is not read.
std::string AnswerHttpPieces(Database &db, const std::vector<std::string_view> &pieces,
                             const ServerLimits &limits = {}, const ServerStatus &status = {});

// "a=b&c=d" with "+" for space and %XX escapes; the first of a name wins.
std::map<std::string, std::string> ParseForm(std::string_view text);

} // namespace cddb::server
