// The program as a user meets it: help, usage lines, parse errors, exit status and `version`, run in
// process; colour on a terminal takes a process.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>

namespace qv::test {
namespace {

// Compared byte for byte, spacing and final line end included. A new command or option, or a
// longer name that shifts a column, has to be entered here as well.
const char* kRootHelp = R"(Usage:
  quorvane-cli [command]

Available Commands:
  auth        Saved logins and profiles
  bootstrap   Bootstrap management
  channels    Channels management
  completion  Print the shell completion script (bash, zsh or fish)
  help        Help about any command
  messages    Send or read messages
  provision   Provision things and channels from a config file
  simulate    Simulate devices that publish SenML packs
  things      Things management
  users       Users management
  version     Quorvane services version

Flags:
  -c, --content-type string    Quorvane message content type (default "application/senml+json")
      --csv-safe               start csv cells that a spreadsheet would run as a formula with '
      --fields string          members to show, comma-separated, dotted for nested ones (metadata.room)
  -F, --format string          output format: json, ndjson, tsv, csv, table or yaml (default "json")
  -h, --help                   help for quorvane-cli
  -a, --http-prefix string     Quorvane http adapter prefix (default "http")
  -i, --insecure               Do not check for TLS cert
  -l, --limit uint             limit query parameter (default 100)
  -n, --name string            name query parameter
      --no-headers             leave out the header row of tsv, csv and table
  -o, --offset uint            offset query parameter
      --profile string         profile of saved logins to use (see auth login)
  -m, --quorvane-url string    Quorvane host URL (default "http://localhost")
  -t, --things-prefix string   Quorvane things service prefix
  -u, --users-prefix string    Quorvane users service prefix
      --version                version for quorvane-cli

Use "quorvane-cli [command] --help" for more information about a command.
)";

// The fatal log line that ends a parse error: local date and time, then the text.
const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Replaces the one part of the log line that changes from run to run, so the rest can be compared
// as fixed text. The pattern takes in the space after the time, and the replacement puts one back.
std::string withoutStamp(const std::string& err) {
    return std::regex_replace(err, kStamp, "<stamp> ");
}

// What a run prints when it sends nothing. `out` and `err` are whole unless `first_line` is set, in
// which case only their first lines are compared (empty: not compared). The word "URL" stands for
// the address of a server that must hear nothing.
struct Printed {
    // Only name and args matter to every row; exit and first_line keep their defaults of 0 and
    // false unless a row sets them.
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit = 0;
    bool first_line = false;
};

void PrintTo(const Printed& c, std::ostream* os) {
    *os << c.name;
}

// Without a line end, find returns npos and the whole text comes back. A text that starts with a
// line end has an empty first line.
std::string firstLine(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

// Shared by the table and by the colour tests, which expect the same text inside colour codes. It
// must stand above kPrinted, which copies it during initialisation.
const std::string kUsersUsage = "\nusage: Usage: users [create | get | update | token | password]\n\n";

// The fields after the arguments are standard output, standard error, the status and the
// first-line switch. An unknown command shows its text twice on standard error, first after
// "Error:" and again on the stamped line, with the suggestion in both when there is one. An
// unknown help topic still ends with status 0, unlike an unknown command.
const std::vector<Printed> kPrinted = {
    {"no words", {}, kRootHelp, ""},
    {"long help", {"--help"}, kRootHelp, ""},
    {"short help", {"-h"}, kRootHelp, ""},
    {"help command", {"help"}, kRootHelp, ""},
    {"users usage", {"users"}, kUsersUsage, "", 1},
    {"things usage",
     {"things", "foo"},
     "\nusage: things [create | get | update | delete | connect | disconnect | connections]\n\n",
     "",
     1},
    {"channels usage",
     {"channels"},
     "\nusage: channels [create | get | update | delete | connections]\n\n",
     "",
     1},
    {"messages usage", {"messages"}, "\nusage: messages [send | read]\n\n", "", 1},
    {"bootstrap usage",
     {"bootstrap"},
     "\nusage: bootstrap [add | view | update | remove | bootstrap]\n\n",
     "",
     1},
    {"provision help",
     {"provision"},
     "Provision things and channels: use json or csv file to bulk provision things and channels",
     "",
     0,
     true},
    {"unknown command with a suggestion",
     {"thing"},
     "",
     "Error: unknown command \"thing\" for \"quorvane-cli\"\n\n"
     "Did you mean this?\n\tthings\n\n"
     "Run 'quorvane-cli --help' for usage.\n"
     "<stamp> unknown command \"thing\" for \"quorvane-cli\"\n\n"
     "Did you mean this?\n\tthings\n",
     1},
    {"unknown command",
     {"xyzzy"},
     "",
     "Error: unknown command \"xyzzy\" for \"quorvane-cli\"\n"
     "Run 'quorvane-cli --help' for usage.\n"
     "<stamp> unknown command \"xyzzy\" for \"quorvane-cli\"\n",
     1},
    {"unknown help topic", {"help", "foo"}, "", "Unknown help topic [`foo`]", 0, true},
    {"unknown flag", {"version", "--bogus"}, "", "Error: unknown flag: --bogus", 1, true},
    // The completion script of a shell, and the usage line for anything else.
    {"completion of bash",
     {"completion", "bash", "-m", "URL"},
     "# bash completion for quorvane-cli",
     "",
     0,
     true},
    {"completion of zsh", {"completion", "zsh"}, "#compdef quorvane-cli", "", 0, true},
    {"completion of fish", {"completion", "fish"}, "# fish completion for quorvane-cli", "", 0, true},
    {"completion of another shell",
     {"completion", "tcsh"},
     "\nusage: completion [bash | zsh | fish]\n\n",
     "",
     1},
    {"completion without a shell", {"completion"}, "\nusage: completion [bash | zsh | fish]\n\n", "", 1},
    {"help option",
     {"version", "-m", "URL", "-h"},
     "Quorvane services version: get version of Quorvane Things Service",
     "",
     0,
     true},
};

class RootPrints : public testing::TestWithParam<Printed> {};

// Every row runs beside a server, but only rows with the word URL learn its address. For those,
// the empty request list at the end proves that the command stayed off the network.
TEST_P(RootPrints, AndSendsNothing) {
    const Printed& c = GetParam();
    RecordingServer srv;
    // A copy, so that putting in this run's address leaves the shared table alone.
    auto args = c.args;
    for (std::string& word : args)
        if (word == "URL") word = srv.url();
    auto r = run_app(args);
    std::string err = withoutStamp(r.err);
    // In this mode an empty expected standard output is still compared, so the first line must be
    // empty; only an empty expected standard error is skipped.
    if (c.first_line) {
        EXPECT_EQ(firstLine(r.out), c.out);
        if (!c.err.empty()) {
            EXPECT_EQ(firstLine(err), c.err);
        }
    } else {
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_TRUE(srv.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Root, RootPrints, testing::ValuesIn(kPrinted), [](const auto& info) {
    return rowName(kPrinted, info.index, [](const Printed& c) { return c.name; });
});

// A bad option value is reported three times over: the error line first, then the usage of the
// command that was named and not of the root, then the stamped line.
TEST(Root, OptionErrorsPrintTheCommandUsageAndTheFatalLine) {
    RecordingServer srv;
    auto r = run_app({"version", "-l", "x", "-m", srv.url()});
    EXPECT_EQ(r.out, "");
    std::string err = withoutStamp(r.err);
    EXPECT_EQ(firstLine(err),
              "Error: invalid argument \"x\" for \"-l, --limit\" flag: not a non-negative integer");
    EXPECT_NE(err.find("\nUsage:\n  quorvane-cli version [flags]\n"), std::string::npos);
    // This piece spans the last line of the flags, the blank line and the stamp, so it pins their
    // order as well as their text.
    EXPECT_NE(
        err.find("-u, --users-prefix string    Quorvane users service prefix\n\n<stamp> invalid argument"),
        std::string::npos);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(srv.requests().empty());
}

// A failed write to standard output is an error line on standard error and exit status 1; a closed
// pipe is the reader's choice and gets no line.
TEST(Root, AFailedWriteToStandardOutputFailsTheRun) {
    // Bare "users" exits with 1 even when its output succeeds, so this run is mainly about the
    // error line. The --help runs below normally exit with 0, and there the status comes from the
    // failed write alone.
    auto full = run_app({"users"}, realSDK(), {.out_errno = ENOSPC});
    EXPECT_EQ(full.err, "quorvane-cli: cannot write to standard output: No space left on device\n");
    EXPECT_EQ(full.exit_code, 1);
    auto help = run_app({"--help"}, realSDK(), {.out_errno = EIO});
    EXPECT_EQ(help.err, "quorvane-cli: cannot write to standard output: Input/output error\n");
    EXPECT_EQ(help.exit_code, 1);
    // EPIPE differs from the two errors above only in its silence; the status is still 1.
    auto closed = run_app({"--help"}, realSDK(), {.out_errno = EPIPE});
    EXPECT_EQ(closed.err, "");
    EXPECT_EQ(closed.exit_code, 1);
}

// Colour is the streams' setting: each kind of block has its own.
TEST(Root, ColouredOutputWhenTheStreamsAskForIt) {
    // Needed for the version command only; "users" prints its usage without a request.
    RecordingServer srv;
    srv.on("GET", "/version", json_reply(200, R"({"version":"0.14.0"})"));
    // The usage block is coloured as a whole, blank lines included. For a result the codes enclose
    // only the value, and the blank lines around it stay outside.
    EXPECT_EQ(run_app({"users"}, realSDK(), {.colour = true}).out, "\x1b[33m" + kUsersUsage + "\x1b[0m");
    EXPECT_EQ(run_app({"version", "-m", srv.url()}, realSDK(), {.colour = true}).out,
              "\n\x1b[32;1m\"0.14.0\"\x1b[0m\n\n");
}

// Colour is on when standard output is a terminal, unless TERM is "dumb" or NO_COLOR is set.
TEST(Root, ColourFollowsTheTerminalAndTheEnvironment) {
    // The pseudo-terminal makes standard output a terminal for the child. The two runs after it
    // keep the terminal and change one variable each, so a loss of colour can only come from that
    // variable.
    auto r = run_cli({"users"}, {.pty = true});
    EXPECT_EQ(r.out, "\x1b[33m" + kUsersUsage + "\x1b[0m");
    auto dumb = run_cli({"users"}, {.term = "dumb", .pty = true});
    EXPECT_EQ(dumb.out, kUsersUsage);
    auto nocolour = run_cli({"users"}, {.env = {{"NO_COLOR", "1"}}, .pty = true});
    // The plain output was checked against the usage text just above, so comparing the two runs is
    // enough.
    EXPECT_EQ(nocolour.out, dumb.out);
    RecordingServer srv;
    srv.on("GET", "/version", json_reply(200, R"({"version":"0.14.0"})"));
    // The same for a result: these are the bytes the in-process test expects when it asks for
    // colour directly.
    auto tty = run_cli({"version", "-m", srv.url()}, {.pty = true});
    EXPECT_EQ(tty.out, "\n\x1b[32;1m\"0.14.0\"\x1b[0m\n\n");
}

// Only the version member is printed, quotes included, and the other members of the answer are
// passed over. The request is checked too: it carries neither a credential nor a content type.
TEST(Version, PrintsTheVersionAsAJSONString) {
    RecordingServer srv;
    srv.on("GET", "/version", json_reply(200, R"({"service":"things","version":"0.14.0"})"));
    // Options before and after the group, extra arguments ignored.
    auto r = run_app({"-m", srv.url(), "version", "a", "b"});
    EXPECT_EQ(r.out, "\n\"0.14.0\"\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    // A second request would be a fault in itself, so the single one is asked for by name.
    auto req = srv.only_request();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/version");
    EXPECT_FALSE(req.header("Authorization"));
    EXPECT_FALSE(req.header("Content-Type"));
}

// The client's own version and its libraries', one line each; the platform is not asked. {url}
// stands for the URL of a service.
struct VersionSwitchRow {
    std::vector<std::string> args; // names the row
};

void PrintTo(const VersionSwitchRow& r, std::ostream* os) {
    *os << testing::PrintToString(r.args);
}

// The switch alone, after another option, and before one with its value written out. The second
// row also names a server, which must hear nothing.
const std::vector<VersionSwitchRow> kVersionSwitch = {
    {{"--version"}}, {{"-m", "{url}", "--version"}}, {{"--version=true", "-l", "5"}}};

class VersionSwitch : public testing::TestWithParam<VersionSwitchRow> {};

TEST_P(VersionSwitch, PrintsTheClientsVersions) {
    RecordingServer srv;
    std::vector<std::string> args = GetParam().args;
    // Replaces only an argument that equals {url} as a whole; the rows without it pass through
    // unchanged.
    std::ranges::replace(args, std::string("{url}"), srv.url());
    auto r = run_app(args);
    // regex_match must cover the entire output, so exactly three lines are allowed. The numbers
    // are left open, so an update of the client or of a library does not break the test.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("quorvane-cli [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                   "libcurl [0-9][^ \n]*\n"
                                                   "[A-Za-z][^ \n]* [^ \n]+\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(srv.requests().empty());
}

// The rows have no name field, so the words joined with spaces stand in for one. They must differ
// from row to row, because gtest rejects repeated names.
INSTANTIATE_TEST_SUITE_P(Version, VersionSwitch, testing::ValuesIn(kVersionSwitch), [](const auto& info) {
    return rowName(kVersionSwitch, info.index, [](const VersionSwitchRow& r) {
        std::string s;
        for (const auto& a : r.args)
            s += a + " ";
        return s;
    });
});

// The version switch belongs to the root: a group does not take it.
TEST(Version, AGroupDoesNotTakeTheSwitch) {
    // Only the start of standard error is compared; whatever follows the error line is left open.
    auto g = run_app({"things", "--version"});
    EXPECT_TRUE(g.err.starts_with("Error: unknown flag: --version\n")) << g.err;
    EXPECT_EQ(g.exit_code, 1);
}

// One answer of the version service with the output and status it must lead to.
struct VersionCase {
    const char* name;
    Reply reply;
    std::string out;
    int exit_code;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

// An answer without the member still counts as a success and prints an empty string in quotes.
// Text that is no JSON fails although its status was 200, and the message gives the place of the
// first bad character.
const std::vector<VersionCase> kVersionCases = {
    {"not found", {.status = 404}, "\nfailed to fetch version : 404 Not Found\n\n", 1},
    {"no version member", json_reply(200, R"({"other":1})"), "\n\"\"\n\n", 0},
    {"not JSON", json_reply(200, "<html>"), "\njson: invalid character '<' at line 1, column 1\n\n", 1},
};

class VersionReply : public testing::TestWithParam<VersionCase> {};

// Only standard output and the status are compared; these errors appear on standard output like a
// result.
TEST_P(VersionReply, Printed) {
    RecordingServer srv;
    srv.on("GET", "/version", GetParam().reply);
    auto r = run_app({"version", "-m", srv.url()});
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.exit_code, GetParam().exit_code);
}

INSTANTIATE_TEST_SUITE_P(Version, VersionReply, testing::ValuesIn(kVersionCases), [](const auto& info) {
    return rowName(kVersionCases, info.index, [](const VersionCase& c) { return c.name; });
});

// Takes a port that nothing listens on, so the connection itself fails and there is no status to
// report.
TEST(Version, NothingListening) {
    std::string url = "http://127.0.0.1:" + std::to_string(unused_port());
    auto r = run_app({"version", "-m", url});
    std::string want = "\nGET " + url + "/version: Failed to connect";
    // Only the beginning is compared, as the rest of the message is the network library's own
    // wording. substr accepts an output shorter than the expected text and the comparison then
    // fails normally.
    EXPECT_EQ(r.out.substr(0, want.size()), want);
    EXPECT_EQ(r.exit_code, 1);
}

// The same server and the same request twice, with -i as the only difference, so the success of
// the second run is owed to that option.
TEST(Version, SelfSignedCertificateNeedsInsecure) {
    RecordingServer srv({.tls = true});
    srv.on("GET", "/version", json_reply(200, R"({"version":"1"})"));
    auto strict = run_app({"version", "-m", srv.url()});
    // Looks for a single word, because the full text of a certificate error depends on the TLS
    // library in use.
    EXPECT_NE(strict.out.find("certificate"), std::string::npos) << strict.out;
    EXPECT_EQ(strict.exit_code, 1);
    auto insecure = run_app({"version", "-i", "-m", srv.url()});
    EXPECT_EQ(insecure.out, "\n\"1\"\n\n");
    EXPECT_EQ(insecure.exit_code, 0);
}

} // namespace
} // namespace qv::test
