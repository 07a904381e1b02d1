// The development platform's command line: the options and their checks, --help and --version, and
// the lines it prints once it listens.
#include "devserver/options.h"
#include "qv/version.h"
#include "tests/support/app.h"
#include "tests/support/devserver.h"
#include "tests/support/run.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>

namespace qv::devserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the command line at three levels: the parser called in-process on argument lists, the
// built programs run as child processes, and a running server whose addresses are handed to the
// real client. Parser tests go through parse, whose vector parameter lets a call pass a braced
// list; its Result holds either settings and text to print, or an error whose text is matched.
// Refusals are rows of kBadValues that share one parameterised body. The process tests find the
// two binaries through the macros QV_DEVSERVER_PATH and QV_CLI_PATH.
Result<CommandLine> parse(std::vector<std::string> args) {
    return parse_command_line(args);
}

TEST(Options, DefaultsAreTheClientsBuiltInAddresses) {
    auto d = parse({});
    ASSERT_TRUE(d) << d.error().text();
    // out holds text to print in place of serving, as --help shows below, so an ordinary command
    // line leaves it empty.
    EXPECT_EQ(d->out, "");
    const ServerOptions& o = d->options;
    EXPECT_EQ(o.base.port, 9000);
    EXPECT_EQ(o.reader.port, 8904);
    EXPECT_EQ(o.bootstrap.port, 8202);
    // certs can be empty, which is how --certs-listen off is stored, so it has to be checked
    // before it is dereferenced.
    ASSERT_TRUE(o.certs);
    EXPECT_EQ(o.certs->port, 8203);
    // 64 << 20 is 64 * 1,048,576 = 67,108,864 bytes.
    EXPECT_EQ(o.max_body, 64u << 20);
    EXPECT_EQ(o.platform.token_lifetime, std::chrono::hours(24));
    // Pins a floor, not the exact default, which may be larger.
    EXPECT_GE(o.workers, 64u);
    EXPECT_TRUE(o.access_log);
    EXPECT_EQ(o.platform.prefixes.http, "http");
    EXPECT_EQ(o.platform.prefixes.bootstrap, "things");
}

// The lifetime reads the durations every option of both programs reads, in whole seconds.
TEST(Options, TokenLifetimeIsADuration) {
    // A bare number counts seconds and units can be combined: 1h30m is 3600 + 1800 = 5400, and 7d
    // is 7 * 86400 = 604800. A fraction still ends on a whole second: 1.5s gives 2, so cutting it
    // off to 1 would fail. The first element spells out std::pair so that the type of the whole
    // list can be deduced.
    for (auto [text, seconds] :
         {std::pair{"3600", 3600}, {"90s", 90}, {"1h30m", 5400}, {"7d", 604800}, {"1.5s", 2}}) {
        auto p = parse({"--token-lifetime", text});
        ASSERT_TRUE(p) << text << ": " << p.error().text();
        EXPECT_EQ(p->options.platform.token_lifetime, std::chrono::seconds(seconds)) << text;
    }
}

TEST(Options, EachOptionReachesItsSetting) {
    // Both spellings occur, --name=value and --name followed by the value. An empty string in the
    // second form counts as a value, not as a missing one: it replaces the default http prefix.
    auto p = parse({"--listen=0.0.0.0:1",
                    "--reader-listen",
                    "127.0.0.1:2",
                    "--bootstrap-listen",
                    ":0",
                    "--certs-listen",
                    "off",
                    "--data",
                    "f.db",
                    "--max-body",
                    "10",
                    "--users-prefix",
                    "u",
                    "--things-prefix=t",
                    "--http-prefix",
                    "",
                    "--bootstrap-prefix",
                    "b",
                    "--quiet",
                    "--workers=200",
                    "--tls-cert",
                    "c.pem",
                    "--tls-key",
                    "k.pem",
                    "--body-min-rate=0",
                    "--body-window=3",
                    "--body-memory=1000",
                    "--client-connections=7"});
    ASSERT_TRUE(p) << p.error().text();
    const ServerOptions& o = p->options;
    EXPECT_EQ(o.base.host, "0.0.0.0");
    EXPECT_EQ(o.base.port, 1);
    EXPECT_EQ(o.reader.port, 2);
    // The argument :0 leaves out the host, which then is the loopback address. Port 0 passes the
    // range check; a socket bound to it gets a free port from the system.
    EXPECT_EQ(o.bootstrap.host, "127.0.0.1");
    EXPECT_EQ(o.bootstrap.port, 0);
    EXPECT_FALSE(o.certs);
    EXPECT_EQ(o.platform.data_file, "f.db");
    EXPECT_EQ(o.max_body, 10u);
    EXPECT_EQ(o.platform.prefixes.users, "u");
    EXPECT_EQ(o.platform.prefixes.things, "t");
    EXPECT_EQ(o.platform.prefixes.http, "");
    EXPECT_EQ(o.platform.prefixes.bootstrap, "b");
    EXPECT_FALSE(o.access_log);
    EXPECT_EQ(o.workers, 200u);
    EXPECT_EQ(o.tls_cert, "c.pem");
    EXPECT_EQ(o.tls_key, "k.pem");
    // Zero is a valid minimum rate, whereas zero for the window, the memory or the connections is
    // refused in kBadValues.
    EXPECT_EQ(o.body_min_rate, 0u);
    EXPECT_EQ(o.body_window, std::chrono::seconds(3));
    EXPECT_EQ(o.body_memory, 1000u);
    EXPECT_EQ(o.client_connections, 7u);
}

// A command line the parser refuses, and the first line of its error.
struct BadValue {
    // Shown by PrintTo and used for the test's name. gtest wants the names within a suite to be
    // unique, so each row needs its own.
    const char* name;
    std::vector<std::string> args;
    // Matched as a prefix, since a usage text or a hint follows it.
    std::string error;
};

// gtest finds this overload by argument-dependent lookup. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const BadValue& c, std::ostream* os) {
    *os << c.name;
}

// Several rows sit just outside a limit: 3651d is one day more than ten years of 365 days, and 0
// and 5000 workers lie on either side of 1 to 4096. A lifetime that is well formed but out of
// range gets the same message as one in an unknown unit, so the text alone does not tell them
// apart.
const std::vector<BadValue> kBadValues = {
    {"address without port", {"--listen", "nohost"}, "Error: --listen: address nohost is not HOST:PORT"},
    {"port out of range",
     {"--certs-listen", "h:99999"},
     "Error: --certs-listen: address h:99999 has no valid port"},
    {"option without its value", {"--listen"}, "Error: flag needs an argument: --listen"},
    {"body cap not a number", {"--max-body", "x"}, "Error: invalid argument \"x\" for \"--max-body\" flag"},
    {"body cap zero", {"--max-body", "0"}, "Error: --max-body needs a positive number of bytes"},
    {"no workers", {"--workers", "0"}, "Error: --workers needs a number from 1 to 4096"},
    {"lifetime zero",
     {"--token-lifetime", "0"},
     "Error: --token-lifetime: 0 is not a duration such as 3600, 90s, 30m, 24h or 7d"},
    {"lifetime under a second",
     {"--token-lifetime", "500ms"},
     "Error: --token-lifetime: 500ms is not a duration such as 3600, 90s, 30m, 24h or 7d"},
    {"lifetime over ten years",
     {"--token-lifetime", "3651d"},
     "Error: --token-lifetime: 3651d is not a duration such as 3600, 90s, 30m, 24h or 7d"},
    {"lifetime in an unknown unit",
     {"--token-lifetime", "1w"},
     "Error: --token-lifetime: 1w is not a duration such as 3600, 90s, 30m, 24h or 7d"},
    {"too many workers", {"--workers", "5000"}, "Error: --workers needs a number from 1 to 4096"},
    {"unknown option", {"--bogus"}, "Error: unknown flag: --bogus"},
    {"body window zero",
     {"--body-window", "0"},
     "Error: --body-window needs a number of seconds from 1 to 3600"},
    {"body memory zero", {"--body-memory", "0"}, "Error: --body-memory needs a positive number of bytes"},
    {"no connections per client",
     {"--client-connections", "0"},
     "Error: --client-connections needs a positive number"},
    {"certificate without key", {"--tls-cert", "c.pem"}, "Error: --tls-cert and --tls-key go together"},
    {"a word that is no option",
     {"serve"},
     "Error: unexpected argument \"serve\" (every option starts with --)"},
};

// Adds no state, as the parser needs no fixture; it gives the table a suite of its own.
class BadValues : public testing::TestWithParam<BadValue> {};

TEST_P(BadValues, AreErrorsThatSayWhereToLook) {
    auto p = parse(GetParam().args);
    // Fatal, because error() is read next and has a meaning only after a failed parse.
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().text(), StartsWith(GetParam().error));
    // An error ends either with the full usage text or with the hint to run --help. The rows do
    // not record which, so both are accepted.
    EXPECT_THAT(p.error().text(), testing::AnyOf(HasSubstr("Usage:\n  quorvane-devserver [flags]"),
                                                 HasSubstr("Run 'quorvane-devserver --help' for usage.")));
}

// The tests are called Options/BadValues.AreErrorsThatSayWhereToLook/ plus the row's name, so a
// gtest filter can pick a single row.
INSTANTIATE_TEST_SUITE_P(Options, BadValues, testing::ValuesIn(kBadValues), [](const auto& info) {
    return test::rowName(kBadValues, info.index, [](const BadValue& c) { return c.name; });
});

TEST(Options, HelpDescribesEveryOptionAndHowToPointTheClient) {
    auto p = parse({"--help"});
    ASSERT_TRUE(p) << p.error().text();
    // Help is a successful parse with text in out. Equality with usage() ties the two together;
    // the substrings below then check what that text contains.
    EXPECT_EQ(p->out, usage());
    for (const char* option :
         {"--listen string", "--reader-listen string", "--bootstrap-listen string", "--certs-listen string",
          "--tls-cert string", "--tls-key string", "--data string", "--max-body uint", "--workers uint",
          "--token-lifetime string", "--users-prefix string", "--things-prefix string",
          "--http-prefix string", "--bootstrap-prefix string", "--quiet", "--version", "-h, --help"})
        EXPECT_THAT(p->out, HasSubstr(option));
    EXPECT_THAT(p->out, HasSubstr("(default \"127.0.0.1:9000\")"));
    EXPECT_THAT(p->out, HasSubstr("quorvane-cli -m http://127.0.0.1:9000 version"));
    EXPECT_THAT(p->out, HasSubstr("export QUORVANE_READER_URL="));
    EXPECT_THAT(p->out, HasSubstr("Usage:\n  quorvane-devserver [flags]\n"));
}

TEST(Options, TheProgramAnswersHelpAndVersionWithoutServing) {
    // Running the program covers what main does with the parse result: which stream the text goes
    // to and which exit code follows. A call of parse reaches neither.
    auto help = test::run_process(QV_DEVSERVER_PATH, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, usage());
    EXPECT_EQ(help.err, "");
    auto version = test::run_process(QV_DEVSERVER_PATH, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // Just the start of the second line is compared, so another SQLite release does not break the
    // test.
    EXPECT_THAT(version.out, StartsWith("quorvane-devserver " + std::string(qv::kVersion) + "\nSQLite "));
    EXPECT_EQ(version.err, "");
    // A usage error exits with 2 and leaves standard output empty, so a script that captures the
    // output gets no error text mixed into it.
    auto bad = test::run_process(QV_DEVSERVER_PATH, {"--bogus"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_THAT(bad.err, StartsWith("Error: unknown flag: --bogus\n"));
    EXPECT_EQ(bad.out, "");
}

// The manual page the build generated is the one made from the option table; it formats without
// warnings and names every option, its default and an example of pointing the client at it.
TEST(Options, ManualPage) {
    // The page is looked for in docs next to the client binary, so the test depends on that layout
    // of the build tree.
    const std::filesystem::path page =
        std::filesystem::path(QV_CLI_PATH).parent_path() / "docs/quorvane-devserver.1";
    std::ifstream in(page, std::ios::binary);
    std::stringstream built;
    // If the page cannot be opened, nothing is copied and built stays empty, so a missing page
    // shows up as a mismatch below.
    built << in.rdbuf();
    EXPECT_EQ(built.str(), manual_page());
    // groff runs first with all warnings on (-ww) and its output suppressed (-z), and man follows
    // only if it succeeds. The path is passed as $1, after sh as $0, so blanks in it need no
    // escaping. MANWIDTH fixes the line width, which keeps the searched phrases from depending on
    // the terminal.
    auto r = test::run_process(
        "/bin/sh",
        {"-c", "groff -man -Tutf8 -ww -z \"$1\" && MANWIDTH=100 man -l \"$1\"", "sh", page.string()},
        {.term = std::nullopt});
    EXPECT_EQ(r.exit_code, 0);
    // groff can warn and still exit with 0, so the empty error stream is what shows that no
    // warning was given.
    EXPECT_EQ(r.err, "");
    // Each text has to stand on one line of the formatted page, as a phrase broken by a line wrap
    // would not be found.
    for (const char* text : {"QUORVANE-DEVSERVER(1)",
                             "--listen string",
                             "--reader-listen string",
                             "--bootstrap-listen string",
                             "--certs-listen string",
                             "--tls-cert string",
                             "--tls-key string",
                             "--data string",
                             "--max-body uint",
                             "--workers uint",
                             "--users-prefix string",
                             "--things-prefix string",
                             "--http-prefix string",
                             "--bootstrap-prefix string",
                             "--quiet",
                             "--version",
                             "-h, --help",
                             "(default \"127.0.0.1:8904\")",
                             "export QUORVANE_BOOTSTRAP_URL=",
                             "quorvane-cli -m http://127.0.0.1:9000 version",
                             "EXIT STATUS",
                             "quorvane-cli(1)"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST(Options, ServiceURLs) {
    EXPECT_EQ(service_url("http", "127.0.0.1", 9000), "http://127.0.0.1:9000");
    EXPECT_EQ(service_url("https", "0.0.0.0", 1), "https://127.0.0.1:1");
    EXPECT_EQ(service_url("http", "", 2), "http://127.0.0.1:2");
    EXPECT_EQ(service_url("http", "::", 3), "http://[::1]:3");
    EXPECT_EQ(service_url("http", "::1", 4), "http://[::1]:4");
    EXPECT_EQ(service_url("http", "localhost", 5), "http://localhost:5");
}

// Once it listens, the server prints the shell lines that point the client at its addresses, and a
// client with those variables (and no -m) reaches every service.
TEST(StartLines, ExportTheThreeURLs) {
    test::DevServer dev;
    ASSERT_TRUE(dev.running());
    // Compares the whole output, so the order of the lines counts and any extra line fails.
    EXPECT_EQ(dev.out(), "export QUORVANE_URL=" + dev.url() +
                             "\nexport QUORVANE_READER_URL=" + dev.reader_url() +
                             "\nexport QUORVANE_BOOTSTRAP_URL=" + dev.bootstrap_url() + "\n");
    const test::RunOptions env{.env = {{"QUORVANE_URL", dev.url()},
                                       {"QUORVANE_READER_URL", dev.reader_url()},
                                       {"QUORVANE_BOOTSTRAP_URL", dev.bootstrap_url()}}};
    EXPECT_EQ(test::run_cli({"version"}, env).exit_code, 0);
    // A refusal proves the address as well as a success would and needs no records: the 401 has to
    // come from a service that answered.
    EXPECT_THAT(test::run_cli({"messages", "read", "c", "wrong-key"}, env).out, HasSubstr("401"));
    // The text 40 fits both a 401 and a 404, so the test does not depend on how an unknown device
    // with a wrong key is refused.
    EXPECT_THAT(test::run_cli({"bootstrap", "bootstrap", "E", "wrong-key"}, env).out, HasSubstr("40"));
}

} // namespace
} // namespace qv::devserver
