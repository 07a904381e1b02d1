// No token, key or password reaches an error text, the trace or another host, whatever the
// service answers and however the credentials are written. In process, but for the trace, which is
// switched on in the environment.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "tok-SECRET-4711";

template <class Result> void expectHidden(const Result& r, std::string_view secret, const std::string& what) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << what << ": " << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << what << ": " << r.err;
}

TEST(Secrets, PasswordsInTheServiceUrlAreNotShownInErrors) {
    const std::string port = std::to_string(unused_port());
    // The password as typed, also with characters that end a host part when not percent-encoded.
    for (const std::string password :
         {"pw-SECRET", "pw/SECRET", "pw?SECRET", "pw#SECRET", "pw@SECRET", "123/SECRET"}) {
        const std::string url = "http://admin:" + password + "@127.0.0.1:" + port;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"version", "-m", url}, {"things", "get", "all", kToken, "-m", url}}) {
            auto r = run_cli(args, {.env = {{"QUORVANE_DEBUG", "headers"}}});
            EXPECT_EQ(r.exit_code, 1) << password;
            EXPECT_THAT(r.out, HasSubstr("[redacted]@")) << password << " " << r.out;
            expectHidden(r, "SECRET", args[0] + " with " + password);
        }
    }
}

TEST(Secrets, TokensStayOutOfErrorsAndTheTrace) {
    RecordingServer srv;
    srv.on("GET", "/things", Reply{.status = 302, .headers = {{"Location", "/things"}}});
    // A redirect loop, a refused header value and a failing status: the token shows nowhere.
    auto loop =
        run_cli({"things", "get", "all", kToken, "-m", srv.url()}, {.env = {{"QUORVANE_DEBUG", "headers"}}});
    EXPECT_THAT(loop.out, HasSubstr("Maximum (10) redirects followed"));
    expectHidden(loop, kToken, "redirect loop");
    auto broken = run_app({"things", "get", "all", kToken + "\r\nX: y", "-m", srv.url()});
    EXPECT_THAT(broken.out, HasSubstr("invalid value for header Authorization"));
    expectHidden(broken, kToken, "header value");
    srv.on("GET", "/things/x", json_reply(403, "{\"error\":\"" + kToken + "\"}"));
    auto denied = run_app({"things", "get", "x", kToken, "-m", srv.url()});
    EXPECT_EQ(denied.out, "\nfailed to fetch entity : 403 Forbidden\n\n");
    // The service's explanation repeats the token: it is shown redacted.
    EXPECT_EQ(denied.err, "service: [redacted]\n");
}

TEST(Secrets, TheTokenDoesNotFollowARedirectToAnotherHost) {
    RecordingServer other;
    other.on("GET", "/things", json_reply(200, R"({"things":[],"total":0,"offset":0,"limit":100})"));
    RecordingServer srv;
    srv.on("GET", "/things",
           Reply{.status = 307, .headers = {{"Location", other.localhost_url() + "/things"}}});
    auto r = run_app({"things", "get", "all", kToken, "-m", srv.url()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    auto req = other.only_request();
    EXPECT_FALSE(req.header("Authorization"));
    EXPECT_EQ(srv.only_request().header("Authorization"), kToken);
}

} // namespace
} // namespace qv::test
