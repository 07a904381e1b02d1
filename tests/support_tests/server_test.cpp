// The recording servers that the end-to-end tests stand on.
#include "pkg/http/client.h"
#include "tests/support/server.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

// Real exchanges over loopback check two test servers: one picks a reply by route, the other plays
// back raw bytes. The tests send requests through this helper, then compare the replies and, in
// several cases, what the server recorded, so the order of the fetches fixes the indexes used
// later. A failed send is a non-fatal failure and yields a default Response, so the caller's own
// comparisons still run. Certificate checks are off so that the TLS test can talk to a server with
// its own certificate, and an empty body counts as no body.
http::Response fetch(const std::string& method, const std::string& url, std::string_view body = {}) {
    http::Client client({.verify_tls = false});
    auto r = client.send({.method = method, .url = url, .body = body, .has_body = !body.empty()});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : http::Response{};
}

TEST(RecordingServer, RoutesByMethodAndPathOrWholeTarget) {
    RecordingServer srv;
    srv.on("GET", "/things", json_reply(200, "list"));
    srv.on("GET", "/things?offset=5", json_reply(200, "page 2"));
    srv.on("POST", "/things",
           [](const RecordedRequest& req) { return Reply{.status = 201, .body = "got " + req.body}; });
    srv.on("DELETE", "/things/1", Reply{.status = 204});
    srv.on("DELETE", "/things/1", Reply{.status = 410}); // replaces the route above

    // No route names offset=0, so the path route answers. With offset=5 both GET routes fit, and
    // the one for the whole target wins.
    EXPECT_EQ(fetch("GET", srv.url() + "/things?offset=0").body, "list");
    EXPECT_EQ(fetch("GET", srv.url() + "/things?offset=5").body, "page 2");
    auto created = fetch("POST", srv.url() + "/things", "abc");
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, "got abc");
    EXPECT_EQ(fetch("DELETE", srv.url() + "/things/1").status, 410);
    EXPECT_EQ(fetch("PUT", srv.url() + "/things").status, 404); // the initial default
    srv.otherwise(Reply{.status = 500, .body = "default"});
    EXPECT_EQ(fetch("GET", srv.url() + "/other").body, "default");

    auto reqs = srv.requests();
    // Unmatched requests are recorded too: GET, GET, POST, DELETE, PUT, GET. Index 4 is therefore
    // the PUT.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].path(), "/things");
    EXPECT_EQ(reqs[0].query(), "offset=0");
    EXPECT_EQ(reqs[4].query(), "");
    EXPECT_EQ(reqs[4].method, "PUT");
    srv.clear_requests();
    EXPECT_TRUE(srv.requests().empty());
}

TEST(RecordingServer, KeepsTheTargetExactlyAsSent) {
    RecordingServer srv;
    // Decoding %41 to A, rejecting the invalid %zz, turning + into a space or trimming the
    // trailing && would each break the comparison.
    const std::string target = "/ch/a%2Fb/messages?name=%41%zz&x=a+b&&";
    fetch("GET", srv.url() + target);
    EXPECT_EQ(srv.only_request().target, target);
}

TEST(RecordingServer, OnlyRequestFailsUnlessExactlyOne) {
    RecordingServer srv;
    EXPECT_NONFATAL_FAILURE(srv.only_request(), "expected exactly one request, the server got 0");
    fetch("GET", srv.url() + "/a");
    fetch("GET", srv.url() + "/b");
    // The failure text must list the recorded requests, the second one included.
    EXPECT_NONFATAL_FAILURE(srv.only_request(), "GET /b");
}

TEST(RecordingServer, ServesHttpsWithItsOwnCertificate) {
    RecordingServer srv({.tls = true});
    EXPECT_TRUE(srv.url().starts_with("https://127.0.0.1:"));
    EXPECT_TRUE(std::filesystem::exists(srv.cert().cert));
    EXPECT_TRUE(std::filesystem::exists(srv.cert().key));
    srv.otherwise(Reply{.body = "secure"});
    EXPECT_EQ(fetch("GET", srv.url() + "/").body, "secure");
    EXPECT_EQ(fetch("GET", srv.localhost_url() + "/").body, "secure");
}

TEST(RawServer, AnswersConnectionsInTurnAndRecordsRawRequests) {
    RawServer srv(std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none",
                                           "HTTP/1.1 201 Done\r\nContent-Length: 3\r\n\r\ntwo"});
    EXPECT_EQ(fetch("GET", srv.url() + "/1").body, "one");
    EXPECT_EQ(fetch("POST", srv.url() + "/2", "payload").body, "two");
    // A third connection finds only two scripted replies.
    EXPECT_EQ(fetch("GET", srv.url() + "/3").status_line(), "201 Done"); // the last one repeats
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(reqs[0].starts_with("GET /1 HTTP/1.1\r\n"));
    EXPECT_TRUE(reqs[1].starts_with("POST /2 HTTP/1.1\r\n"));
    EXPECT_TRUE(reqs[1].ends_with("\r\n\r\npayload"));
}

} // namespace
} // namespace qv::test
