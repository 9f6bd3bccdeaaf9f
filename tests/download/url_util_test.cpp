/*
 * Checks the helpers that take apart urls and response heads: two ways to split an address, header
 * and status lookup, redirect targets and unescaping. Each test walks a table of inputs and
 * expected outputs, with the input as trace so that a failure names its row. The helpers are
 * called directly and no connection is made.
 */
#include "download/url_util.h"

#include <gtest/gtest.h>

#include "download/http_request.h"

namespace ns_LUX {
namespace {

// The fields after ok are compared only when ok is true; refused rows just fill them.
struct SplitCase {
    const char* url;
    // Selects the rule set. The same address can pass one and fail the other: ftp and an empty
    // host are refused by kRequest and accepted by kEngine.
    SplitVariant variant;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
};

TEST(SplitUrl, TakesAddressesApart) {
    // Host and scheme come out in lower case while the path keeps its case, outer blanks go and
    // backslashes turn into slashes. In the first row the space becomes %20 and the plus %2B. An
    // ftp address without a port gets 80, both variants refuse an address without a path, and port
    // 70000 exceeds 65535. A line break in the path is refused because it would end the request
    // line early.
    const SplitCase cases[] = {
        {"http://Host:8080/A B?x=1+2", SplitVariant::kRequest, true, "http", "host", 8080, "/A%20B?x=1%2B2"},
        {"  www.Example.com/Dir/File.EXE  ", SplitVariant::kRequest, true, "http", "www.example.com", 80,
         "/Dir/File.EXE"},
        {"http:\\\\host\\a\\b", SplitVariant::kRequest, true, "http", "host", 80, "/a/b"},
        {"HTTPS://Secure.Example/p", SplitVariant::kRequest, true, "https", "secure.example", 443, "/p"},
        {"https://secure.example:8443/p", SplitVariant::kRequest, true, "https", "secure.example", 8443, "/p"},
        {"ftp://files.example/p", SplitVariant::kRequest, false, "", "", 0, ""},
        {"ftp://files.example/p", SplitVariant::kEngine, true, "ftp", "files.example", 80, "/p"},
        {"http:///only-path", SplitVariant::kRequest, false, "", "", 0, ""},
        {"http:///only-path", SplitVariant::kEngine, true, "http", "", 80, "/only-path"},
        {"http://host", SplitVariant::kRequest, false, "", "", 0, ""},
        {"http://host", SplitVariant::kEngine, false, "", "", 0, ""},
        {"", SplitVariant::kEngine, false, "", "", 0, ""},
        {"http://host:abc/p", SplitVariant::kEngine, false, "", "", 0, ""},
        {"http://host:70000/p", SplitVariant::kEngine, false, "", "", 0, ""},
        {"http://host/a\r\nX-Injected: 1", SplitVariant::kRequest, false, "", "", 0, ""},
        {"http://ho st/p", SplitVariant::kRequest, false, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        UrlParts parts;
        // ASSERT leaves the whole test at the first wrong verdict, as the parts mean nothing then.
        ASSERT_EQ(SplitUrl(c.url, parts, c.variant), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parts.scheme, c.scheme);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(parts.path, c.path);
    }
}

TEST(CrackUrl, KeepsHostAsWritten) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
        const char* query;
    };
    // Unlike SplitUrl, this keeps the host's case, returns the query apart with its question mark
    // and turns a missing path into "/". User and password are dropped from the host, and the
    // default port follows the scheme: 80 or 443.
    const Case cases[] = {
        {"http://Mirror.Example.COM/dl/a.bin?sig=1", true, "Mirror.Example.COM", 80, "/dl/a.bin", "?sig=1"},
        {"https://cdn.example:8443/x", true, "cdn.example", 8443, "/x", ""},
        {"https://cdn.example", true, "cdn.example", 443, "/", ""},
        {"http://user:pw@cdn.example/x", true, "cdn.example", 80, "/x", ""},
        {"cdn.example/x", false, "", 0, "", ""},
        {"ftp://cdn.example/x", false, "", 0, "", ""},
        {"http:///x", false, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CrackedUrl parts;
        ASSERT_EQ(CrackUrl(c.url, parts), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(parts.path, c.path);
        EXPECT_EQ(parts.query, c.query);
    }
}

TEST(FindHeaderValue, FindsWholeHeaderNames) {
    // Content-Location stands before LOCATION on purpose: a plain substring search for "location:"
    // would return /wrong.
    const std::string head =
        "HTTP/1.1 302 Found\r\nContent-Location: /wrong\r\nLOCATION:   /right/place  \r\nX-Empty:\r\nTail: open";
    struct Case {
        const char* name;
        const char* value;
    };
    // Names match in any case and blanks around the value are trimmed. An empty value, an
    // unfinished line and a missing header all give "", so a caller cannot tell them apart.
    const Case cases[] = {
        {"location:", "/right/place"},
        {"Content-Location:", "/wrong"},
        {"x-empty:", ""},
        {"tail:", ""},  // no CR LF after it
        {"missing:", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindHeaderValue(head, c.name), c.value);
    }
}

TEST(ReadStatusCode, ReadsTheFirstLine) {
    struct Case {
        const char* head;
        unsigned code;
    };
    // 0 means that no code was found. The code has to stand on the first line: in the fourth row a
    // 200 in the next line does not count. Extra blanks and a missing line end are accepted.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nX: 1\r\n", 200},
        {"HTTP/1.0 302\r\n", 302},
        {"HTTP/1.1   404   Not Found", 404},
        {"HTTP/1.1\r\nX: 200 OK\r\n", 0},
        {"garbage", 0},
        {"HTTP/1.1 abc\r\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(ReadStatusCode(c.head), c.code);
    }
}

TEST(ResolveLocation, FollowsEveryKindOfTarget) {
    struct Case {
        const char* current;
        const char* location;
        // True when the target is a bare path such as "/z", without scheme and host.
        bool is_path;
        const char* target;
        const char* referer;
    };
    const Case cases[] = {
        {"http://h/p/q/r", "../b/c", false, "http://h/p/b/c", "http://h/p/q"},
        {"http://h/p/q/r", "../../b", false, "http://h/b", "http://h/p/q"},
        {"http://h/p/q/r", "./s", false, "http://h/p/q/s", "http://h/p/q"},
        {"http://h/p/q/r", "s", false, "http://h/p/q/s", "http://h/p/q"},
        {"http://h/p/q/r?x=a/b", "s", false, "http://h/p/q/s", "http://h/p/q"},
        {"http://h/r", "../../../x", false, "http://h/x", "http://h"},
        {"http://h/p/q/r", "/z", true, "/z", "http://h/p/q"},
        {"http://h/p/q/r", "\\z\\y", true, "/z/y", "http://h/p/q"},
        {"http://h/p/q/r", "http%3A%2F%2Fother:81%2Fnew", false, "http://other:81/new", "http://h/p/q"},
        {"http://h/p", "https://secure/x", false, "https://secure/x", "http://h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + c.location);
        LocationTarget t = ResolveLocation(c.current, c.location);
        EXPECT_EQ(t.is_path, c.is_path);
        EXPECT_EQ(t.target, c.target);
        EXPECT_EQ(t.referer, c.referer);
    }
}

TEST(DecodeUrl, DecodesPrintableEscapesOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    // %41 and %4a become A and J. Escapes of control characters stay as they are, so decoding
    // cannot bring in a line break or a zero byte, and broken ones such as %zz or a lone % are
    // copied unchanged.
    const Case cases[] = {
        {"http://h/a%20b%2Fc", "http://h/a b/c"},
        {"http://h/%41%4a", "http://h/AJ"},
        {"http://h/100%", "http://h/100%"},
        {"http://h/%zz%4", "http://h/%zz%4"},
        {"http://h/a%0D%0AX: 1", "http://h/a%0D%0AX: 1"},
        {"http://h/%00", "http://h/%00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(CHttpRequest::DecodeUrl(c.in), c.out);
    }
}

}  // namespace
}  // namespace ns_LUX
