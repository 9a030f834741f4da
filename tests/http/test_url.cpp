// URL grammar, the request text, and the set-up failures of Open.
#include "http/http_request.h"
#include "platform/net.h"

#include "http_test_util.h"

#include <gtest/gtest.h>

namespace cddb {
namespace {

struct SplitCase {
    std::string url;
    std::string host;
    uint32_t port;
    std::string path;
    std::string credentials;
};

TEST(SplitUrl, FollowsTheGrammar) {
    const SplitCase cases[] = {
        {"host", "host", 80, "/", ""},
        {"http://user:pass@host:8080/a/b?c=d", "host", 8080, "/a/b?c=d", "user:pass"},
        {"http://gnudb.example:80/~cddb/cddb.cgi?cmd=motd&proto=5", "gnudb.example", 80,
         "/~cddb/cddb.cgi?cmd=motd&proto=5", ""},
        {"gnudb.example:80/~cddb/cddb.cgi?cmd=motd&proto=5", "gnudb.example", 80,
         "/~cddb/cddb.cgi?cmd=motd&proto=5", ""},
        {"ftp://Host.Example/", "Host.Example", 80, "/", ""}, // any scheme, no case change
        // The first "://" is cut even where it stands in the query.
        {"host/path?u=http://other/x", "other", 80, "/x", ""},
        {"host:8080abc/p", "host", 8080, "/p", ""},
        {"host:0", "host", 0, "/", ""},
        {"host:", "host", 0, "/", ""},
        {"host: 81/", "host", 81, "/", ""},   // read as atoi reads it
        {"host:-1/", "host", 4294967295u, "/", ""},
        {"", "", 80, "/", ""},
        {"://", "", 80, "/", ""},
        {"://host", "host", 80, "/", ""},
        {"@host/x", "host", 80, "/x", ""},
        {"a@b@host/", "b@host", 80, "/", "a"},
        {"u:p:q@h:1:2/", "h", 1, "/", "u:p:q"},
        {"h/p@q:9", "h", 80, "/p@q:9", ""},   // "@" and ":" of the path count for nothing
        {"user%40x:p%3a@host/%20", "host", 80, "/%20", "user%40x:p%3a"},
        {std::string("host\0ignored", 12), "host", 80, "/", ""},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.url);
        const UrlParts p = SplitUrl(c.url);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.credentials, c.credentials);
    }
}

struct ComposeCase {
    const char *name;
    std::string target;
    int32_t minor;
    std::string credentials;
    std::string proxyCredentials;
    std::string extra;
    std::string text;
};

TEST(ComposeRequestText, LaysOutTheRequest) {
    const ComposeCase cases[] = {
        {"plain", "/x?y=1", 0, "", "", "", "GET /x?y=1 HTTP/1.0\r\nHost:h\r\n\r\n"},
        {"minor modulo 10", "/", 11, "", "", "", "GET / HTTP/1.1\r\nHost:h\r\n\r\n"},
        {"credentials", "/", 0, "Aladdin:open sesame", "", "",
         "GET / HTTP/1.0\r\nHost:h\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
        {"both and extra lines", "http://h:81/", 0, "a:b", "p:q", "X-A: 1\r\nX-B: 2\r\n",
         "GET http://h:81/ HTTP/1.0\r\nHost:h\r\nAuthorization: Basic YTpi\r\n"
         "Proxy-Authorization: Basic cDpx\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
    };
    for (const ComposeCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComposeRequestText(c.target, c.minor, "h", c.credentials, c.proxyCredentials, c.extra), c.text);
    }
}

TEST(HttpRequestOpen, RejectsUnusableUrlsAtSetUp) {
    const char *bad[] = {"", "://", "http://", "host:0", "host:", "/path/only", "http://host:65536/",
                         "http://host:-80/", "@:80/", "http://h st/"};
    for (const char *url : bad) {
        SCOPED_TRACE(url);
        CHttpRequest request("");
        EXPECT_FALSE(request.Open(url, 0));
        EXPECT_EQ(request.TakeText(), "");
    }
}

TEST(HttpRequestOpen, RejectsAProxyWithoutAUsablePort) {
    CHttpRequest request("proxy.invalid:0");
    EXPECT_FALSE(request.Open("http://127.0.0.1:8880/", 0));
}

TEST(HttpRequestOpen, ReopeningClearsTheLastRequest) {
    CHttpRequest request("");
    EXPECT_FALSE(request.Open("host:0", 0));
    ASSERT_TRUE(request.Open("http://127.0.0.1:1/x", 0));
    EXPECT_EQ(request.ConnectHost(), "127.0.0.1");
    EXPECT_EQ(request.ConnectPort(), 1);
    EXPECT_EQ(request.TakeText(), "GET /x HTTP/1.0\r\nHost:127.0.0.1\r\n\r\n");
    CHttpRequest proxied("p.invalid:3128");
    ASSERT_TRUE(proxied.Open("http://127.0.0.1:1/x", 0));
    EXPECT_EQ(proxied.ConnectHost(), "p.invalid");
    EXPECT_EQ(proxied.ConnectPort(), 3128);
}

} // namespace
} // namespace cddb
