// The program as a user meets it: help, usage lines, parse errors, exit status and `version`.
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>
#include <regex>

namespace qv::test {
namespace {

const char* kRootHelp = R"(Usage:
  quorvane-cli [command]

Available Commands:
  bootstrap   Bootstrap management
  channels    Channels management
  help        Help about any command
  messages    Send or read messages
  provision   Provision things and channels from a config file
  things      Things management
  users       Users management
  version     Quorvane services version

Flags:
  -c, --content-type string    Quorvane message content type (default "application/senml+json")
  -h, --help                   help for quorvane-cli
  -a, --http-prefix string     Quorvane http adapter prefix (default "http")
  -i, --insecure               Do not check for TLS cert
  -l, --limit uint             limit query parameter (default 100)
  -n, --name string            name query parameter
  -o, --offset uint            offset query parameter
  -m, --quorvane-url string    Quorvane host URL (default "http://localhost")
  -t, --things-prefix string   Quorvane things service prefix
  -u, --users-prefix string    Quorvane users service prefix

Use "quorvane-cli [command] --help" for more information about a command.
)";

// The fatal log line that ends a parse error: local date and time, then the text.
const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::string withoutStamp(const std::string& err) {
    return std::regex_replace(err, kStamp, "<stamp> ");
}

TEST(Root, HelpFormsPrintTheRootHelpAndSucceed) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
        auto r = run_cli(args);
        EXPECT_EQ(r.out, kRootHelp) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(Root, GroupUsageLinesAndProvisionHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"users"}, "\nusage: Usage: users [create | get | update | token | password]\n\n"},
        {{"things", "foo"},
         "\nusage: things [create | get | update | delete | connect | disconnect | connections]\n\n"},
        {{"channels"}, "\nusage: channels [create | get | update | delete | connections]\n\n"},
        {{"messages"}, "\nusage: messages [send | read]\n\n"},
        {{"bootstrap"}, "\nusage: bootstrap [add | view | update | remove | bootstrap]\n\n"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
    }
    auto p = run_cli({"provision"});
    EXPECT_EQ(p.out.substr(0, p.out.find('\n')),
              "Provision things and channels: use json or csv file to bulk provision things and channels");
    EXPECT_EQ(p.exit_code, 0);
}

TEST(Root, UsageLineIsYellowOnATerminal) {
    auto r = run_cli({"users"}, {.pty = true});
    EXPECT_EQ(r.out, "\x1b[33m\nusage: Usage: users [create | get | update | token | password]\n\n\x1b[0m");
    auto dumb = run_cli({"users"}, {.term = "dumb", .pty = true});
    EXPECT_EQ(dumb.out, "\nusage: Usage: users [create | get | update | token | password]\n\n");
    auto nocolour = run_cli({"users"}, {.env = {{"NO_COLOR", "1"}}, .pty = true});
    EXPECT_EQ(nocolour.out, dumb.out);
}

TEST(Root, UnknownCommands) {
    auto r = run_cli({"thing"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(withoutStamp(r.err), "Error: unknown command \"thing\" for \"quorvane-cli\"\n\n"
                                   "Did you mean this?\n\tthings\n\n"
                                   "Run 'quorvane-cli --help' for usage.\n"
                                   "<stamp> unknown command \"thing\" for \"quorvane-cli\"\n\n"
                                   "Did you mean this?\n\tthings\n");
    EXPECT_EQ(r.exit_code, 1);

    auto none = run_cli({"xyzzy"});
    EXPECT_EQ(withoutStamp(none.err), "Error: unknown command \"xyzzy\" for \"quorvane-cli\"\n"
                                      "Run 'quorvane-cli --help' for usage.\n"
                                      "<stamp> unknown command \"xyzzy\" for \"quorvane-cli\"\n");
    EXPECT_EQ(none.exit_code, 1);

    auto topic = run_cli({"help", "foo"});
    EXPECT_EQ(topic.err.substr(0, topic.err.find('\n')), "Unknown help topic [`foo`]");
    EXPECT_EQ(topic.exit_code, 0);
}

TEST(Root, OptionErrorsPrintTheCommandUsageAndTheFatalLine) {
    RecordingServer srv;
    auto r = run_cli({"version", "-l", "x", "-m", srv.url()});
    EXPECT_EQ(r.out, "");
    std::string err = withoutStamp(r.err);
    EXPECT_EQ(err.substr(0, err.find('\n')),
              "Error: invalid argument \"x\" for \"-l, --limit\" flag: not a non-negative integer");
    EXPECT_NE(err.find("\nUsage:\n  quorvane-cli version [flags]\n"), std::string::npos);
    EXPECT_NE(
        err.find("-u, --users-prefix string    Quorvane users service prefix\n\n<stamp> invalid argument"),
        std::string::npos);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(srv.requests().empty());

    auto unknown = run_cli({"version", "--bogus"});
    EXPECT_EQ(unknown.err.substr(0, unknown.err.find('\n')), "Error: unknown flag: --bogus");
    EXPECT_EQ(unknown.exit_code, 1);
}

TEST(Root, HelpOptionSendsNothing) {
    RecordingServer srv;
    auto r = run_cli({"version", "-m", srv.url(), "-h"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "Quorvane services version: get version of Quorvane Things Service");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(srv.requests().empty());
}

TEST(Version, PrintsTheVersionAsAJSONString) {
    RecordingServer srv;
    srv.on("GET", "/version", json_reply(200, R"({"service":"things","version":"0.14.0"})"));
    // Options before and after the group, extra arguments ignored.
    auto r = run_cli({"-m", srv.url(), "version", "a", "b"});
    EXPECT_EQ(r.out, "\n\"0.14.0\"\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    auto req = srv.only_request();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/version");
    EXPECT_FALSE(req.header("Authorization"));
    EXPECT_FALSE(req.header("Content-Type"));

    auto tty = run_cli({"version", "-m", srv.url()}, {.pty = true});
    EXPECT_EQ(tty.out, "\n\x1b[32;1m\"0.14.0\"\x1b[0m\n\n");
}

TEST(Version, Failures) {
    struct Case {
        const char* name;
        Reply reply;
        std::string out;
        int exit_code;
    } cases[] = {
        {"not found", {.status = 404}, "\nfailed to fetch version : 404 Not Found\n\n", 1},
        {"no version member", json_reply(200, R"({"other":1})"), "\n\"\"\n\n", 0},
        {"not JSON", json_reply(200, "<html>"), "\njson: invalid character '<' at line 1, column 1\n\n", 1},
    };
    for (const auto& c : cases) {
        RecordingServer srv;
        srv.on("GET", "/version", c.reply);
        auto r = run_cli({"version", "-m", srv.url()});
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    }
}

TEST(Version, NothingListening) {
    std::string url = "http://127.0.0.1:" + std::to_string(unused_port());
    auto r = run_cli({"version", "-m", url});
    std::string want = "\nGET " + url + "/version: Failed to connect";
    EXPECT_EQ(r.out.substr(0, want.size()), want);
    EXPECT_EQ(r.exit_code, 1);
}

TEST(Version, SelfSignedCertificateNeedsInsecure) {
    RecordingServer srv({.tls = true});
    srv.on("GET", "/version", json_reply(200, R"({"version":"1"})"));
    auto strict = run_cli({"version", "-m", srv.url()});
    EXPECT_NE(strict.out.find("certificate"), std::string::npos) << strict.out;
    EXPECT_EQ(strict.exit_code, 1);
    auto insecure = run_cli({"version", "-i", "-m", srv.url()});
    EXPECT_EQ(insecure.out, "\n\"1\"\n\n");
    EXPECT_EQ(insecure.exit_code, 0);
}

} // namespace
} // namespace qv::test
