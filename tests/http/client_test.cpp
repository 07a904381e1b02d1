#include "pkg/http/client.h"
#include "tests/support/app.h"
#include "tests/support/server.h"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>

namespace qv::http {
namespace {

using test::RawServer;
using test::RecordingServer;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

Result<Response> send(const Request& req, Options opts = {}) {
    Client client(opts);
    return client.send(req);
}

Request get(std::string url, Headers headers = {}) {
    return Request{.method = "GET", .url = std::move(url), .headers = std::move(headers)};
}

std::string gzip(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string raw_response(std::string_view status_line, std::string_view headers, std::string_view body) {
    return std::string(status_line) + "\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

struct SendRow {
    std::string name;
    std::string method;
    bool has_body;
    std::string body;
};

void PrintTo(const SendRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<SendRow> kSendRows = {
    {"GET", "GET", false, ""},
    {"DELETE", "DELETE", false, ""},
    {"POST", "POST", true, R"({"name":"lamp"})"},
    {"PUT", "PUT", true, R"({"a":1})"},
    {"PATCH", "PATCH", true, "x"},
    {"POST with an empty body", "POST", true, ""},
};

class SendsAsGiven : public testing::TestWithParam<SendRow> {};

TEST_P(SendsAsGiven, MethodTargetHeadersAndBody) {
    const SendRow& c = GetParam();
    RecordingServer srv;
    srv.otherwise(test::json_reply(200, "{}"));
    auto resp = send(Request{.method = c.method,
                             .url = srv.url() + "/things?offset=0&limit=100&name=a%20b+c",
                             .body = c.body,
                             .has_body = c.has_body,
                             .headers = {{"Authorization", "TOKEN"}, {"Content-Type", "application/json"}}});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "{}");
    auto req = srv.only_request();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, "/things?offset=0&limit=100&name=a%20b+c");
    EXPECT_EQ(req.version, "HTTP/1.1");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("Authorization"), "TOKEN");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    if (c.has_body) {
        EXPECT_EQ(req.header("Content-Length"), std::to_string(c.body.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Client, SendsAsGiven, testing::ValuesIn(kSendRows), [](const auto& info) {
    return test::rowName(kSendRows, info.index, [](const SendRow& r) { return r.name; });
});

// Without a length a server must read a POST body up to the end of the connection. An unset body
// view (a null pointer) with has_body is an empty body as well.
struct BodylessRow {
    std::string name;
    const char* method;
    bool has_body;
};

void PrintTo(const BodylessRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<BodylessRow> kBodylessRows = {
    {"POST without body", "POST", false},   {"PUT without body", "PUT", false},
    {"PATCH without body", "PATCH", false}, {"POST with empty body", "POST", true},
    {"PUT with empty body", "PUT", true},   {"PATCH with empty body", "PATCH", true},
};

class BodylessRequest : public testing::TestWithParam<BodylessRow> {};

TEST_P(BodylessRequest, StillSaysItsLength) {
    const BodylessRow& c = GetParam();
    RawServer srv(raw_response("HTTP/1.1 204 No Content", "", ""));
    auto resp = send(Request{.method = c.method, .url = srv.url() + "/x", .has_body = c.has_body});
    ASSERT_TRUE(resp) << resp.error().text();
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_THAT(srv.requests()[0], HasSubstr(std::string(c.method) + " /x HTTP/1.1\r\n"));
    EXPECT_THAT(srv.requests()[0], HasSubstr("Content-Length: 0\r\n"));
    EXPECT_THAT(srv.requests()[0], Not(HasSubstr("Content-Type")));
}

INSTANTIATE_TEST_SUITE_P(Client, BodylessRequest, testing::ValuesIn(kBodylessRows), [](const auto& info) {
    return test::rowName(kBodylessRows, info.index, [](const BodylessRow& r) { return r.name; });
});

TEST(Client, HeaderWithEmptyValueIsSent) {
    RawServer srv(raw_response("HTTP/1.1 200 OK", "", ""));
    ASSERT_TRUE(send(get(srv.url() + "/", {{"X-Empty", ""}})));
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_THAT(srv.requests()[0], HasSubstr("\r\nX-Empty:"));
}

// The status line keeps the server's reason phrase or falls back to the standard one.
struct StatusRow {
    std::string name; // the status line as sent
    long status;
    std::string reason, shown;
};

void PrintTo(const StatusRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<StatusRow> kStatusRows = {
    {"HTTP/1.1 201 Made It", 201, "Made It", "201 Made It"},
    {"HTTP/1.1 404 Not Found", 404, "Not Found", "404 Not Found"},
    {"HTTP/1.1 404", 404, "", "404 Not Found"},
    {"HTTP/1.1 503 ", 503, "", "503 Service Unavailable"},
    {"HTTP/1.1 599", 599, "", "599"},
};

class StatusLine : public testing::TestWithParam<StatusRow> {};

TEST_P(StatusLine, KeepsTheServersReasonOrFallsBackToTheStandardOne) {
    const StatusRow& c = GetParam();
    RawServer srv(raw_response(c.name, "", "body"));
    auto resp = send(get(srv.url() + "/"));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->reason, c.reason);
    EXPECT_EQ(resp->status_line(), c.shown);
    EXPECT_EQ(resp->body, "body");
}

INSTANTIATE_TEST_SUITE_P(Client, StatusLine, testing::ValuesIn(kStatusRows), [](const auto& info) {
    return test::rowName(kStatusRows, info.index, [](const StatusRow& r) { return r.name; });
});

TEST(Client, ReturnsTheHeadersOfTheResponse) {
    RecordingServer srv;
    srv.on("GET", "/h", Reply{.status = 418, .headers = {{"X-One", "1"}, {"Content-Type", "text/plain"}}});
    auto resp = send(get(srv.url() + "/h"));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status_line(), "418 I'm a teapot");
    EXPECT_EQ(resp->header("x-one"), "1");
    EXPECT_EQ(resp->header("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(resp->header("X-Missing"), std::nullopt);
}

TEST(Client, FollowsRedirectsOnTheSameHostWithAuthorization) {
    RecordingServer srv;
    srv.on("GET", "/a", Reply{.status = 302, .headers = {{"Location", "/b"}}});
    srv.on("GET", "/b", Reply{.status = 301, .headers = {{"Location", srv.url() + "/c?x=1"}}});
    srv.on("GET", "/c", Reply{.status = 200, .headers = {{"X-Final", "yes"}}, .body = "done"});
    auto resp = send(get(srv.url() + "/a", {{"Authorization", "TOKEN"}}));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "done");
    EXPECT_EQ(resp->header("X-Final"), "yes");
    EXPECT_EQ(resp->header("Location"), std::nullopt); // headers of the last hop only
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].target, "/c?x=1");
    for (const auto& r : reqs)
        EXPECT_EQ(r.header("Authorization"), "TOKEN") << r.target;
}

TEST(Client, RedirectToAnotherHostDropsAuthorization) {
    RecordingServer a, b;
    // 127.0.0.1 and localhost are different hosts to the client, although both are loopback.
    a.on("GET", "/start", Reply{.status = 307, .headers = {{"Location", b.localhost_url() + "/next"}}});
    b.on("GET", "/next", Reply{.status = 200, .body = "there"});
    auto resp = send(get(a.url() + "/start", {{"Authorization", "SECRET-TOKEN"}, {"X-Other", "kept"}}));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, "there");
    EXPECT_EQ(a.only_request().header("Authorization"), "SECRET-TOKEN");
    auto there = b.only_request();
    EXPECT_EQ(there.header("Authorization"), std::nullopt);
    EXPECT_EQ(there.header("X-Other"), "kept");
}

// A body goes only to the origin it was meant for: a redirect that would repeat it elsewhere (any
// of PATCH, a 307 or 308 of POST) is refused before anything is sent there; 301, 302 and 303 make a
// POST a GET without body, which may go anywhere. Origins differ by host (localhost) or by port
// alone (a second server).
enum class Where { Same, OtherPort, OtherHost };

struct RedirectRow {
    std::string name;
    std::string method;
    int code;
    Where where;
};

void PrintTo(const RedirectRow& r, std::ostream* os) {
    *os << r.name;
}

// Every method (without a body, with one that a 301, 302 or 303 drops, with one that every
// redirect keeps) with every redirect status, to each kind of origin.
std::vector<RedirectRow> redirectGrid() {
    std::vector<RedirectRow> rows;
    const std::pair<Where, const char*> wheres[] = {{Where::Same, "the same origin"},
                                                    {Where::OtherPort, "another port"},
                                                    {Where::OtherHost, "another host"}};
    for (const auto& [where, to] : wheres)
        for (const char* method : {"GET", "POST", "PATCH"})
            for (int code : {301, 302, 303, 307, 308})
                rows.push_back(
                    {std::string(method) + " " + std::to_string(code) + " to " + to, method, code, where});
    return rows;
}

const std::vector<RedirectRow> kRedirects = redirectGrid();

class Redirect : public testing::TestWithParam<RedirectRow> {};

TEST_P(Redirect, CarriesABodyOnlyWithinItsOrigin) {
    const auto& [name, method, code, where] = GetParam();
    const bool body = method != "GET";
    RecordingServer a, b;
    RecordingServer& target = where == Where::Same ? a : b;
    const std::string next = where == Where::Same        ? a.url() + "/next"
                             : where == Where::OtherPort ? b.url() + "/next"
                                                         : b.localhost_url() + "/next";
    a.on(method, "/start", Reply{.status = code, .headers = {{"Location", next}}});
    target.otherwise(Reply{.status = 200, .body = "there"});
    auto resp = send(Request{.method = method,
                             .url = a.url() + "/start",
                             .body = body ? R"({"password":"hunter2"})" : "",
                             .has_body = body,
                             .headers = {{"Content-Type", "application/json"}}});
    const bool keeps_body = code == 307 || code == 308 || method == "PATCH";
    if (body && keeps_body && where != Where::Same) {
        ASSERT_FALSE(resp);
        EXPECT_THAT(resp.error().text(),
                    HasSubstr(method + " " + a.url() +
                              "/start: refusing to send the request body to another origin on a " +
                              std::to_string(code) + " redirect (" + next + ")"));
        EXPECT_TRUE(b.requests().empty());
        return;
    }
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, "there");
    auto reqs = target.requests();
    ASSERT_FALSE(reqs.empty());
    const auto& last = reqs.back();
    EXPECT_EQ(last.target, "/next");
    if (body && keeps_body) {
        EXPECT_EQ(last.method, method);
        EXPECT_EQ(last.body, R"({"password":"hunter2"})");
    } else {
        EXPECT_EQ(last.body, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Client, Redirect, testing::ValuesIn(kRedirects), [](const auto& info) {
    return test::rowName(kRedirects, info.index, [](const RedirectRow& r) { return r.name; });
});

// A redirect without body may lead elsewhere, and from there on to a third origin with a 307.
TEST(Client, BodyDroppedByAnEarlierRedirectMayTravelOn) {
    RecordingServer a, b, c;
    a.on("POST", "/start", Reply{.status = 303, .headers = {{"Location", b.url() + "/moved"}}});
    b.on("GET", "/moved", Reply{.status = 307, .headers = {{"Location", c.url() + "/final"}}});
    c.otherwise(Reply{.status = 200, .body = "final"});
    auto resp =
        send(Request{.method = "POST", .url = a.url() + "/start", .body = "secret", .has_body = true});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, "final");
    EXPECT_EQ(c.only_request().method, "GET");
    EXPECT_EQ(c.only_request().body, "");
}

TEST(Client, RedirectLoopStopsAfterTen) {
    RecordingServer srv;
    srv.on("GET", "/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}});
    auto resp = send(get(srv.url() + "/loop"));
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().text(), HasSubstr("GET " + srv.url() + "/loop: "));
    EXPECT_THAT(resp.error().text(), HasSubstr("Maximum (10) redirects followed"));
    EXPECT_EQ(srv.requests().size(), 11u);
}

// A response head larger than the transport accepts has its own error, not "Out of memory".
struct HeadRow {
    std::string name, headers, error;
};

void PrintTo(const HeadRow& r, std::ostream* os) {
    *os << r.name;
}

std::string manyHeaders() {
    std::string many;
    for (int i = 0; i < 400; ++i)
        many += "X-H" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    return many;
}

const std::vector<HeadRow> kHeadRows = {
    {"one line of 4 MiB", "X-Big: " + std::string(4 << 20, 'a') + "\r\n",
     "response header line larger than 100K"},
    {"400 lines of 1 KB", manyHeaders(), "response headers larger than 300K in all"},
};

class ResponseHeadTooLarge : public testing::TestWithParam<HeadRow> {};

TEST_P(ResponseHeadTooLarge, IsNamed) {
    const HeadRow& c = GetParam();
    RawServer srv(raw_response("HTTP/1.1 200 OK", c.headers, "body"));
    auto resp = send(get(srv.url() + "/"));
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().text(), HasSubstr("GET " + srv.url() + "/: " + c.error));
}

INSTANTIATE_TEST_SUITE_P(Client, ResponseHeadTooLarge, testing::ValuesIn(kHeadRows), [](const auto& info) {
    return test::rowName(kHeadRows, info.index, [](const HeadRow& r) { return r.name; });
});

// Header values that would break the header block are refused before anything is sent.
struct HeaderValueRow {
    std::string name, value;
};

void PrintTo(const HeaderValueRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<HeaderValueRow> kBreakingValues = {
    {"CR LF", "tok\r\nX-Injected: 1"},
    {"LF", "tok\nX-Injected: 1"},
    {"trailing CR", "tok\r"},
    {"NUL", std::string("tok\0en", 6)},
};

class HeaderValue : public testing::TestWithParam<HeaderValueRow> {};

TEST_P(HeaderValue, ThatBreaksTheHeaderBlockIsRefused) {
    const HeaderValueRow& c = GetParam();
    RecordingServer srv;
    auto resp = send(Request{.method = "POST",
                             .url = srv.url() + "/x",
                             .body = "{}",
                             .has_body = true,
                             .headers = {{"Content-Type", "application/json"}, {"Authorization", c.value}}});
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().text(), HasSubstr("Authorization"));
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_TRUE(check_header_value("Authorization", c.value));
}

INSTANTIATE_TEST_SUITE_P(Client, HeaderValue, testing::ValuesIn(kBreakingValues), [](const auto& info) {
    return test::rowName(kBreakingValues, info.index, [](const HeaderValueRow& r) { return r.name; });
});

TEST(Client, AcceptsHeaderValuesWithTabsAndSpaces) {
    EXPECT_FALSE(check_header_value("Authorization", "Bearer abc\t def"));
}

TEST(Client, InflatesCompressedBodies) {
    const std::string text = std::string("hello, compressed world ") + std::string(1000, 'z');
    RawServer srv(raw_response("HTTP/1.1 200 OK", "Content-Encoding: gzip\r\n", gzip(text)));
    auto resp = send(get(srv.url() + "/"));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, text);
    EXPECT_FALSE(resp->body_error);
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_THAT(srv.requests()[0], HasSubstr("Accept-Encoding: "));
}

TEST(Client, KeepsNulBytesOfTheBody) {
    const std::string body("a\0b\0\0c", 6);
    RawServer srv(raw_response("HTTP/1.1 200 OK", "", body));
    auto resp = send(get(srv.url() + "/"));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, body);
}

// A broken body is reported beside an intact status.
struct BrokenBodyRow {
    std::string name, raw;
};

void PrintTo(const BrokenBodyRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<BrokenBodyRow> kBrokenBodies = {
    {"cut short", "HTTP/1.1 404 Gone Fishing\r\nContent-Length: 100\r\n\r\nonly this"},
    {"broken gzip",
     raw_response("HTTP/1.1 404 Gone Fishing", "Content-Encoding: gzip\r\n", "this is not gzip at all")},
};

class BrokenBody : public testing::TestWithParam<BrokenBodyRow> {};

TEST_P(BrokenBody, IsReportedBesideAnIntactStatus) {
    const BrokenBodyRow& c = GetParam();
    RawServer srv(c.raw);
    auto resp = send(get(srv.url() + "/"));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status_line(), "404 Gone Fishing");
    ASSERT_TRUE(resp->body_error);
    EXPECT_THAT(resp->body_error.text(), HasSubstr("GET " + srv.url() + "/: "));
}

INSTANTIATE_TEST_SUITE_P(Client, BrokenBody, testing::ValuesIn(kBrokenBodies), [](const auto& info) {
    return test::rowName(kBrokenBodies, info.index, [](const BrokenBodyRow& r) { return r.name; });
});

TEST(Client, DiscardsTheBodyWhenAskedTo) {
    RecordingServer srv;
    srv.otherwise(Reply{.status = 200, .body = std::string(100000, 'x')});
    auto resp = send(get(srv.url() + "/"), Options{.keep_body = false});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "");
}

// A failed connection names the method and the URL, but no password. {port} stands for a port on
// which nothing listens.
struct ConnectionFailureRow {
    std::string name, url, shown;
};

void PrintTo(const ConnectionFailureRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<ConnectionFailureRow> kConnectionFailures = {
    {"plain URL", "http://127.0.0.1:{port}/version", "http://127.0.0.1:{port}/version"},
    {"user and password", "http://admin:hunter2@127.0.0.1:{port}/x", "127.0.0.1:{port}/x"},
    {"password with a colon", "http://admin:p@ss:hunter2@127.0.0.1:{port}/x", "127.0.0.1:{port}/x"},
};

class ConnectionFailure : public testing::TestWithParam<ConnectionFailureRow> {};

TEST_P(ConnectionFailure, NamesMethodAndUrlButNoPassword) {
    const ConnectionFailureRow& c = GetParam();
    const std::string port = std::to_string(test::unused_port());
    auto with_port = [&](std::string s) { return s.replace(s.find("{port}"), 6, port); };
    auto resp = send(Request{.method = "DELETE", .url = with_port(c.url)});
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().text(), HasSubstr("DELETE "));
    EXPECT_THAT(resp.error().text(), HasSubstr(with_port(c.shown) + ": "));
    EXPECT_THAT(resp.error().text(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(resp.error().text(), Not(HasSubstr("ss:")));
}

INSTANTIATE_TEST_SUITE_P(Client, ConnectionFailure, testing::ValuesIn(kConnectionFailures),
                         [](const auto& info) {
                             return test::rowName(kConnectionFailures, info.index,
                                                  [](const ConnectionFailureRow& r) { return r.name; });
                         });

TEST(Client, PasswordOfARedirectTargetIsNotShown) {
    RecordingServer srv;
    const std::string dead = "http://admin:hunter2@127.0.0.1:" + std::to_string(test::unused_port()) + "/";
    srv.on("GET", "/go", Reply{.status = 302, .headers = {{"Location", dead}}});
    auto resp = send(get(srv.url() + "/go"));
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().text(), Not(HasSubstr("hunter2")));
}

TEST(Client, VerifiesCertificatesUnlessTurnedOff) {
    RecordingServer srv({.tls = true});
    srv.on("GET", "/version", test::json_reply(200, R"({"version":"1"})"));
    auto strict = send(get(srv.url() + "/version"));
    ASSERT_FALSE(strict);
    EXPECT_THAT(strict.error().text(), HasSubstr("GET " + srv.url() + "/version: "));
    EXPECT_THAT(strict.error().text(), HasSubstr("certificate"));
    EXPECT_TRUE(srv.requests().empty());

    auto lax = send(get(srv.url() + "/version"), Options{.verify_tls = false});
    ASSERT_TRUE(lax) << lax.error().text();
    EXPECT_EQ(lax->body, R"({"version":"1"})");
    EXPECT_EQ(srv.only_request().target, "/version");
}

TEST(Client, LargeBodyGoesOutWithoutExpectContinue) {
    RecordingServer srv;
    srv.otherwise(Reply{.status = 201});
    std::string body(5 << 20, 'q');
    body.front() = '[';
    body.back() = ']';
    auto resp = send(Request{.method = "POST", .url = srv.url() + "/big", .body = body, .has_body = true});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 201);
    auto req = srv.only_request();
    EXPECT_EQ(req.header("Expect"), std::nullopt);
    EXPECT_EQ(req.header("Content-Type"), std::nullopt); // none given, none invented
    EXPECT_EQ(req.body.size(), body.size());
    EXPECT_TRUE(req.body == body);
}

TEST(Client, IgnoresProxyEnvironmentUnlessAsked) {
    RecordingServer target, proxy;
    target.otherwise(Reply{.status = 200, .body = "direct"});
    proxy.otherwise(Reply{.status = 200, .body = "proxied"});
    ScopedEnv lower("http_proxy", proxy.url().c_str());
    ScopedEnv upper("HTTP_PROXY", proxy.url().c_str());
    ScopedEnv all("ALL_PROXY", proxy.url().c_str());
    ScopedEnv none("NO_PROXY", "");

    auto direct = send(get(target.url() + "/x"));
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_EQ(direct->body, "direct");
    EXPECT_TRUE(proxy.requests().empty());

    // The environment above does reach libcurl: with env_proxy the same request goes to the proxy.
    auto via = send(get(target.url() + "/x"), Options{.env_proxy = true});
    ASSERT_TRUE(via) << via.error().text();
    EXPECT_EQ(via->body, "proxied");
    EXPECT_EQ(proxy.only_request().target, target.url() + "/x");
    EXPECT_EQ(target.requests().size(), 1u);
}

TEST(Client, ReusesOneClientForSeveralExchanges) {
    RecordingServer srv;
    srv.on("GET", "/one", Reply{.status = 200, .body = "1"});
    srv.on("POST", "/two", Reply{.status = 201, .body = "2"});
    Client client;
    auto first = client.send(get(srv.url() + "/one", {{"Authorization", "T"}}));
    auto second =
        client.send(Request{.method = "POST", .url = srv.url() + "/two", .body = "b", .has_body = true});
    auto third = client.send(get(srv.url() + "/one"));
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body + second->body + third->body, "121");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Nothing of an earlier exchange leaks into a later one.
    EXPECT_EQ(reqs[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(reqs[2].method, "GET");
    EXPECT_EQ(reqs[2].body, "");
    EXPECT_EQ(reqs[2].header("Authorization"), std::nullopt);
}

// The bounds set on a client hold from its next exchange on: a time-out for a peer that never
// answers, a smaller size cap.
TEST(Client, LimitsSetLaterHoldFromTheNextExchange) {
    test::SilentServer silent;
    RecordingServer srv;
    srv.on("GET", "/big", Reply{.status = 200, .body = std::string(100, 'x')});
    Client client(Options{.limits = {.idle = std::chrono::seconds(60)}});
    ASSERT_TRUE(client.send(get(srv.url() + "/big")));
    client.set_limits(
        {.max_body = 10, .idle = std::chrono::seconds(60), .total = std::chrono::milliseconds(200)});
    EXPECT_EQ(client.limits().total, std::chrono::milliseconds(200));
    auto big = client.send(get(srv.url() + "/big"));
    ASSERT_TRUE(big);
    ASSERT_TRUE(big->body_error);
    EXPECT_THAT(big->body_error.text(), HasSubstr("larger than 10 bytes (QUORVANE_MAX_BODY)"));
    auto hung = client.send(get(silent.url() + "/never"));
    ASSERT_FALSE(hung);
    EXPECT_THAT(hung.error().text(), HasSubstr("(QUORVANE_TIMEOUT)"));
}

} // namespace
} // namespace qv::http
