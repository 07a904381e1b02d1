// Services that answer badly: each case runs the command tree in process against an in-test server
// and checks what the user sees and the exit status. The program must report, never crash or hang;
// the crash check of odd redirect targets runs the built program.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A raw HTTP/1.1 response with the given status line, extra header lines and body.
std::string raw(std::string_view status_line, std::string_view headers, std::string_view body,
                std::size_t content_length) {
    // The length is a separate argument so that a test can promise more bytes than it sends. Each
    // extra header line must bring its own line end, because the blank line that closes the
    // headers follows at once.
    return std::string(status_line) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(content_length) +
           "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}
// The well-behaved form: no extra headers, and a length that matches the body.
std::string raw(std::string_view status_line, std::string_view body) {
    return raw(status_line, "", body, body.size());
}

// What `version` prints for a JSON text: the pretty string between empty lines.
std::string shown(std::string_view literal) {
    // The argument is the JSON literal as printed, so it includes its quotes.
    return "\n" + std::string(literal) + "\n\n";
}

AppResult version(const std::string& url) {
    return run_app({"version", "-m", url});
}

TEST(HostileResponse, BodyCutShortOfItsLengthIsAReadError) {
    // The body sent is 14 bytes long and the header promises 40, hence the 26 bytes missing in the
    // message below.
    RawServer srv(raw("HTTP/1.1 200 OK", "", R"({"version":"1.)", 40));
    auto r = version(srv.url());
    EXPECT_THAT(r.out, StartsWith("\nGET " + srv.url() + "/version: "));
    EXPECT_THAT(r.out, HasSubstr("transfer closed with 26 bytes remaining to read"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
}

TEST(HostileResponse, BrokenGzipBodyIsAnError) {
    // {"version":"1.2.3"} compressed with gzip.
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x4b\x2d\x2a\xce\xcc\xcf\x53"
                         "\xb2\x52\x32\xd4\x33\xd2\x33\x56\xaa\x05\x00\xd7\x7f\x9c\x75\x13\x00\x00\x00",
                         39);
    // Content-Length counts the compressed bytes, so the length is right in each case and only the
    // gzip data is at fault.
    const auto answer = [](const std::string& body) {
        return raw("HTTP/1.1 200 OK", "Content-Encoding: gzip\r\n", body, body.size());
    };
    {
        // The intact stream comes first: it proves that the client does decompress, so the
        // failures below come from the damage and not from the encoding.
        RawServer whole(answer(gz));
        EXPECT_EQ(version(whole.url()).out, shown(R"("1.2.3")"));
    }
    // Deflate data with an invalid block type: the transport's read error.
    RawServer invalid(answer(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xff\xff\xff\xff", 14)));
    // The ten header bytes are valid; the first data byte, 0xff, sets both block type bits, a
    // reserved value.
    auto r = version(invalid.url());
    EXPECT_THAT(r.out, StartsWith("\nGET " + invalid.url() + "/version: "));
    EXPECT_THAT(r.out, HasSubstr("unencoding"));
    EXPECT_EQ(r.exit_code, 1);
    // The compressed data cut short (the length says so): never the version. (A stream that only
    // lacks its 8-byte checksum trailer inflates completely, and the transport accepts it.)
    for (std::size_t cut : {10u, 20u, 28u}) {
        // The whole stream is 39 bytes: 10 of header, 21 of compressed data, 8 of trailer. A cut
        // at 10 leaves the header alone, while 20 and 28 end inside the data.
        RawServer truncated(answer(gz.substr(0, cut)));
        auto t = version(truncated.url());
        EXPECT_EQ(t.out.find("1.2.3"), std::string::npos) << cut;
        EXPECT_EQ(t.exit_code, 1) << cut << t.out;
    }
}

TEST(HostileResponse, StatusLineWithoutReasonPhraseGetsTheStandardPhrase) {
    // A missing or blank reason is filled in from the status code, a reason that was sent is kept
    // even if unusual, and 599, which has no standard phrase, prints as the number alone. In the
    // last row c2 9b is valid UTF-8 for a control character, so both its bytes are escaped as
    // well.
    const struct {
        std::string status_line, out;
    } cases[] = {
        {"HTTP/1.1 404", "\nfailed to fetch version : 404 Not Found\n\n"},
        {"HTTP/1.1 503 ", "\nfailed to fetch version : 503 Service Unavailable\n\n"},
        {"HTTP/1.1 404 Gone Fishing", "\nfailed to fetch version : 404 Gone Fishing\n\n"},
        {"HTTP/1.1 599", "\nfailed to fetch version : 599\n\n"},
        // Control characters of a service never reach the terminal as they are.
        {"HTTP/1.1 404 \x1b]0;owned\x07\x7f\xc2\x9b",
         "\nfailed to fetch version : 404 \\x1b]0;owned\\x07\\x7f\\xc2\\x9b\n\n"},
    };
    for (const auto& c : cases) {
        RawServer srv(raw(c.status_line, ""));
        auto r = version(srv.url());
        EXPECT_EQ(r.out, c.out) << c.status_line;
        EXPECT_EQ(r.exit_code, 1) << c.status_line;
    }
}

TEST(HostileResponse, RedirectLoopEndsWithTheClientErrorAfterTenRedirects) {
    RecordingServer srv;
    // The target is the same path, so each redirect gets this reply again and only the client's
    // own limit ends the loop.
    srv.on("GET", "/version", Reply{.status = 302, .headers = {{"Location", "/version"}}});
    auto r = version(srv.url());
    EXPECT_EQ(r.out, "\nGET " + srv.url() + "/version: Maximum (10) redirects followed\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(srv.requests().size(), 11u); // the request and ten redirects
}

TEST(HostileResponse, LocationWithOddBytesNeverCrashes) {
    // Control characters, bytes that are not UTF-8, blanks and an escape sequence in the target.
    for (std::string location : {"/ver sion\x01\x7f", "/\xff\xfe/version", "http://127.0.0.1:1/\x1b[31mred",
                                 "//", "http://[::1", "/version#\xc3("}) {
        // Two answers are queued: the redirect, and a good reply for a client that can make sense
        // of the target and comes back to this server.
        RawServer srv({raw("HTTP/1.1 302 Found", "Location: " + location + "\r\n", "", 0),
                       raw("HTTP/1.1 200 OK", R"({"version":"moved"})")});
        // A separate process is needed here: a crash then shows up as a signal in the result
        // instead of ending the test program.
        auto r = run_cli({"version", "-m", srv.url()});
        EXPECT_EQ(r.signal, 0) << location;
        EXPECT_THAT(r.out, StartsWith("\n")) << location;
        // Whether a given target can be followed is left open. What must hold is that the status
        // agrees with the output: 0 only when the second reply was printed, 1 for anything else.
        EXPECT_EQ(r.exit_code, r.out == shown(R"("moved")") ? 0 : 1) << location << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos)
            << "an escape sequence from the server reached the terminal";
    }
}

TEST(HostileResponse, CreatedIdentifierFromAnOddLocationIsShownSafely) {
    // The identifier is what follows "/things/"; a location without that prefix is shown whole,
    // and an empty rest gives an empty identifier with status 0. Valid text such as c3 a9 passes
    // through, while stray bytes and control characters are escaped. The literal is split after
    // \xff because the hex escape would otherwise take in the letter b.
    const struct {
        std::string location, out;
    } cases[] = {
        {"/things/\x1b[31mred\x07", "\ncreated: \\x1b[31mred\\x07\n\n"},
        {"/things/a\xff"
         "b c\xc3\xa9",
         "\ncreated: a\\xffb c\xc3\xa9\n\n"},
        {"/things/a\x9b[31m\xc2\x9b", "\ncreated: a\\x9b[31m\\xc2\\x9b\n\n"},
        {"/things/", "\ncreated: \n\n"},
        {"elsewhere/x", "\ncreated: elsewhere/x\n\n"},
    };
    for (const auto& c : cases) {
        RawServer srv(raw("HTTP/1.1 201 Created", "Location: " + c.location + "\r\n", "", 0));
        auto r = run_app({"things", "create", R"({"name":"a"})", "TOKEN", "-m", srv.url()});
        EXPECT_EQ(r.out, c.out) << c.location;
        EXPECT_EQ(r.exit_code, 0) << c.location;
    }
}

TEST(HostileResponse, StringsWithNulAndInvalidUtf8PrintEscapedAndReplaced) {
    const struct {
        std::string body, out;
    } cases[] = {
        {R"({"version":"a\u0000b"})", shown(R"("a\u0000b")")},
        {"{\"version\":\"a\xff"
         "b\xc3(\"}",
         shown("\"a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD(\"")},
        {R"({"version":"\ud800x"})", shown("\"\xEF\xBF\xBDx\"")},
        {R"({"version":"\u001b[31mred"})", shown(R"("\u001b[31mred")")},
    };
    for (const auto& c : cases) {
        RawServer srv(raw("HTTP/1.1 200 OK", c.body));
        auto r = version(srv.url());
        EXPECT_EQ(r.out, c.out) << c.body;
        EXPECT_EQ(r.exit_code, 0) << c.body;
    }
    // A raw NUL byte inside a string is not JSON: a decoding error.
    RawServer nul(raw("HTTP/1.1 200 OK", std::string("{\"version\":\"a\0b\"}", 17)));
    // The body was built with an explicit length of 17, because the literal would otherwise end at
    // its NUL.
    auto r = version(nul.url());
    EXPECT_THAT(r.out, StartsWith("\njson: "));
    EXPECT_EQ(r.exit_code, 1);
}

TEST(HostileResponse, NestingIsAcceptedUpToTheLimitOfTheJsonLayer) {
    // The outer object is one level itself, so depth - 1 arrays make the stated depth: nested(33)
    // holds 32 of them.
    const auto nested = [](std::size_t depth) {
        return R"({"version":"v","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    RecordingServer srv;
    srv.on("GET", "/version", json_reply(200, nested(33)));
    EXPECT_EQ(version(srv.url()).out, shown(R"("v")"));
    // Setting the same route again replaces its reply. This pair pins the limit exactly: 10000
    // levels pass and 10001 fail.
    srv.on("GET", "/version", json_reply(200, nested(10000)));
    EXPECT_EQ(version(srv.url()).out, shown(R"("v")"));
    srv.on("GET", "/version", json_reply(200, nested(10001)));
    auto r = version(srv.url());
    EXPECT_THAT(r.out, StartsWith("\njson: nesting deeper than 10000 levels at line 1, column "));
    EXPECT_EQ(r.exit_code, 1);
}

// `what` is either "all" for the page of things or a single identifier.
AppResult thingsGet(const std::string& what, const std::string& url) {
    return run_app({"things", "get", what, "TOKEN", "-m", url});
}

TEST(HostileResponse, PageTotalThatIsNotAnUnsignedIntegerIsADecodingErrorNamingTheKey) {
    // Each row pairs a JSON value for "total" with the words the error uses for it. The string "3"
    // is refused too: digits in quotes are not converted.
    const struct {
        std::string total, found;
    } cases[] = {
        {"-1", "a negative number"},
        {"1.5", "a fractional number"},
        {"1e30", "a number out of range"},
        {R"("3")", "a string"},
    };
    RecordingServer srv;
    for (const auto& c : cases) {
        srv.on("GET", "/things",
               json_reply(200, R"({"things":[],"total":)" + c.total + R"(,"offset":0,"limit":10})"));
        auto r = thingsGet("all", srv.url());
        EXPECT_EQ(r.out, "\njson: key \"total\": expected an unsigned integer, found " + c.found + "\n\n")
            << c.total;
        EXPECT_EQ(r.exit_code, 1) << c.total;
    }
    // A whole number written as a double is a whole number.
    srv.on("GET", "/things", json_reply(200, R"({"things":[],"total":2.0,"offset":1e1,"limit":10})"));
    // 2.0 and 1e1 are printed as 2 and 10, and the keys come out in alphabetical order, not in the
    // order sent.
    auto r = thingsGet("all", srv.url());
    EXPECT_EQ(r.out, "\n{\n  \"limit\": 10,\n  \"offset\": 10,\n  \"things\": [],\n  \"total\": 2\n}\n\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(HostileResponse, FiftyMegabytePagePrintsCorrectly) {
    const std::size_t count = 210000;
    const std::string pad(200, 'n');
    std::string body = R"({"things":[)";
    std::string expected = "\n{\n  \"limit\": 100,\n  \"offset\": 0,\n  \"things\": [\n";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        if (i > 0) {
            body += ',';
            expected += ",\n";
        }
        body += R"({"id":"id-)" + n + R"(","name":")" + pad + n + R"(","key":"k-)" + n + R"("})";
        // The expected text is built alongside the body. The service sends id, name, key, but the
        // output sorts the keys, so key comes before name.
        expected += "    {\n      \"id\": \"id-" + n + "\",\n      \"key\": \"k-" + n +
                    "\",\n      \"name\": \"" + pad + n + "\"\n    }";
    }
    body += R"(],"total":210000,"offset":0,"limit":100})";
    expected += "\n  ],\n  \"total\": 210000\n}\n\n";
    // A record with a six-digit number takes 252 bytes with its comma, so 210000 of them just pass
    // 50 << 20, which is 52428800. A shorter pad or a lower count would fail here.
    ASSERT_GT(body.size(), 50u << 20);
    // Raw bytes: the test server's own compression of 50 MB would take longer than the client.
    RawServer srv(raw("HTTP/1.1 200 OK", body));
    auto r = run_app({"things", "get", "all", "TOKEN", "-m", srv.url()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), expected.size());
    // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both texts of over 50 MB on a
    // mismatch.
    EXPECT_TRUE(r.out == expected) << r.out.substr(0, 300);
}

TEST(HostileResponse, ThingWithNulInvalidUtf8AndDeepMetadataPrints) {
    const std::size_t depth = 40; // deeper than the JSON library's default limit of 32
    std::string body =
        "{\"id\":\"a\\u0000b\",\"name\":\"\xff\xfe\",\"metadata\":{\"deep\":" + std::string(depth, '[') +
        "1" + std::string(depth, ']') + "}}";
    std::string expected = "\n{\n  \"id\": \"a\\u0000b\",\n  \"metadata\": {\n    \"deep\": ";
    // Each array puts its content on a new line, two blanks deeper: "deep" stands at 4, so the
    // content of the first array (d = 0) stands at 6.
    for (std::size_t d = 0; d < depth; ++d)
        expected += "[\n" + std::string(2 * (d + 3), ' ');
    expected += "1";
    // Closes from the innermost array outwards. The test comes before the decrement, so the
    // unsigned d runs from 39 down to 0 without wrapping, and the last bracket lands at 4, level
    // with "deep".
    for (std::size_t d = depth; d-- > 0;)
        expected += "\n" + std::string(2 * (d + 2), ' ') + "]";
    expected += "\n  },\n  \"name\": \"\xEF\xBF\xBD\xEF\xBF\xBD\"\n}\n\n";
    RecordingServer srv;
    srv.on("GET", "/things/x", json_reply(200, body));
    auto r = thingsGet("x", srv.url());
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.exit_code, 0);
}

} // namespace
} // namespace qv::test
