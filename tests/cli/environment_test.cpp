// The service URLs and the CA store from the environment, end to end: each variable reaches its
// service, -m wins over QUORVANE_URL, help and usage lines stay as they are, and a bad value is one
// error line that names the variable, with nothing sent.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Each variable reaches its service; -m wins over QUORVANE_URL, the other services keep theirs.
// {other} stands for the URL of a fourth service that no variable names.
enum class Service { Base, Reader, Bootstrap, Other };

struct URLRow {
    std::string name;
    std::vector<std::string> args;
    Service service; // the one that gets the request
    std::string target;
};

void PrintTo(const URLRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<URLRow> kURLRows = {
    {"version", {"version"}, Service::Base, "/version"},
    {"things get", {"things", "get", "t1", "T"}, Service::Base, "/things/t1"},
    {"messages send",
     {"messages", "send", "c1.a", "[]", "K", "-a", ""},
     Service::Base,
     "/channels/c1/messages/a"},
    {"messages read", {"messages", "read", "c1.a", "K"}, Service::Reader, "/channels/c1/messages?subtopic=a"},
    {"bootstrap view", {"bootstrap", "view", "Q", "T"}, Service::Bootstrap, "/api/things/configs/Q"},
    {"bootstrap bootstrap",
     {"bootstrap", "bootstrap", "E", "K"},
     Service::Bootstrap,
     "/api/things/bootstrap/E"},
    {"version with -m", {"version", "-m", "{other}"}, Service::Other, "/version"},
    {"messages read with -m",
     {"messages", "read", "c1", "K", "-m", "{other}"},
     Service::Reader,
     "/channels/c1/messages"},
};

class ServiceURL : public testing::TestWithParam<URLRow> {};

TEST_P(ServiceURL, ReachesItsService) {
    const URLRow& c = GetParam();
    RecordingServer base, reader, boot, other;
    base.otherwise(json_reply(200, R"({"version":"9"})"));
    reader.otherwise(json_reply(200, R"({"total":0,"offset":0,"limit":10})"));
    boot.otherwise(json_reply(200, R"({"external_id":"E"})"));
    const Env env{{"QUORVANE_URL", base.url()},
                  {"QUORVANE_READER_URL", reader.url()},
                  {"QUORVANE_BOOTSTRAP_URL", boot.url() + "/api"}};
    std::vector<std::string> args = c.args;
    std::ranges::replace(args, std::string("{other}"), other.url());
    RecordingServer* servers[] = {&base, &reader, &boot, &other};
    RecordingServer& srv = *servers[static_cast<int>(c.service)];
    auto r = run_cli(args, {.env = env});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(srv.only_request().target, c.target) << r.out;
    for (RecordingServer* s : servers)
        if (s != &srv) {
            EXPECT_TRUE(s->requests().empty());
        }
}

INSTANTIATE_TEST_SUITE_P(Environment, ServiceURL, testing::ValuesIn(kURLRows), [](const auto& info) {
    return rowName(kURLRows, info.index, [](const URLRow& r) { return r.name; });
});

// Help and usage lines are the same with the variables set, with bad values, and without them.
struct HelpLineRow {
    std::vector<std::string> args; // names the row
};

void PrintTo(const HelpLineRow& r, std::ostream* os) {
    *os << testing::PrintToString(r.args);
}

const std::vector<HelpLineRow> kHelpLineRows = {
    {{"--help"}},
    {{"things", "get", "--help"}},
    {{"messages", "read", "-h"}},
    {{"help", "bootstrap"}},
    {{"things", "get", "all"}},
    {{"users"}},
};

const Env kSet{{"QUORVANE_URL", "https://platform.example:8443"},
               {"QUORVANE_READER_URL", "https://reader.example"},
               {"QUORVANE_BOOTSTRAP_URL", "https://bootstrap.example"},
               {"SSL_CERT_FILE", "/etc/hostname"},
               {"SSL_CERT_DIR", "/etc"}};

class HelpAndUsage : public testing::TestWithParam<HelpLineRow> {};

TEST_P(HelpAndUsage, DoNotDependOnTheEnvironment) {
    const auto& args = GetParam().args;
    const Env bad{{"QUORVANE_URL", "not a url"}, {"SSL_CERT_FILE", "/nonexistent/ca.pem"}};
    auto plain = run_cli(args);
    auto withSet = run_cli(args, {.env = kSet});
    auto withBad = run_cli(args, {.env = bad});
    EXPECT_EQ(withSet.out, plain.out);
    EXPECT_EQ(withBad.out, plain.out);
    EXPECT_EQ(withSet.exit_code, plain.exit_code);
    EXPECT_EQ(withBad.exit_code, plain.exit_code);
}

INSTANTIATE_TEST_SUITE_P(Environment, HelpAndUsage, testing::ValuesIn(kHelpLineRows), [](const auto& info) {
    return rowName(kHelpLineRows, info.index, [](const HelpLineRow& r) {
        std::string s;
        for (const auto& a : r.args)
            s += a + " ";
        return s;
    });
});

TEST(Environment, HelpShowsTheBuiltInDefaultsWithTheVariablesSet) {
    EXPECT_NE(run_cli({"--help"}, {.env = kSet}).out.find("Quorvane host URL (default \"http://localhost\")"),
              std::string::npos);
}

// A bad value is an error line that names the variable, and nothing is sent. In values and texts,
// {dir} stands for a folder that holds the file {file} and not {missing}.
struct BadValueRow {
    std::string name; // the variable
    std::string value, error;
    std::string shown = ""; // the value as the error line shows it, when not as it is
};

void PrintTo(const BadValueRow& r, std::ostream* os) {
    *os << r.name << "=" << r.value;
}

const std::vector<BadValueRow> kBadValueRows = {
    {"QUORVANE_URL", "localhost:9000",
     "expected a URL that begins with http:// or https:// and names a host"},
    {"QUORVANE_URL", "ftp://host", "expected a URL that begins with http:// or https:// and names a host"},
    {"QUORVANE_URL", "https://", "expected a URL that begins with http:// or https:// and names a host"},
    {"QUORVANE_READER_URL", "http://host/a b", "a URL holds no blanks or control characters"},
    {"QUORVANE_BOOTSTRAP_URL", "http://host\n", "a URL holds no blanks or control characters",
     "http://host\\x0a"},
    // Credentials in a URL are not shown, also without a scheme.
    {"QUORVANE_URL", "admin:SECRET@host",
     "expected a URL that begins with http:// or https:// and names a host", "[redacted]@host"},
    {"SSL_CERT_FILE", "{missing}", "No such file or directory"},
    {"SSL_CERT_FILE", "{dir}", "is a directory, not a file"},
    {"SSL_CERT_DIR", "{missing}", "No such file or directory"},
    {"SSL_CERT_DIR", "{file}", "not a directory"},
    {"SSL_CERT_DIR", "{dir}:{missing}", "{missing}: No such file or directory"},
};

class BadValue : public testing::TestWithParam<BadValueRow> {};

TEST_P(BadValue, IsAnErrorLineAndNothingIsSent) {
    const BadValueRow& c = GetParam();
    TempDir dir;
    const std::string missing = (dir.path() / "missing").string();
    const std::string file = dir.write("ca.pem", "not checked here").string();
    auto in_dir = [&](std::string s) {
        for (auto [mark, path] : {std::pair<std::string_view, std::string>{"{dir}", dir.path().string()},
                                  {"{file}", file},
                                  {"{missing}", missing}})
            for (std::size_t at; (at = s.find(mark)) != std::string::npos;)
                s.replace(at, mark.size(), path);
        return s;
    };
    const std::string value = in_dir(c.value);
    RecordingServer srv;
    // Also with -m, and with -i: a bad value is never ignored.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"version", "-m", srv.url()},
                                                 {"users", "get", "T", "-m", srv.url(), "-i"}}) {
        auto r = run_cli(args, {.env = {{c.name, value}}});
        EXPECT_EQ(r.out, "\ninvalid value \"" + (c.shown.empty() ? value : c.shown) + "\" for " + c.name +
                             ": " + in_dir(c.error) + "\n\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 1);
    }
    EXPECT_TRUE(srv.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Environment, BadValue, testing::ValuesIn(kBadValueRows), [](const auto& info) {
    return rowName(kBadValueRows, info.index, [](const BadValueRow& r) { return r.name + " " + r.value; });
});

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
