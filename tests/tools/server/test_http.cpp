// The HTTP side on loopback: the request forms clients send, submissions as
// the project's client posts them, the limits on hostile input, and the
// program's start line and its end on signals.
#include "harness.h"
#include "http_exchange.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace cddb::server {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;

// Blanks are already written as "+", so the text goes into a target as it is. The ID fits the
// numbers: 2541 s less the 2 s of the first offset (150 / 75) is 2539, hex 09eb, and the last byte
// 0a is the 10 tracks.
constexpr const char *kLanternQuery =
    "cddb+query+8a09eb0a+10+150+18597+33502+56972+71064+91826+108566+131172+145795+165174+2541";

// Gives the whole body when it holds no CRLF, since substr accepts npos as a length.
std::string FirstLine(const std::string &body) { return body.substr(0, body.find("\r\n")); }

// A server on a loopback port over a sample folder, new for each test, so a record posted in one
// test is not there in the next. server_ is built from scratch_'s path and has to stay declared
// after it.
class ServerHttp : public ::testing::Test {
protected:
    test::ScratchDb scratch_;
    test::LocalServer server_{scratch_.Path()};
};

// Requests are written out byte by byte, because an HTTP library would tidy up the very things
// tested here, such as a bare LF or a missing Host line.
TEST_F(ServerHttp, AnswersTheRequestFormsClientsSend) {
    struct Case {
        const char *name;
        std::string request;
        int status;
        std::string firstLine;
    };
    const std::string hello = "&hello=tester+example.org+test-client+1.0&proto=5";
    const std::string form = "cmd=cddb+lscat" + hello;
    // The HTTP status and the CDDB code are separate. A command the server can't accept still
    // comes with HTTP 200, and its error stands in the body, as in the row without a hello. Other
    // statuses are for a wrong path, method or message form.
    const std::vector<Case> cases = {
        {"our client: HTTP/1.0, Host without a space",
         std::string("GET /~cddb/cddb.cgi?cmd=") + kLanternQuery + hello + " HTTP/1.0\r\nHost:127.0.0.1\r\n\r\n", 200,
         "200 rock 8a09eb0a The Lantern Engines / Harbour Lights"},
        {"no Host line", "GET /~cddb/cddb.cgi?cmd=ver" + hello + " HTTP/1.0\r\n\r\n", 200, "200 cddb-server v"},
        {"HTTP/1.1 that would keep the connection",
         "GET /~cddb/cddb.cgi?cmd=ver" + hello + " HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n", 200,
         "200 cddb-server v"},
        {"bare LF line ends", "GET /~cddb/cddb.cgi?cmd=ver" + hello + " HTTP/1.0\nUser-Agent: x\n\n", 200, "200 cddb-server v"},
        {"percent-encoded words", "GET /~cddb/cddb.cgi?cmd=cddb%20read%20rock%208a09eb0a" + hello + " HTTP/1.0\r\n\r\n", 200,
         "210 rock 8a09eb0a CD database entry follows (until terminating `.')"},
        {"form POST", "POST /~cddb/cddb.cgi HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n\r\n" + form,
         200, "210 OK, category list follows (until terminating `.')"},
        {"no hello", "GET /~cddb/cddb.cgi?cmd=ver&proto=5 HTTP/1.0\r\n\r\n", 200,
         "500 Missing or malformed hello: user, host, client and version expected."},
        {"another path", "GET /cgi-bin/cddb.cgi?cmd=ver" + hello + " HTTP/1.0\r\n\r\n", 404, "Not found: this server answers /~cddb/cddb.cgi and /~cddb/submit.cgi."},
        {"submit.cgi by GET", "GET /~cddb/submit.cgi HTTP/1.0\r\n\r\n", 405, "Submissions are sent with POST."},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400, "The request is malformed."},
        {"POST without a length", "POST /~cddb/submit.cgi HTTP/1.0\r\nCategory: rock\r\n\r\n", 411,
         "A POST needs a Content-Length header."},
        {"proxy form", std::string("GET http://cddb.example:80/~cddb/cddb.cgi?cmd=ver") + hello + " HTTP/1.0\r\n\r\n",
         200, "200 cddb-server v"},
    };
    for (const Case &c : cases) {
        const HttpReply r = test::RawExchange(server_.Port(), c.request);
        // Expected of each row, including the one that asks for keep-alive: the server answers one
        // request and closes, so a client may read to the end of the stream.
        EXPECT_TRUE(r.closed) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
        EXPECT_TRUE(FirstLine(r.body).starts_with(c.firstLine)) << c.name << ": " << r.body;
        EXPECT_EQ(test::HeaderOf(r, "Connection"), "close") << c.name;
        EXPECT_TRUE(test::HeaderOf(r, "Content-Type").starts_with("text/plain")) << c.name;
    }
}

// A request line without a version gets no status line and no headers, so the reply text is found
// in `head`. The server has to answer after this single line, as no empty line follows. A blank
// before the CRLF is accepted, and an error is sent bare as well.
TEST_F(ServerHttp, SimpleRequestsGetTheBodyAlone) {
    const HttpReply r = test::RawExchange(
        server_.Port(), std::string("GET /~cddb/cddb.cgi?cmd=") + kLanternQuery + "&hello=a+b+c+d&proto=5 \r\n");
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.head, "200 rock 8a09eb0a The Lantern Engines / Harbour Lights\r\n");
    const HttpReply missing = test::RawExchange(server_.Port(), "GET /elsewhere\r\n");
    EXPECT_EQ(missing.head, "Not found: this server answers /~cddb/cddb.cgi and /~cddb/submit.cgi.\r\n");
}

TEST_F(ServerHttp, ProtocolLevelAsTheProtocolHasIt) {
    // Clients step their level down on 501.
    EXPECT_EQ(test::CgiGet(server_.Port(), "ver", 7).body, "501 Illegal CDDB protocol level: 7, 1 to 6 expected.\r\n");
    EXPECT_EQ(test::CgiGet(server_.Port(), "proto", 5).body, "200 CDDB protocol level: current 5, supported 6\r\n");
    // The level arrives with each request and nothing is kept between them. The change to 6
    // confirmed here is therefore gone in the next call, which again comes at level 5 and is told
    // that 5 is already set.
    EXPECT_EQ(test::CgiGet(server_.Port(), "proto+6", 5).body, "201 OK, CDDB protocol level now: 6\r\n");
    EXPECT_EQ(test::CgiGet(server_.Port(), "proto+5", 5).body, "502 Protocol level already 5.\r\n");
}

// Reads one record at two levels. The header and the bytes have to agree: "ø" is two bytes in the
// level 6 reply and the single byte F8 at level 5.
TEST_F(ServerHttp, CharsetFollowsTheLevel) {
    const HttpReply level6 = test::CgiGet(server_.Port(), "cddb+read+jazz+6207ab07", 6);
    EXPECT_EQ(test::HeaderOf(level6, "Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_NE(level6.body.find("DTITLE=Søren Ågård Trio"), std::string::npos);
    const HttpReply level5 = test::CgiGet(server_.Port(), "cddb+read+jazz+6207ab07", 5);
    EXPECT_EQ(test::HeaderOf(level5, "Content-Type"), "text/plain; charset=ISO-8859-1");
    // A hex escape takes in all the hex digits that follow it. These stop correctly because the
    // next letters are r and g; before a letter from a to f the literal would have to be split.
    EXPECT_NE(level5.body.find("DTITLE=S\xF8ren \xC5g\xE5rd Trio"), std::string::npos);
}

// Posts a Latin-1 record, then reads and queries it at level 6 from the same running server. This
// covers the conversion to UTF-8 on the way in and shows that the new record is found without a
// restart.
TEST_F(ServerHttp, SubmissionAsTheClientPostsItThenReadsBack) {
    // The ID has to match the offsets and length. In seconds the tracks start at 2, 266 and 533,
    // with digit sums 2, 14 and 11, together 27 or hex 1b; 800 - 2 is 798, hex 031e; and there are
    // 3 tracks. Changing a number here means a new ID in the record, the header and the requests
    // below.
    const std::string record = "# xmcd\n#\n# Track frame offsets:\n#\t150\n#\t20000\n#\t40000\n#\n# Disc length: 800 seconds\n"
                               "#\n# Revision: 0\n#\nDISCID=1b031e03\nDTITLE=Posted / Over HTTP \xE9t\xE9\nDYEAR=2024\nDGENRE=Test\n"
                               "TTITLE0=One\nTTITLE1=Two\nTTITLE2=Three\nEXTD=\nEXTT0=\nEXTT1=\nEXTT2=\nPLAYORDER=\n";
    // Content-Length counts bytes, and in this record "é" is one byte, so size() is right as long
    // as the text stays Latin-1.
    const std::string request = "POST /~cddb/submit.cgi HTTP/1.0\r\nCategory: newage\r\nDiscid: 1b031e03\r\n"
                                "User-Email: tester@example.org\r\nSubmit-Mode: submit\r\nCharset: ISO-8859-1\r\n"
                                "X-Cddbd-Note: Sent by a test.\r\nContent-Length: " +
                                std::to_string(record.size()) + "\r\n\r\n" + record;
    const HttpReply posted = test::RawExchange(server_.Port(), request);
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, "200 OK, submission has been sent.\r\n");
    const HttpReply read = test::CgiGet(server_.Port(), "cddb+read+newage+1b031e03", 6);
    EXPECT_NE(read.body.find("\r\nDTITLE=Posted / Over HTTP été\r\n"), std::string::npos) << read.body;
    const HttpReply query = test::CgiGet(server_.Port(), "cddb+query+1b031e03+3+150+20000+40000+800", 6);
    EXPECT_EQ(query.body, "200 newage 1b031e03 Posted / Over HTTP été\r\n");
}

// 16 threads make 5 requests each, so 80 good replies are expected. The threads only count, and
// the one check follows the joins, which also keep the captured locals alive until the last thread
// is done.
TEST_F(ServerHttp, ManyClientsAtOnce) {
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int c = 0; c < 16; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (FirstLine(test::CgiGet(server_.Port(), kLanternQuery).body).starts_with("200 rock 8a09eb0a")) ++good;
        });
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(good.load(), 80);
}

// Calls the reader of the request target directly, without a server. The optional fields keep two
// cases apart: an unset one was not sent, while an empty one was sent without a value, as "proto"
// and "hello=" are in the row with doubled names.
TEST(HttpRequestTarget, ReadOnceIntoWhatEachDecisionNeeds) {
    using Kind = RequestTarget::Kind;
    using Field = std::optional<std::string>;
    const Field none;
    struct Case {
        std::string method, target, body;
        Kind kind;
        std::string path;
        Field cmd, hello, proto;
        std::string verb;
    };
    // The rows fix these rules: of repeated names the first counts; a POST body goes before the
    // query, which still supplies what the body lacks (proto 3); a GET body and a PUT's query are
    // ignored. "%2B" is a plus while "+" is a blank in the query but stays a plus in the path. A
    // broken escape such as "%zz" is left as written.
    const Case cases[] = {
        {"GET", "/~cddb/cddb.cgi?cmd=cddb+read+rock+8a09eb0a&hello=a+b+c+d&proto=6", "", Kind::Cddb, "/~cddb/cddb.cgi",
         "cddb read rock 8a09eb0a", "a b c d", "6", "cddb read"},
        {"GET", "/%7Ecddb/cddb.cgi?c%6Dd=ver%21%2B&proto=5", "", Kind::Cddb, "/~cddb/cddb.cgi", "ver!+", none, "5", "ver!+"},
        {"GET", "/~cddb%2Fcddb.cgi?cmd=motd", "", Kind::Cddb, "/~cddb/cddb.cgi", "motd", none, none, "motd"},
        {"GET", "/~cddb/cddb.cgi?cmd=ver&cmd=motd&&proto&hello=", "", Kind::Cddb, "/~cddb/cddb.cgi", "ver", "", "", "ver"},
        {"GET", "/~cddb/cddb.cgi?cmd=a%zz%4", "", Kind::Cddb, "/~cddb/cddb.cgi", "a%zz%4", none, none, "a%zz%4"},
        {"POST", "/~cddb/cddb.cgi?cmd=ver&proto=3", "cmd=motd&hello=x&cmd=lscat", Kind::Cddb, "/~cddb/cddb.cgi", "motd",
         "x", "3", "motd"},
        {"GET", "/~cddb/cddb.cgi", "cmd=motd", Kind::Cddb, "/~cddb/cddb.cgi", none, none, none, "other"},
        {"PUT", "/~cddb/cddb.cgi?cmd=ver", "", Kind::Cddb, "/~cddb/cddb.cgi", none, none, none, "other"},
        {"POST", "/~cddb/submit.cgi?cmd=ver", "", Kind::Submit, "/~cddb/submit.cgi", none, none, none, "submit"},
        {"GET", "/metrics", "", Kind::Metrics, "/metrics", none, none, none, "metrics"},
        {"GET", "/health?x=1", "", Kind::Health, "/health", none, none, none, "health"},
        // The pages match the path as sent.
        {"GET", "/api/v1/search?q=a+b", "", Kind::Search, "/api/v1/search", none, none, none, "search"},
        {"GET", "/search", "", Kind::Search, "/search", none, none, none, "search"},
        {"GET", "/disc/rock/8a09eb0a", "", Kind::Web, "/disc/rock/8a09eb0a", none, none, none, "page"},
        {"GET", "/api%2Fv1/search", "", Kind::Other, "/api/v1/search", none, none, none, "page"},
        {"GET", "/a+b%20c", "", Kind::Other, "/a+b c", none, none, none, "page"},
    };
    for (const Case &c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.target = c.target;
        request.body = c.body;
        const RequestTarget t = ReadRequestTarget(request);
        SCOPED_TRACE(c.method + " " + c.target);
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(t.path, c.path);
        EXPECT_EQ(t.cgi.cmd, c.cmd);
        EXPECT_EQ(t.cgi.hello, c.hello);
        EXPECT_EQ(t.cgi.proto, c.proto);
        // The verb is a short label for the request: two words for a cddb command, one for others,
        // "other" without a command, and a fixed word for the remaining kinds.
        EXPECT_EQ(HttpRequestVerb(t), c.verb);
    }
}

// Limits small enough to reach quickly, chosen so that each can be hit alone. Nine or more headers
// near 1024 bytes pass 8192 bytes while still under 16 lines, and the pause limit is well below
// the whole-request limit, so the tests can tell the two by time.
ServerLimits SmallLimits() {
    ServerLimits l;
    l.maxLineBytes = 1024;
    l.maxHeaderCount = 16;
    l.maxHeaderBytes = 8192;
    l.maxBodyBytes = 4096;
    l.idleTimeout = 300ms;
    l.requestTimeout = 1000ms;
    return l;
}

// Apart from ServerHttp because the limits are handed over when the server is built.
class ServerHttpLimits : public ::testing::Test {
protected:
    test::ScratchDb scratch_;
    test::LocalServer server_{scratch_.Path(), SmallLimits()};
};

// Each request breaks the limit it is named for and keeps within the others, so the status and
// text show which check answered.
TEST_F(ServerHttpLimits, OversizedRequestsAreRefusedWithAClearReply) {
    struct Case {
        const char *name;
        std::string request;
        int status;
        std::string text;
    };
    std::string manyHeaders, bigHeaders;
    // 17 lines, one more than allowed, and short enough to stay far below the byte limit.
    for (int i = 0; i < 17; ++i) manyHeaders += "X-Many-" + std::to_string(i) + ": 1\r\n";
    // 12 lines of a little over 900 bytes come to about 10900, above 8192, while the line length
    // and the count both stay within bounds.
    for (int i = 0; i < 12; ++i) bigHeaders += "X-Big-" + std::to_string(i) + ": " + std::string(900, 'b') + "\r\n";
    std::string chunked;
    // Four chunks of hex 800, or 2048 bytes, make 8192, twice the body limit. No total is
    // declared, so the server can notice only by adding up the chunks.
    for (int i = 0; i < 4; ++i) chunked += "800\r\n" + std::string(0x800, 'c') + "\r\n";
    // The declared body is never sent, so its 413 has to come from the header alone. The request
    // that stops lacks its closing empty line and is ended by the 300 ms pause limit.
    const std::vector<Case> cases = {
        {"request line", "GET /~cddb/cddb.cgi?cmd=" + std::string(1100, 'a') + " HTTP/1.0\r\n\r\n", 414,
         "The request line is longer than 1024 bytes."},
        {"header line", "GET / HTTP/1.0\r\nX-Long: " + std::string(1100, 'h') + "\r\n\r\n", 431,
         "A header line is longer than 1024 bytes."},
        {"header count", "GET / HTTP/1.0\r\n" + manyHeaders + "\r\n", 431, "The request has more than 16 header lines."},
        {"header bytes", "GET / HTTP/1.0\r\n" + bigHeaders + "\r\n", 431, "The request headers are larger than 8192 bytes."},
        {"declared body", "POST /~cddb/submit.cgi HTTP/1.0\r\nContent-Length: 1000000000\r\n\r\n", 413,
         "The request body is larger than 4096 bytes."},
        {"chunked body", "POST /~cddb/submit.cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n",
         413, "The request body is larger than 4096 bytes."},
        {"a request that stops", "GET /~cddb/cddb.cgi?cmd=ver HTTP/1.0\r\nHost: x\r\n", 408, "The request did not arrive in time"},
    };
    for (const Case &c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const HttpReply r = test::RawExchange(server_.Port(), c.request, 5s);
        // Twice the 1 s request limit leaves room for a slow machine, yet stays below the 5 s
        // given to the exchange, so a server that just lets a client hang fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
        EXPECT_TRUE(r.closed) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
        EXPECT_TRUE(r.body.starts_with(c.text)) << c.name << ": " << r.body;
    }
    // Within the limits all is well.
    EXPECT_EQ(test::CgiGet(server_.Port(), "ver").status, 200);
}

// A client that sends a byte now and then, never silent long enough for
// the pause limit, still meets the limit on the whole request.
TEST_F(ServerHttpLimits, ATricklingClientIsCutOffAtTheRequestDeadline) {
    const int fd = test::ConnectLoopback(server_.Port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /~cddb/cddb.cgi?cmd=ver&hello=a+b+c+d&proto=5 HTTP/1.0\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    // `sent` moves on only where a byte is sent, hence the empty step. The 4 s end the test if the
    // server never cuts the client off.
    for (std::size_t sent = 0; std::chrono::steady_clock::now() - start < 4s;) {
        pollfd p{fd, POLLIN, 0};
        // One call does two jobs: it spaces the bytes 100 ms apart, a third of the pause limit,
        // and it wakes at once when the reply arrives.
        if (::poll(&p, 1, 100) > 0) { // the pause between bytes
            char buf[1024];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 0 means the server has closed, a negative value an error; both end the exchange.
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // The request is 62 bytes long and would take over 6 s at this pace, so it is still
        // incomplete when the 1 s limit comes. MSG_NOSIGNAL turns a write to a closed connection
        // into an error, where SIGPIPE would end the test program.
        if (sent < request.size()) ::send(fd, request.data() + sent++, 1, MSG_NOSIGNAL);
    }
    ::close(fd);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
    // The lower bound proves it was not the 300 ms pause limit that struck. It sits a little under
    // 1000 ms because the clock here starts after the connection is made and the server's may have
    // started earlier.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);
}

// The client sends part of a request line and falls silent. The 50 ms wait is well short of the
// 300 ms pause limit, so the connection is still open and being served when the stop is asked for.
TEST_F(ServerHttpLimits, StopBreaksOffOpenConnections) {
    const int fd = test::ConnectLoopback(server_.Port());
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /", 5, MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms); // let a worker take the connection
    EXPECT_LT(server_.StopAndJoin(), 1500ms); // far below the 5 s a silent client may idle
    ::close(fd);
}

// The second process asks for the first one's HTTP port, the third for its CDDBP port only, so
// both listeners are covered. Port() is -1 when a process did not start serving. Signal 0 delivers
// nothing: the call just waits for the process to end by itself, with exit code 1.
TEST(ServerProgram, APortInUseIsRefusedNotShared) {
    test::ScratchDb scratch;
    test::ServerProcess first(scratch.Path());
    ASSERT_GT(first.Port(), 0) << first.FirstLine();
    test::ServerProcess second(scratch.Path(), first.Port());
    EXPECT_EQ(second.Port(), -1) << second.FirstLine();
    EXPECT_EQ(second.SignalAndWait(0, 2000ms), 1);
    test::ServerProcess third(scratch.Path(), 0, first.CddbpPort());
    EXPECT_EQ(third.Port(), -1) << third.FirstLine();
    EXPECT_EQ(third.SignalAndWait(0, 2000ms), 1);
}

// Both signals have to give an orderly end with exit code 0. The two runs use the same folder, so
// the second also shows that the first left it in a state the program can start from.
TEST(ServerProgram, AnnouncesItsAddressAndEndsOnSignals) {
    test::ScratchDb scratch;
    for (int signal : {SIGTERM, SIGINT}) {
        test::ServerProcess server(scratch.Path());
        ASSERT_GT(server.Port(), 0) << server.FirstLine();
        // regex_match has to cover the whole line, so extra text before or after the two addresses
        // fails as well.
        EXPECT_TRUE(std::regex_match(server.FirstLine(), std::regex(R"(listening on http://127\.0\.0\.1:\d+/~cddb/cddb\.cgi cddbp://127\.0\.0\.1:\d+)")))
            << server.FirstLine();
        EXPECT_EQ(FirstLine(test::CgiGet(server.Port(), kLanternQuery).body),
                  "200 rock 8a09eb0a The Lantern Engines / Harbour Lights");
        // An idle client must not hold the server up.
        const int fd = test::ConnectLoopback(server.Port());
        // The client connects and sends nothing, and its socket is closed only after the wait. The
        // server thus has to end within the second while the connection is still open.
        ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.SignalAndWait(signal, 1000ms), 0) << "signal " << signal;
        ::close(fd);
    }
}

// The scratch folder exists and only "absent" inside it does not, so the missing folder is the one
// thing wrong. The process has to end by itself, as signal 0 sends nothing, and any positive exit
// code is accepted.
TEST(ServerProgram, RefusesAMissingDatabaseFolder) {
    test::ScratchDb scratch(test::ScratchDb::kEmpty);
    test::ServerProcess server(scratch.Path() / "absent");
    EXPECT_EQ(server.Port(), -1);
    const int code = server.SignalAndWait(0, 2000ms);
    EXPECT_GT(code, 0);
}

} // namespace
} // namespace cddb::server
