// The bootstrap commands against a recording server on a free port: in process, with the client's
// bootstrap address set to the server; a case that reads standard input runs the built binary, with
// the address in QUORVANE_BOOTSTRAP_URL.
#include "pkg/json/json.h"
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

using test::RecordingServer;
using test::Reply;
using test::run_app;
using test::run_cli;

// The one request a row expects. All the fields are compared, so a GET or DELETE row states its
// empty body too.
struct Sent {
    std::string method;
    std::string target;
    std::optional<std::string> auth;
    std::string body;
};

// The rows fill this in by position, so the order of the members is part of the table. A new
// member belongs at the end, with a default, or the existing rows would shift or need changing.
struct Case {
    const char* name;
    std::vector<std::string> args; // after "bootstrap"
    Reply reply;
    std::string out;
    int exit_code;
    std::optional<Sent> sent; // nullopt: nothing may be sent
    std::string stdin_text = "";
    std::string err = ""; // standard error: a hint, when the failure has one
};

// Found by GoogleTest through the namespace of Case. It makes a failure show the row's name and
// not its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Asks the parser itself for the message about "{oops", the same text the rows pass as a document,
// so the expected output follows the parser's wording. The hints in those rows spell out the
// position and would still need changing by hand.
std::string notJSONError() {
    auto v = json::parse("{oops");
    return v ? "" : v.error().text();
}

// A stored configuration with empty fields, as the service may return it.
constexpr const char* kStored =
    R"({"thing_id":"","channels":[],"external_id":"E","external_key":"K",)"
    R"("quorvane_id":"Q","quorvane_channels":[{"id":"c1","name":"","metadata":{"n":7}}],)"
    R"("quorvane_key":"qk","name":"","content":"","state":0,"other":true})";
// What is left of kStored when printed. Empty strings, the empty list and the zero state are left
// out, as is the key "other", and this goes for the channel's empty name as well. The metadata is
// kept, and the keys come out in alphabetical order.
constexpr const char* kStoredPrinted = "\n{\n"
                                       "  \"external_id\": \"E\",\n"
                                       "  \"external_key\": \"K\",\n"
                                       "  \"quorvane_channels\": [\n"
                                       "    {\n"
                                       "      \"id\": \"c1\",\n"
                                       "      \"metadata\": {\n"
                                       "        \"n\": 7\n"
                                       "      }\n"
                                       "    }\n"
                                       "  ],\n"
                                       "  \"quorvane_id\": \"Q\",\n"
                                       "  \"quorvane_key\": \"qk\"\n"
                                       "}\n\n";

// Carries a key that the configuration does not have, to show that the document is decoded and
// written again, not passed through: docSent is the same without "unknown".
const std::string doc = R"({"external_id":"E","external_key":"K","quorvane_id":"Q","unknown":1})";
const std::string docSent = R"({"external_id":"E","external_key":"K","quorvane_id":"Q"})";
// The printed id is the last part of Location: /things/configs/Q gives "created: Q".
const Reply created{.status = 201, .headers = {{"Location", "/things/configs/Q"}}};

// Built at startup from doc, docSent and created, so it must stay below them. Success depends on
// the command: add accepts 200 as well as 201, while remove accepts 204 and reports 200 as a
// failure. An update without quorvane_id is still sent, to a path that ends in a slash, and the
// service's 404 is what the user sees. Rows that expect nullopt fail before anything is sent.
const std::vector<Case> kCases = {
    {"add",
     {"add", doc, "tok"},
     created,
     "\ncreated: Q\n\n",
     0,
     Sent{"POST", "/things/configs", "tok", docSent}},
    {"add answered 200",
     {"add", doc, "tok"},
     Reply{.status = 200, .headers = {{"Location", "/things/configs/Q"}}},
     "\ncreated: Q\n\n",
     0,
     Sent{"POST", "/things/configs", "tok", docSent}},
    {"add answered 409",
     {"add", doc, "tok"},
     Reply{.status = 409},
     "\nfailed to create entity : 409 Conflict\n\n",
     1,
     Sent{"POST", "/things/configs", "tok", docSent}},
    {"add of a document that is not JSON",
     {"add", "{oops", "tok"},
     created,
     "\n" + notJSONError() + "\n\n",
     1,
     std::nullopt,
     "",
     "hint: <JSON_config> is not valid JSON (invalid character 'o' at line 1, column 2)"
     "; the arguments are, in order: add <JSON_config> <user_auth_token>\n"},
    {"add of a document of the wrong shape",
     {"add", R"({"state":"on"})", "tok"},
     created,
     "\njson: key \"state\": expected an integer, found a string\n\n",
     1,
     std::nullopt},
    {"add with one argument",
     {"add", doc},
     created,
     "\nusage: add <JSON_config> <user_auth_token>\n\n",
     1,
     std::nullopt},
    {"add with three arguments",
     {"add", doc, "tok", "x"},
     created,
     "\nusage: add <JSON_config> <user_auth_token>\n\n",
     1,
     std::nullopt},

    {"view",
     {"view", "Q", "tok"},
     test::json_reply(200, kStored),
     kStoredPrinted,
     0,
     Sent{"GET", "/things/configs/Q", "tok", ""}},
    {"view of a missing config",
     {"view", "Q", "tok"},
     Reply{.status = 404},
     "\nfailed to fetch entity : 404 Not Found\n\n",
     1,
     Sent{"GET", "/things/configs/Q", "tok", ""}},
    {"view with one argument",
     {"view", "Q"},
     created,
     "\nusage: view <thing_id> <user_auth_token>\n\n",
     1,
     std::nullopt},

    {"update",
     {"update", doc, "tok"},
     Reply{.status = 200},
     "\nok\n\n",
     0,
     Sent{"PUT", "/things/configs/Q", "tok", docSent}},
    {"update without quorvane_id",
     {"update", R"({"thing_id":"t1"})", "tok"},
     Reply{.status = 404},
     "\nfailed to update entity : 404 Not Found\n\n",
     1,
     Sent{"PUT", "/things/configs/", "tok", R"({"thing_id":"t1"})"}},
    {"update of a document that is not JSON",
     {"update", "{oops", "tok"},
     Reply{.status = 200},
     "\n" + notJSONError() + "\n\n",
     1,
     std::nullopt,
     "",
     "hint: <JSON_config> is not valid JSON (invalid character 'o' at line 1, column 2)"
     "; the arguments are, in order: update <JSON_config> <user_auth_token>\n"},
    {"update with no arguments",
     {"update"},
     Reply{.status = 200},
     "\nusage: update <JSON_config> <user_auth_token>\n\n",
     1,
     std::nullopt},

    {"remove",
     {"remove", "Q", "tok"},
     Reply{.status = 204},
     "\nok\n\n",
     0,
     Sent{"DELETE", "/things/configs/Q", "tok", ""}},
    {"remove answered 200",
     {"remove", "Q", "tok"},
     Reply{.status = 200},
     "\nfailed to remove entity : 200 OK\n\n",
     1,
     Sent{"DELETE", "/things/configs/Q", "tok", ""}},
    {"remove with three arguments",
     {"remove", "Q", "tok", "x"},
     Reply{.status = 204},
     "\nusage: remove <thing_id> <user_auth_token>\n\n",
     1,
     std::nullopt},

    {"bootstrap",
     {"bootstrap", "E", "K"},
     test::json_reply(200, kStored),
     kStoredPrinted,
     0,
     Sent{"GET", "/things/bootstrap/E", "K", ""}},
    {"bootstrap refused",
     {"bootstrap", "E", "K"},
     Reply{.status = 403},
     "\nfailed to fetch entity : 403 Forbidden\n\n",
     1,
     Sent{"GET", "/things/bootstrap/E", "K", ""}},
    {"bootstrap with the external key from standard input",
     {"bootstrap", "E", "-"},
     test::json_reply(200, kStored),
     kStoredPrinted,
     0,
     Sent{"GET", "/things/bootstrap/E", "K", ""},
     "K\r\n"},
    {"bootstrap with an empty external key from standard input",
     {"bootstrap", "E", "-"},
     test::json_reply(200, kStored),
     "\nempty external key on standard input\n\n",
     1,
     std::nullopt},
    {"bootstrap with one argument",
     {"bootstrap", "E"},
     Reply{.status = 200},
     "\nusage: bootstrap <external_id> <external_key>\n\n",
     1,
     std::nullopt},
};

// Keeps nothing between rows; the test body makes a new server for each.
class BootstrapCommand : public testing::TestWithParam<Case> {};

// Runs one row, in process or as a process, and checks the output before the request, so a row
// that sends nothing is still checked in full.
TEST_P(BootstrapCommand, SentAndPrinted) {
    const Case& c = GetParam();
    RecordingServer srv;
    srv.otherwise(c.reply);
    std::vector<std::string> args{"bootstrap"};
    // The rows leave out the command group, so the row named bootstrap runs as "bootstrap
    // bootstrap E K".
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Standard input belongs to the process.
    bool readsStdin = std::find(c.args.begin(), c.args.end(), "-") != c.args.end();
    // The two ways of running give different result types, so the process's result is repacked as
    // an AppResult, in a lambda called on the spot, to let both branches of the conditional agree.
    // The address takes a different route as well: a variable for the process, the client's
    // configuration in process.
    auto r = readsStdin ? [&] {
        auto p = run_cli(args, {.env = {{"QUORVANE_BOOTSTRAP_URL", srv.url()}}, .stdin_text = c.stdin_text});
        return test::AppResult{p.out, p.err, p.exit_code};
    }()
                        : run_app(args, test::realSDK([&](sdk::Config& config) { config.BootstrapURL = srv.url(); }));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Returns here because the checks below need a request to look at.
    if (!c.sent) {
        EXPECT_TRUE(srv.requests().empty());
        return;
    }
    auto req = srv.only_request();
    EXPECT_EQ(req.method, c.sent->method);
    EXPECT_EQ(req.target, c.sent->target);
    // For the bootstrap command this header holds the external key, not a user token. In the row
    // that pipes in "K\r\n" it must be K alone, without the line ending.
    EXPECT_EQ(req.header("Authorization"), c.sent->auth);
    // Expected on each request, including GET and DELETE, which have no body.
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, c.sent->body);
}

INSTANTIATE_TEST_SUITE_P(Bootstrap, BootstrapCommand, testing::ValuesIn(kCases), [](const auto& info) {
    // The rows' names hold spaces, which GoogleTest does not allow in a test name, so rowName
    // makes the name from the table.
    return test::rowName(kCases, info.index, [](const Case& c) { return c.name; });
});

// Needs no server, as help sends nothing that the test looks at.
TEST(BootstrapCommands, HelpListsTheCommands) {
    auto r = run_app({"bootstrap", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    // Looks for each line as a part of the output, so the layout around it may change. The
    // argument names must match the usage lines in the table above.
    for (const char* line : {"add <JSON_config> <user_auth_token>", "view <thing_id> <user_auth_token>",
                             "update <JSON_config> <user_auth_token>", "remove <thing_id> <user_auth_token>",
                             "bootstrap <external_id> <external_key>"})
        EXPECT_THAT(r.out, testing::HasSubstr(line));
    auto add = run_app({"bootstrap", "add", "--help"});
    EXPECT_THAT(add.out, testing::HasSubstr(
                             "Adds new Thing Bootstrap Config to the user identified by the provided key"));
}

} // namespace
} // namespace qv::cli
