// A deployment whose certificate a private CA issued: trusted through SSL_CERT_FILE or a hashed
// SSL_CERT_DIR, refused without them and for a certificate of another host; -i still accepts it.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {
namespace {

using ::testing::HasSubstr;

// In the rows {ca} stands for the CA's certificate file, {other_ca} for that of another CA, {hashed}
// for a folder that holds the CA's certificate under its hash name, {unhashed} for one that holds it
// under another name.
const std::string kUntrusted = "SSL certificate problem: unable to get local issuer certificate";
const std::string kMismatch = "no alternative certificate subject name matches target host name '127.0.0.1'";

struct TrustRow {
    std::string name;
    bool other_host; // the service's certificate names another host
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> extra;
    std::string error; // empty: the version is printed
};

void PrintTo(const TrustRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<TrustRow> kTrustRows = {
    {"CA file", false, {{"SSL_CERT_FILE", "{ca}"}}, {}, ""},
    {"hashed CA directory", false, {{"SSL_CERT_DIR", "{hashed}"}}, {}, ""},
    {"one of several CA directories", false, {{"SSL_CERT_DIR", "{unhashed}:{hashed}"}}, {}, ""},
    {"neither", false, {}, {}, kUntrusted},
    {"a CA directory without the hash names", false, {{"SSL_CERT_DIR", "{unhashed}"}}, {}, kUntrusted},
    {"another CA's file", false, {{"SSL_CERT_FILE", "{other_ca}"}}, {}, kUntrusted},
    {"a certificate of another host", true, {{"SSL_CERT_FILE", "{ca}"}}, {}, kMismatch},
    {"-i without the CA", true, {}, {"-i"}, ""},
};

// The CAs, their folders and the two services of a row.
class PrivateCA : public testing::TestWithParam<TrustRow> {
  protected:
    PrivateCA() {
        const CertFiles ca = make_ca(dir.path());
        const CertFiles otherCA = make_ca(dir.path(), "other-ca");
        const auto hashed = dir.path() / "hashed";
        add_hashed(ca.cert, hashed);
        const auto unhashed = dir.path() / "unhashed";
        std::filesystem::create_directories(unhashed);
        std::filesystem::copy_file(ca.cert, unhashed / "ca.pem");
        places = {{"{ca}", ca.cert.string()},
                  {"{other_ca}", otherCA.cert.string()},
                  {"{hashed}", hashed.string()},
                  {"{unhashed}", unhashed.string()}};
        right.emplace(
            ServerOptions{.tls = true, .cert = issue_cert(ca, dir.path(), "IP:127.0.0.1,DNS:localhost")});
        wrong.emplace(
            ServerOptions{.tls = true, .cert = issue_cert(ca, dir.path(), "DNS:other.example", "other")});
        for (RecordingServer* s : {&*right, &*wrong})
            s->otherwise(json_reply(200, R"({"version":"1.0"})"));
    }

    std::string filled(std::string s) const {
        for (const auto& [mark, path] : places)
            for (std::size_t at; (at = s.find(mark)) != std::string::npos;)
                s.replace(at, mark.size(), path);
        return s;
    }

    TempDir dir;
    std::vector<std::pair<std::string, std::string>> places;
    std::optional<RecordingServer> right, wrong;
};

TEST_P(PrivateCA, TrustedThroughTheVariablesOnly) {
    const TrustRow& c = GetParam();
    RecordingServer& srv = c.other_host ? *wrong : *right;
    srv.clear_requests();
    std::vector<std::string> args{"version", "-m", srv.url()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto env = c.env;
    for (auto& [name, value] : env)
        value = filled(value);
    auto r = run_cli(args, {.env = env});
    if (c.error.empty()) {
        EXPECT_EQ(r.out, "\n\"1.0\"\n\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(srv.requests().size(), 1u);
    } else {
        EXPECT_THAT(r.out, HasSubstr(c.error));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(srv.requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(TLS, PrivateCA, testing::ValuesIn(kTrustRows), [](const auto& info) {
    return rowName(kTrustRows, info.index, [](const TrustRow& r) { return r.name; });
});

} // namespace
} // namespace qv::test
