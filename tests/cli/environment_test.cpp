// The service URLs and the CA store from the environment, end to end: each variable reaches its
// service, -m wins over QUORVANE_URL, help and usage lines stay as they are, and a bad value is one
// error line that names the variable, with nothing sent.
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Each service address is a server of its own, so a request that goes to the wrong one shows up
// twice: its own server lacks it and another server has it.
TEST(Environment, EachURLReachesItsService) {
    RecordingServer base, reader, boot, other;
    base.otherwise(json_reply(200, R"({"version":"9"})"));
    reader.otherwise(json_reply(200, R"({"total":0,"offset":0,"limit":10})"));
    boot.otherwise(json_reply(200, R"({"external_id":"E"})"));
    // The bootstrap address carries a path, which must stay in front of the command's own path:
    // viewing Q asks for /api/things/configs/Q. The other two have no path, so their targets begin
    // at the root.
    const Env env{{"QUORVANE_URL", base.url()},
                  {"QUORVANE_READER_URL", reader.url()},
                  {"QUORVANE_BOOTSTRAP_URL", boot.url() + "/api"}};
    // srv refers to the server that must get the request, so the servers above have to outlive the
    // table. The send row passes an empty -a to drop the adapter's prefix; otherwise its target
    // would not begin with /channels.
    const struct {
        std::vector<std::string> args;
        RecordingServer& srv;
        std::string target;
    } cases[] = {
        {{"version"}, base, "/version"},
        {{"things", "get", "t1", "T"}, base, "/things/t1"},
        {{"messages", "send", "c1.a", "[]", "K", "-a", ""}, base, "/channels/c1/messages/a"},
        {{"messages", "read", "c1.a", "K"}, reader, "/channels/c1/messages?subtopic=a"},
        {{"bootstrap", "view", "Q", "T"}, boot, "/api/things/configs/Q"},
        {{"bootstrap", "bootstrap", "E", "K"}, boot, "/api/things/bootstrap/E"},
        // -m wins over QUORVANE_URL; the other services keep theirs.
        {{"version", "-m", other.url()}, other, "/version"},
        {{"messages", "read", "c1", "K", "-m", other.url()}, reader, "/channels/c1/messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The servers are shared by the rows. Without clearing them, only_request would also see
        // the requests of earlier rows.
        for (RecordingServer* s : {&base, &reader, &boot, &other})
            s->clear_requests();
        auto r = run_cli(c.args, {.env = env});
        EXPECT_EQ(r.err, "");
        // Errors of the program go to standard output, so r.out is added to the message to tell
        // why a request is missing.
        EXPECT_EQ(c.srv.only_request().target, c.target) << r.out;
        for (RecordingServer* s : {&base, &reader, &boot, &other})
            if (s != &c.srv) {
                // The servers are told apart by address, and the ones this row does not name must
                // have received nothing.
                EXPECT_TRUE(s->requests().empty());
            }
    }
}

TEST(Environment, HelpAndUsageLinesDoNotDependOnIt) {
    const Env set{{"QUORVANE_URL", "https://platform.example:8443"},
                  {"QUORVANE_READER_URL", "https://reader.example"},
                  {"QUORVANE_BOOTSTRAP_URL", "https://bootstrap.example"},
                  {"SSL_CERT_FILE", "/etc/hostname"},
                  {"SSL_CERT_DIR", "/etc"}};
    // A command that goes on to use these values stops with an error, so equal output below shows
    // that help and usage come before the values are checked.
    const Env bad{{"QUORVANE_URL", "not a url"}, {"SSL_CERT_FILE", "/nonexistent/ca.pem"}};
    // The first four ask for help in its different spellings; the last two are incomplete
    // commands, such as "things get all" without the token that follows in a full call.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"things", "get", "--help"},
                                                 {"messages", "read", "-h"},
                                                 {"help", "bootstrap"},
                                                 {"things", "get", "all"},
                                                 {"users"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        // The run without the variables is the reference, so this test does not repeat the help
        // texts and keeps working when they change.
        auto plain = run_cli(args);
        auto withSet = run_cli(args, {.env = set});
        auto withBad = run_cli(args, {.env = bad});
        EXPECT_EQ(withSet.out, plain.out);
        EXPECT_EQ(withBad.out, plain.out);
        EXPECT_EQ(withSet.exit_code, plain.exit_code);
        EXPECT_EQ(withBad.exit_code, plain.exit_code);
    }
    EXPECT_NE(run_cli({"--help"}, {.env = set}).out.find("Quorvane host URL (default \"http://localhost\")"),
              std::string::npos);
}

TEST(Environment, ABadValueIsAnErrorLineAndNothingIsSent) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing").string();
    // An existing file, used as the value of SSL_CERT_DIR to get "not a directory"; its content
    // plays no part.
    const std::string file = dir.write("ca.pem", "not checked here").string();
    // A row that leaves out shown expects its value unchanged in the error line. In the last row
    // the value is a list of two directories, the first of which exists, so the error text has to
    // name the missing one itself.
    const struct {
        std::string name, value, error;
        std::string shown = ""; // the value as the error line shows it, when not as it is
    } cases[] = {
        {"QUORVANE_URL", "localhost:9000",
         "expected a URL that begins with http:// or https:// and names a host"},
        {"QUORVANE_URL", "ftp://host",
         "expected a URL that begins with http:// or https:// and names a host"},
        {"QUORVANE_URL", "https://", "expected a URL that begins with http:// or https:// and names a host"},
        {"QUORVANE_READER_URL", "http://host/a b", "a URL holds no blanks or control characters"},
        {"QUORVANE_BOOTSTRAP_URL", "http://host\n", "a URL holds no blanks or control characters",
         "http://host\\x0a"},
        // Credentials in a URL are not shown, also without a scheme.
        {"QUORVANE_URL", "admin:SECRET@host",
         "expected a URL that begins with http:// or https:// and names a host", "[redacted]@host"},
        {"SSL_CERT_FILE", missing, "No such file or directory"},
        {"SSL_CERT_FILE", dir.path().string(), "is a directory, not a file"},
        {"SSL_CERT_DIR", missing, "No such file or directory"},
        {"SSL_CERT_DIR", file, "not a directory"},
        {"SSL_CERT_DIR", dir.path().string() + ":" + missing, missing + ": No such file or directory"},
    };
    // One server takes the address of -m in every run and is never cleared, so the single check
    // after the loops covers all rows with both commands.
    RecordingServer srv;
    // A variable is checked even when the command does not use its service: version fails on a bad
    // QUORVANE_READER_URL too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        // Also with -m, and with -i: a bad value is never ignored.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"version", "-m", srv.url()},
                                                     {"users", "get", "T", "-m", srv.url(), "-i"}}) {
            auto r = run_cli(args, {.env = {{c.name, c.value}}});
            EXPECT_EQ(r.out, "\ninvalid value \"" + (c.shown.empty() ? c.value : c.shown) + "\" for " +
                                 c.name + ": " + c.error + "\n\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.exit_code, 1);
        }
    }
    EXPECT_TRUE(srv.requests().empty());
}

TEST(Environment, EmptyValuesCountAsUnset) {
    RecordingServer srv;
    srv.otherwise(json_reply(200, R"({"version":"9"})"));
    // An empty URL taken as a value would fail for want of a scheme, and an empty CA path for
    // naming no file. Success here shows that neither is checked.
    auto r = run_cli({"version", "-m", srv.url()}, {.env = {{"QUORVANE_URL", ""},
                                                            {"QUORVANE_READER_URL", ""},
                                                            {"SSL_CERT_FILE", ""},
                                                            {"SSL_CERT_DIR", ""}}});
    // The version is printed as a JSON string, hence the quotes around 9.
    EXPECT_EQ(r.out, "\n\"9\"\n\n");
    EXPECT_EQ(r.exit_code, 0);
}

} // namespace
} // namespace qv::test
