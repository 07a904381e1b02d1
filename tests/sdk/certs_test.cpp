// The certificates operations: their own exchange on a fresh HTTP client for each call, which
// always verifies certificates and takes its proxy from the environment.
#include "tests/sdk/exchange_cases.h"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace qv::sdk {
namespace {

using fixture::ExchangeCase;
using fixture::ExchangeCases;
using test::RecordingServer;
using test::Reply;
using testing::HasSubstr;

// Sets an environment variable for the lifetime of the object and puts the former state back
// afterwards. The environment belongs to the whole process, so code on other threads sees the
// change too.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may become
        // invalid once the variable changes. An empty optional means the variable was not set at
        // all.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was set to an empty text is restored as such, and one that did not exist
        // is removed again; programs can tell the two apart.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // A copy would restore the variable a second time, at the end of its own lifetime, and could
    // undo a later change.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // The pointer is kept, not the text, so the name must outlive the object. The callers below
    // pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

std::string outcome(const Result<sdk::Cert>& r) {
    return r ? to_json(*r).encoded() : r.error().text();
}

std::string notJSONError() {
    auto v = json::parse("not json");
    return v ? "" : v.error().text();
}

// The certificates service at /certs; the bootstrap settings must not leak into its URL.
Config certsAt(const std::string& url, const std::string&) {
    return Config{.CertsURL = url + "/certs", .BootstrapPrefix = "things"};
}

// "other" is not part of the certificate record, so the expected result of the issued row lacks
// it.
constexpr const char* kBundle = R"({"ca_cert":"CA","client_key":"KEY","client_cert":"CERT","other":1})";

// Issuing: the thing and its key (left out when empty) in the body, the token as the credential.
ExchangeCase issue(const char* name, std::string key, std::string token, Reply reply, std::string body,
                   std::string result) {
    // The lambda captures key and token by value, since it runs long after this function has
    // returned. Cert takes the token last, unlike the bootstrap operations, which take it first.
    return ExchangeCase{.name = std::string("Cert ") + name,
                        .call = [key, token](SDK& s) { return outcome(s.Cert("T", key, token)); },
                        .reply = std::move(reply),
                        .method = "POST",
                        .target = "/certs",
                        .body = std::move(body),
                        .auth = token,
                        .result = std::move(result),
                        .config = certsAt};
}

// Revoking answered with a status.
ExchangeCase revoke(int status, std::string result) {
    return ExchangeCase{.name = "RemoveCert " + std::to_string(status),
                        .call =
                            [](SDK& s) {
                                Error e = s.RemoveCert("X", "tok");
                                return e ? e.text() : "ok";
                            },
                        .reply = Reply{.status = status},
                        .method = "DELETE",
                        .target = "/certs/X",
                        .body = "",
                        .auth = "tok",
                        .result = std::move(result),
                        .config = certsAt};
}

// Issuing succeeds on 201 alone: even a well-formed bundle with 200 is refused, and 200, 400 and
// 500 give the same text without naming the status. Only an unreadable 201 body yields the
// parser's error. Revoking succeeds on 204, has a text of its own for 403, and reports 404 and 200
// alike.
const std::vector<ExchangeCase> kExchanges = {
    issue("issued", "K", "tok", test::json_reply(201, kBundle), R"({"thing_id":"T","thing_key":"K"})",
          R"({"ca_cert":"CA","client_key":"KEY","client_cert":"CERT"})"),
    issue("without a key", "", "tok", test::json_reply(201, R"({"client_cert":"C"})"), R"({"thing_id":"T"})",
          R"({"client_cert":"C"})"),
    issue("201 that is not JSON", "K", "tok", Reply{.status = 201, .body = "not json"},
          R"({"thing_id":"T","thing_key":"K"})", notJSONError()),
    issue("200", "K", "tok", test::json_reply(200, kBundle), R"({"thing_id":"T","thing_key":"K"})",
          "failed to fetch certs data"),
    issue("400", "K", "tok", test::json_reply(400, "{}"), R"({"thing_id":"T","thing_key":"K"})",
          "failed to fetch certs data"),
    issue("500", "K", "tok", Reply{.status = 500}, R"({"thing_id":"T","thing_key":"K"})",
          "failed to fetch certs data"),
    revoke(204, "ok"),
    revoke(403, "unauthorized, missing credentials"),
    revoke(404, "failed to remove certificate"),
    revoke(200, "failed to remove certificate"),
};
QV_EXCHANGE_CASES(Certs, kExchanges);

TEST(Cert, StatusFailureIsTheCatalogueValueAlone) {
    RecordingServer srv;
    srv.otherwise(Reply{.status = 404});
    auto s = NewSDK(Config{.CertsURL = srv.url()});
    auto r = s->Cert("T", "K", "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrCerts);
}

TEST(Cert, BodyCutShortIsReturnedAndWrittenToStandardError) {
    // The header promises 100 bytes, but 11 follow before the connection closes. The expected text
    // names the request, so the failure is reported by the transport and not by the JSON parser.
    test::RawServer srv("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                        "Connection: close\r\n\r\n{\"ca_cert\":");
    auto s = NewSDK(Config{.CertsURL = srv.url()});
    testing::internal::CaptureStderr();
    auto r = s->Cert("T", "K", "tok");
    // Capturing ends before the first assertion, because a failing ASSERT leaves the test at once
    // and would otherwise leave standard error redirected.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), testing::StartsWith("POST " + srv.url() + ": "));
    EXPECT_EQ(err, r.error().text() + "\n");
}

TEST(Cert, EmptyURLFailsWithTheClientsError) {
    auto s = NewSDK(Config{});
    http::Client direct;
    // The same request sent directly supplies the expected text, so the comparison does not depend
    // on the client's wording.
    auto sent = direct.send(http::Request{.method = "POST", .url = ""});
    ASSERT_FALSE(sent);
    auto r = s->Cert("T", "K", "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), sent.error().text());
    // Revoking appends "/X" to the empty base, so its URL is not empty and it fails with a
    // different text.
    EXPECT_THAT(s->RemoveCert("X", "tok").text(), testing::StartsWith("DELETE /X: "));
}

// The recording server drops header lines without a value, so these look at the raw request.
TEST(Certs, EmptyTokenStillSendsAnEmptyAuthorization) {
    test::RawServer srv("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto s = NewSDK(Config{.CertsURL = srv.url()});
    EXPECT_EQ(s->RemoveCert("X", ""), ErrUnauthorized);
    // The same 403 reads differently by operation: RemoveCert maps it to ErrUnauthorized, while
    // Cert reports ErrCerts.
    EXPECT_EQ(s->Cert("T", "K", "").error(), ErrCerts);
    auto raw = srv.requests();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_THAT(raw[0], testing::StartsWith("DELETE /X HTTP/1.1\r\n"));
    EXPECT_THAT(raw[1], testing::StartsWith("POST / HTTP/1.1\r\n"));
    for (const auto& r : raw) {
        // The line breaks on both sides pin down the complete header line, so a value after the
        // colon would fail the match. ViewBootstrap behaves differently: with an empty token it
        // sends no Authorization header.
        EXPECT_THAT(r, HasSubstr("\r\nAuthorization:\r\n"));
        EXPECT_THAT(r, HasSubstr("\r\nContent-Type: application/json\r\n"));
    }
}

TEST(Certs, KeepVerifyingCertificatesWhenVerificationIsOff) {
    RecordingServer srv({.tls = true});
    srv.otherwise(test::json_reply(200, "{}"));
    auto s = NewSDK(Config{.BootstrapURL = srv.url(), .CertsURL = srv.url(), .TLSVerification = false});

    auto cert = s->Cert("T", "K", "tok");
    ASSERT_FALSE(cert);
    EXPECT_THAT(cert.error().text(), testing::StartsWith("POST " + srv.url() + ": "));
    EXPECT_THAT(cert.error().text(), HasSubstr("certificate"));
    Error removed = s->RemoveCert("X", "tok");
    EXPECT_THAT(removed.text(), testing::StartsWith("DELETE " + srv.url() + "/X: "));
    EXPECT_THAT(removed.text(), HasSubstr("certificate"));
    // Verification fails during the TLS handshake, before any HTTP request is sent. This check has
    // to come before ViewBootstrap, which does reach the server.
    EXPECT_TRUE(srv.requests().empty());

    // The client's own HTTP client does follow the setting.
    EXPECT_TRUE(s->ViewBootstrap("tok", "X"));
    EXPECT_EQ(srv.only_request().target, "/configs/X");
}

TEST(Certs, TakeTheProxyFromTheEnvironment) {
    RecordingServer target, proxy;
    // The proxy answers by itself and forwards nothing, so a successful revocation can only come
    // from there.
    proxy.otherwise(Reply{.status = 204});
    ScopedEnv lower("http_proxy", proxy.url());
    ScopedEnv upper("HTTP_PROXY", proxy.url());
    // Overrides exemptions inherited from the surrounding environment, which could otherwise keep
    // requests to a local address away from the proxy.
    ScopedEnv none("no_proxy", "");
    ScopedEnv noneUpper("NO_PROXY", "");
    auto s = NewSDK(Config{.BootstrapURL = target.url(), .CertsURL = target.url()});
    EXPECT_FALSE(s->RemoveCert("X", "tok"));
    // A client sends a plain HTTP request to a proxy with the absolute URL as its target, not just
    // the path.
    EXPECT_EQ(proxy.only_request().target, target.url() + "/X");
    EXPECT_TRUE(target.requests().empty());

    // The client's own HTTP client uses no proxy.
    proxy.clear_requests();
    // The 404 comes from the target, which has no reply set up. Through the proxy the answer would
    // have been 204, which counts as success for this operation.
    EXPECT_EQ(s->RemoveBootstrap("tok", "X").text(), "failed to remove entity : 404 Not Found");
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(target.only_request().target, "/configs/X");
}

} // namespace
} // namespace qv::sdk
