// A deployment whose certificate a private CA issued: trusted through SSL_CERT_FILE or a hashed
// SSL_CERT_DIR, refused without them and for a certificate of another host; -i still accepts it.
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using ::testing::HasSubstr;

// Each row runs the same version command and changes only the server, the environment or the extra
// options, so a differing result comes from that one change.
TEST(PrivateCA, TrustedThroughTheVariablesOnly) {
    TempDir dir;
    const CertFiles ca = make_ca(dir.path());
    const CertFiles otherCA = make_ca(dir.path(), "other-ca");
    const auto hashed = dir.path() / "hashed";
    // OpenSSL finds a CA in a directory by a file name made from a hash of the subject. The plain
    // ca.pem copied into the other directory is therefore not found, though its content is the
    // same.
    add_hashed(ca.cert, hashed);
    const auto unhashed = dir.path() / "unhashed";
    std::filesystem::create_directories(unhashed);
    std::filesystem::copy_file(ca.cert, unhashed / "ca.pem");

    // Both certificates come from the same CA, so the second server can fail only on the host
    // name: it lists other.example, while the client connects to 127.0.0.1.
    RecordingServer right({.tls = true, .cert = issue_cert(ca, dir.path(), "IP:127.0.0.1,DNS:localhost")});
    RecordingServer wrong({.tls = true, .cert = issue_cert(ca, dir.path(), "DNS:other.example", "other")});
    for (RecordingServer* s : {&right, &wrong})
        s->otherwise(json_reply(200, R"({"version":"1.0"})"));

    const std::string untrusted = "SSL certificate problem: unable to get local issuer certificate";
    const std::string mismatch =
        "no alternative certificate subject name matches target host name '127.0.0.1'";
    const struct {
        const char* name;
        RecordingServer& srv;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> extra;
        std::string error; // empty: the version is printed
    } cases[] = {
        {"CA file", right, {{"SSL_CERT_FILE", ca.cert.string()}}, {}, ""},
        {"hashed CA directory", right, {{"SSL_CERT_DIR", hashed.string()}}, {}, ""},
        {"one of several CA directories",
         right,
         {{"SSL_CERT_DIR", unhashed.string() + ":" + hashed.string()}},
         {},
         ""},
        {"neither", right, {}, {}, untrusted},
        {"a CA directory without the hash names",
         right,
         {{"SSL_CERT_DIR", unhashed.string()}},
         {},
         untrusted},
        {"another CA's file", right, {{"SSL_CERT_FILE", otherCA.cert.string()}}, {}, untrusted},
        {"a certificate of another host", wrong, {{"SSL_CERT_FILE", ca.cert.string()}}, {}, mismatch},
        {"-i without the CA", wrong, {}, {"-i"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two servers are shared by all rows, so earlier requests must go before this run's
        // are counted.
        c.srv.clear_requests();
        std::vector<std::string> args{"version", "-m", c.srv.url()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = run_cli(args, {.env = c.env});
        if (c.error.empty()) {
            EXPECT_EQ(r.out, "\n\"1.0\"\n\n");
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(c.srv.requests().size(), 1u);
        } else {
            // Only a part is compared, because the message stands inside a longer error text.
            EXPECT_THAT(r.out, HasSubstr(c.error));
            EXPECT_EQ(r.exit_code, 1);
            // A refused certificate ends the TLS handshake before any HTTP request is sent, so the
            // server must have recorded none.
            EXPECT_TRUE(c.srv.requests().empty());
        }
    }
}

} // namespace
} // namespace qv::test
