// What an exchange shows on standard error: the QUORVANE_DEBUG trace (never a credential) and the
// progress line for large bodies (only on a terminal, never on standard output).
#include "pkg/http/client.h"
#include "pkg/http/trace.h"
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <cstdlib>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <regex>
#include <unistd.h>

namespace qv::http {
namespace {

using test::RecordingServer;
using test::Reply;
using test::run_cli;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "SECRET-thing-key-123";
const std::string kPassword = "SECRET-url-password";

class Trace : public testing::Test {
  protected:
    Trace() { srv.otherwise(Reply{.status = 202, .headers = {{"Set-Cookie", "session=SECRET-cookie"}}}); }
    // `messages send` as the thing, against a URL that carries credentials of its own.
    test::RunResult send(std::string debug) {
        std::string url = srv.url();
        url.insert(url.find("//") + 2, "user:" + kPassword + "@");
        return run_cli({"messages", "send", "ch", R"({"v":1})", kKey, "-m", url},
                       {.env = {{"QUORVANE_DEBUG", std::move(debug)}}});
    }
    RecordingServer srv;
};

TEST_F(Trace, OneLinePerExchange) {
    auto r = send("1");
    EXPECT_EQ(r.out, "\nok\n\n");
    EXPECT_EQ(r.exit_code, 0);
    const std::regex line("debug: POST http://\\[redacted\\]@127\\.0\\.0\\.1:" + std::to_string(srv.port()) +
                          "/http/channels/ch/messages 202 Accepted, [0-9]+\\.[0-9] ms, "
                          "request body 7 bytes, response body 0 bytes\n");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
    EXPECT_EQ(srv.only_request().header("Authorization"), kKey); // the trace changes nothing sent
}

TEST_F(Trace, HeadersAreShownWithCredentialsRedacted) {
    auto r = send("headers");
    EXPECT_EQ(r.out, "\nok\n\n");
    EXPECT_THAT(r.err, HasSubstr("debug: > POST /http/channels/ch/messages HTTP/1.1\n"));
    EXPECT_THAT(r.err, HasSubstr("debug: > Authorization: [redacted]\n"));
    EXPECT_THAT(r.err, HasSubstr("debug: > Content-Type: application/senml+json\n"));
    EXPECT_THAT(r.err, HasSubstr("debug: < 202 Accepted\n"));
    EXPECT_THAT(r.err, HasSubstr("debug: < Set-Cookie: [redacted]\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("SECRET")));
    EXPECT_THAT(r.err, Not(HasSubstr("Basic"))); // nor the URL's credentials in another form
}

TEST_F(Trace, NothingWithoutTheVariable) {
    auto r = send("");
    EXPECT_EQ(r.out, "\nok\n\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Trace, AFailedExchangeIsTracedToo) {
    auto r = run_cli({"version", "-m", "http://127.0.0.1:" + std::to_string(test::unused_port())},
                     {.env = {{"QUORVANE_DEBUG", "1"}}});
    EXPECT_THAT(r.err, testing::StartsWith("debug: GET http://127.0.0.1:"));
    EXPECT_THAT(r.err, HasSubstr("/version failed ("));
}

const std::size_t kBig = std::size_t{5} << 20; // over the 4 MiB from which progress is shown

TEST(Progress, NeverWhenStandardErrorIsAPipe) {
    RecordingServer srv;
    const std::string version = std::string(kBig, 'v');
    srv.on("GET", "/version", test::json_reply(200, R"({"version":")" + version + "\"}"));
    auto down = run_cli({"version", "-m", srv.url()});
    EXPECT_EQ(down.out, "\n\"" + version + "\"\n\n");
    EXPECT_EQ(down.err, "");
    // Large uploads: tests/cli/jsonargs_test.cpp (a large document from a file).
}

// Standard error of this process on a pseudo-terminal for the life of the object.
class StderrOnTerminal {
  public:
    StderrOnTerminal() {
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(slave_, STDERR_FILENO);
    }
    ~StderrOnTerminal() {
        restore();
        ::close(master_);
    }
    StderrOnTerminal(const StderrOnTerminal&) = delete;
    StderrOnTerminal& operator=(const StderrOnTerminal&) = delete;

    // Puts standard error back and returns what was written to the terminal.
    std::string restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            ::close(slave_);
            saved_ = -1;
        }
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;)
            got_.append(buf, static_cast<std::size_t>(n));
        return got_;
    }

  private:
    int master_ = -1, slave_ = -1, saved_ = -1;
    std::string got_;
};

TEST(Progress, ShownAndErasedOnATerminal) {
    ::unsetenv("QUORVANE_DEBUG");
    RecordingServer srv;
    srv.on("GET", "/big", Reply{.status = 200, .body = std::string(kBig, 'x')});
    srv.on("GET", "/small", Reply{.status = 200, .body = std::string(4096, 'x')});
    srv.otherwise(Reply{.status = 202});
    const struct {
        Request req;
        std::string shown; // empty: nothing may appear
    } cases[] = {
        {Request{.method = "GET", .url = srv.url() + "/big"}, "receiving "},
        {Request{.method = "GET", .url = srv.url() + "/small"}, ""},
    };
    const std::string upload(kBig, 'u');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req.url);
        StderrOnTerminal term;
        {
            Client client; // reads the settings: standard error is a terminal now
            auto resp = client.send(c.req);
            ASSERT_TRUE(resp) << resp.error().text();
        }
        std::string got = term.restore();
        if (c.shown.empty()) {
            EXPECT_EQ(got, "");
            continue;
        }
        EXPECT_THAT(got, testing::StartsWith("\r\x1b[K" + c.shown));
        EXPECT_THAT(got, HasSubstr(" of 5.0 MiB, "));
        EXPECT_THAT(got, testing::EndsWith("/s\r\x1b[K")); // the last thing written erases the line
    }
    {
        StderrOnTerminal term;
        {
            Client client;
            auto resp = client.send(Request{.method = "POST",
                                            .url = srv.url() + "/up",
                                            .body = upload,
                                            .has_body = true,
                                            .headers = {{"Content-Type", "application/json"}}});
            ASSERT_TRUE(resp) << resp.error().text();
            EXPECT_EQ(resp->status, 202);
        }
        std::string got = term.restore();
        EXPECT_THAT(got, testing::StartsWith("\r\x1b[Ksending "));
        EXPECT_THAT(got, testing::EndsWith("\r\x1b[K"));
    }
}

} // namespace
} // namespace qv::http

namespace qv::http {
namespace {

// User information is hidden in every URL shown, with or without a scheme, also in URL headers.
TEST(Redaction, URLHeadersShowNoUserInformation) {
    EXPECT_EQ(trace_header("location", "http://bob:hunter2@h/"), "location: http://[redacted]@h/");
}

} // namespace
} // namespace qv::http
