// The users commands, in process; reading the document from standard input takes a process.
#include "tests/cli/command_cases.h"
#include "tests/support/run.h"
#include "tests/support/tempdir.h"

namespace qv::test {
namespace {

const char* kCreds = R"({"email":"a@b.c","password":"pw"})";

// A wrong number of positional arguments ends with the subcommand's usage on standard output and
// exit code 1. The first row spells the text out, with its leading newline and the empty line at
// the end, and the others build it with usage(). For create both sides of the right count are
// tried, one argument and three.
const std::vector<CommandCase> kArgumentCounts = {
    {.args = {"users", "create", "x"}, .out = "\nusage: create <username> <password>\n\n", .exit = 1},
    {.args = {"users", "create", "x", "y", "z"}, .out = usage("create <username> <password>"), .exit = 1},
    {.args = {"users", "get"}, .out = usage("get <user_auth_token>"), .exit = 1},
    {.args = {"users", "token", "x"}, .out = usage("token <username> <password>"), .exit = 1},
    {.args = {"users", "update", "{}"}, .out = usage("update <JSON_string> <user_auth_token>"), .exit = 1},
    {.args = {"users", "password", "a", "b"},
     .out = usage("password <old_password> <password> <user_auth_token>"),
     .exit = 1},
};
QV_COMMAND_CASES(UsersArgumentCounts, kArgumentCounts);

// The get row pins two things about printing. Keys come out sorted whatever their order in the
// reply, at both levels, and 12345678901234567890 keeps its digits: it is above the largest signed
// 64-bit value, and a pass through a double would round it. In the token row, -u api puts the
// prefix before the path, so the request goes to /api/tokens.
const std::vector<CommandCase> kRequests = {
    {.args = {"users", "create", "a@b.c", "pw"},
     .reply = {.status = 201},
     .sent = Sent{"POST", "/users", kCreds, std::nullopt},
     .out = kOK},
    {.args = {"users", "create", "a@b.c", "pw"},
     .reply = {.status = 409},
     .sent = Sent{"POST", "/users", kCreds, std::nullopt},
     .out = error("failed to create entity : 409 Conflict"),
     .exit = 1},
    {.args = {"users", "token", "a@b.c", "pw", "-u", "api"},
     .reply = json_reply(201, R"({"token":"tok.en"})"),
     .sent = Sent{"POST", "/api/tokens", kCreds, std::nullopt},
     .out = "\ncreated: tok.en\n\n"},
    {.args = {"users", "get", "T"},
     .reply = json_reply(200, R"({"password":"p","metadata":{"n":12345678901234567890,"a":[]},"id":"u1",)"
                              R"("email":"a@b.c"})"),
     .sent = Sent{"GET", "/users"},
     .out = R"(
{
  "email": "a@b.c",
  "id": "u1",
  "metadata": {
    "a": [],
    "n": 12345678901234567890
  },
  "password": "p"
}

)"},
    {.args = {"users", "get", "T"},
     .reply = {.status = 401},
     .sent = Sent{"GET", "/users"},
     .out = error("failed to fetch entity : 401 Unauthorized"),
     .exit = 1,
     .err = hintLine("the service did not accept the user token, which may have expired; get a new one with "
                     "quorvane-cli users token <username> <password>")},
    {.args = {"users", "password", "old", "new", "T"},
     .reply = {.status = 201},
     .sent = Sent{"PATCH", "/password", R"({"old_password":"old","password":"new"})"},
     .out = kOK},
    {.args = {"users", "password", "old", "new", "T"},
     .reply = {.status = 200},
     .sent = Sent{"PATCH", "/password", R"({"old_password":"old","password":"new"})"},
     .out = error("failed to update entity : 200 OK"),
     .exit = 1},
};
// The two password rows send the same request and differ in the reply alone: 201 is success, while
// 200 is reported as a failure although it is a 2xx status.
QV_COMMAND_CASES(UsersRequests, kRequests);

// The argument of update is the metadata object itself.
const std::vector<CommandCase> kUpdateTakesTheMetadataObject = {
    {.args = {"users", "update", R"({"a":1})", "T"},
     .sent = Sent{"PUT", "/users", R"({"metadata":{"a":1}})"},
     .out = kOK},
    {.args = {"users", "update", R"({"n":12345678901234567890,"o":{"x":null},"f":1.5})", "T"},
     .sent = Sent{"PUT", "/users", R"({"metadata":{"n":12345678901234567890,"o":{"x":null},"f":1.5}})"},
     .out = kOK},
    {.args = {"users", "update", "null", "T"}, .sent = Sent{"PUT", "/users", "{}"}, .out = kOK},
    {.args = {"users", "update", "{}", "T"},
     .reply = {.status = 404},
     .sent = Sent{"PUT", "/users", "{}"},
     .out = error("failed to update entity : 404 Not Found"),
     .exit = 1},
    {.args = {"users", "update", "[1]", "T"},
     .out = error("json: cannot decode user metadata: expected an object, found an array"),
     .exit = 1},
    {.args = {"users", "update", R"("s")", "T"},
     .out = error("json: cannot decode user metadata: expected an object, found a string"),
     .exit = 1},
    {.args = {"users", "update", "3", "T"},
     .out = error("json: cannot decode user metadata: expected an object, found a number"),
     .exit = 1},
    {.args = {"users", "update", R"({"a":)", "T"},
     .out = error("json: unexpected end of input at line 1, column 6"),
     .exit = 1,
     .err = hintLine("<JSON_string> is not valid JSON (unexpected end of input at line 1, column 6)"
                     "; the arguments are, in order: update <JSON_string> <user_auth_token>")},
};
// In the rows above, null and {} both send an empty body object, without a metadata key. Valid
// JSON of another kind is refused with the kind that was found, and broken JSON also gets a hint
// on the error output. The column there is one past the text: {"a": has five characters, so the
// end is at column 6.
QV_COMMAND_CASES(UsersUpdateTakesTheMetadataObject, kUpdateTakesTheMetadataObject);

// A leading @ takes the document from the named file and a lone - from standard input; either way
// it is wrapped under metadata like a literal argument.
TEST(UsersCmd, UpdateReadsTheDocumentFromAFileOrStandardInput) {
    RecordingServer srv;
    srv.on("PUT", "/users", Reply{.status = 200});
    TempDir dir;
    auto file = dir.write("meta.json", R"({"from":"file"})");
    auto fromFile = run_app({"users", "update", "@" + file.string(), "T", "-m", srv.url()});
    EXPECT_EQ(fromFile.out, kOK);
    // The child process reaches the same server through its URL, so its request is recorded after
    // the one from the file.
    auto fromStdin =
        run_cli({"users", "update", "-", "T", "-m", srv.url()}, {.stdin_text = R"({"from":"stdin"})"});
    EXPECT_EQ(fromStdin.out, kOK);
    auto reqs = srv.requests();
    // This must stop the test on failure, because the next lines index both requests.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, R"({"metadata":{"from":"file"}})");
    EXPECT_EQ(reqs[1].body, R"({"metadata":{"from":"stdin"}})");

    // The path lies in the test's own folder, where no.json was never written, so the read is
    // bound to fail.
    auto missing =
        run_app({"users", "update", "@" + (dir.path() / "no.json").string(), "T", "-m", srv.url()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.out.find("no.json"), std::string::npos) << missing.out;
    // The count is still 2, which shows that the unreadable file ended the command before a
    // request went out.
    EXPECT_EQ(srv.requests().size(), 2u);
}

} // namespace
} // namespace qv::test
