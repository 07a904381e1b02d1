// Tokens and keys from a file ("@PATH") or standard input ("-") end to end: the Authorization header
// carries the value without its trailing line break, and every refusal sends nothing. The size cap
// comes from the environment: those cases run the built program.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>

namespace qv::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// One command line with its secret and what must come of it. `auth` decides the kind of row: with
// a value the run must succeed and send that header, without one it must fail before any request.
struct Case {
    const char* name;
    std::vector<std::string> args; // "@F" stands for the file holding `file`; "-m URL" is appended
    // The file is written in every row, even when `file` is empty, which is how the "empty file"
    // row gets its file.
    std::string file, stdin_text;
    std::optional<std::string> auth; // nullopt: nothing may be sent
    std::string out;
    // The default fits the rows whose request has no body.
    std::string body = "";
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// What the reply set for GET /things prints as. That reply has no "things" member, so null appears
// for it here.
const std::string page = "\n{\n  \"limit\": 0,\n  \"offset\": 0,\n  \"things\": null,\n  \"total\": 0\n}\n\n";

const std::vector<Case> kCases = {
    {"token file with LF", {"things", "get", "all", "@F"}, "tok-1\n", "", "tok-1", page},
    {"token file with CRLF", {"things", "get", "all", "@F"}, "tok-1\r\n", "", "tok-1", page},
    {"token file without a line end", {"things", "get", "all", "@F"}, "tok-1", "", "tok-1", page},
    {"token on standard input", {"users", "update", "{}", "-"}, "", "tok-2\n", "tok-2", "\nok\n\n", "{}"},
    {"document and token from a file each",
     {"things", "update", "@F", "-"},
     R"({"id":"t1"})",
     "tok-3\r\n",
     "tok-3",
     "\nok\n\n",
     R"({"id":"t1"})"},
    {"thing key from standard input; the message goes as it is",
     {"messages", "send", "c1", "-", "-"},
     "",
     "key-1\n",
     "key-1",
     "\nok\n\n",
     "-"},
    {"thing key from a file",
     {"messages", "send", "c1", "@m", "@F"},
     "key-2\n",
     "",
     "key-2",
     "\nok\n\n",
     "@m"},
    // Refusals: nothing is sent.
    {"two arguments from standard input",
     {"things", "create", "-", "-"},
     "",
     "{}",
     std::nullopt,
     "\nstandard input can be read for one argument only, but 2 arguments are \"-\"\n\n"},
    {"empty file", {"users", "get", "@F"}, "", "", std::nullopt, "\nempty token in file \"@F\"\n\n"},
    {"only a line end", {"users", "get", "@F"}, "\r\n", "", std::nullopt, "\nempty token in file \"@F\"\n\n"},
    {"empty standard input",
     {"messages", "send", "c1", "m", "-"},
     "",
     "",
     std::nullopt,
     "\nempty thing key on standard input\n\n"},
    {"missing file name",
     {"users", "get", "@"},
     "",
     "",
     std::nullopt,
     "\nmissing file name after \"@\" in token\n\n"},
    // Said of the value as it was read, not of the header it would have gone in.
    {"a second line break stays and is refused",
     {"users", "get", "@F"},
     "tok\n\n",
     "",
     std::nullopt,
     "\nthe token in file \"@F\" holds a line break (one at its end is dropped): it must be one line\n\n"},
    {"a line break inside",
     {"users", "get", "-"},
     "",
     "to\nk\n",
     std::nullopt,
     "\nthe token on standard input holds a line break (one at its end is dropped): it must be one line\n\n"},
    {"a NUL inside",
     {"users", "get", "@F"},
     std::string("to\0k", 4),
     "",
     std::nullopt,
     "\nthe token in file \"@F\" holds a NUL character\n\n"},
};

class SecretArgument : public testing::TestWithParam<Case> {};

// In process; a case that reads standard input runs the built program, which has one.
TEST_P(SecretArgument, ReadFromAFileOrStandardInput) {
    // The row is const and shared, so the arguments and the expected output are copied before the
    // file's real path goes into them.
    const Case& c = GetParam();
    RecordingServer srv;
    // Success replies are set for the refusal rows too: a request that should not be sent would
    // then succeed and be recorded.
    srv.on("GET", "/things", json_reply(200, R"({"total":0,"offset":0,"limit":0})"));
    srv.otherwise(Reply{.status = 200});
    srv.on("POST", "/http/channels/c1/messages", Reply{.status = 202});
    TempDir dir;
    const std::string file = dir.write("secret", c.file).string();
    auto args = c.args;
    // Only the exact word "@F" is replaced; "@m" stays as the message text.
    for (auto& a : args)
        if (a == "@F") a = "@" + file;
    args.insert(args.end(), {"-m", srv.url()});
    std::string out = c.out;
    // Messages name the file without its "@". Starting one past the opening quote, the two
    // characters @F give way to the path and both quotes stay.
    if (auto at = out.find("\"@F\""); at != std::string::npos) out.replace(at + 1, 2, file);
    AppResult r;
    // Looks at the row's own words, where "-" stands alone; an option such as "-m" doesn't match.
    if (std::find(c.args.begin(), c.args.end(), "-") != c.args.end()) {
        auto p = run_cli(args, {.stdin_text = c.stdin_text});
        r = AppResult{p.out, p.err, p.exit_code};
    } else {
        r = run_app(args);
    }
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, c.auth ? 0 : 1);
    if (!c.auth) {
        EXPECT_TRUE(srv.requests().empty());
        return;
    }
    auto req = srv.only_request();
    // Both sides are optional, so a missing header fails the comparison as a wrong one does.
    EXPECT_EQ(req.header("Authorization"), c.auth);
    EXPECT_EQ(req.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(SecretArguments, SecretArgument, testing::ValuesIn(kCases), [](const auto& info) {
    return rowName(kCases, info.index, [](const Case& c) { return c.name; });
});

TEST(SecretArguments, ReadUnderTheSizeCap) {
    TempDir dir;
    // Ten digits and a line feed, 11 bytes in all. The cap of 8 refuses both this file and the 10
    // bytes given on standard input.
    const std::string file = dir.write("token", "0123456789\n").string();
    RecordingServer srv;
    srv.otherwise(json_reply(200, R"({"email":"a@b"})"));
    const Env small{{"QUORVANE_MAX_BODY", "8"}};
    auto fromFile = run_cli({"users", "get", "@" + file, "-m", srv.url()}, {.env = small});
    // The message names the variable that set the cap, so the user learns what to raise.
    EXPECT_EQ(fromFile.out, "\ntoken file \"" + file + "\" is larger than 8 bytes (QUORVANE_MAX_BODY)\n\n");
    auto fromInput =
        run_cli({"users", "get", "-", "-m", srv.url()}, {.env = small, .stdin_text = "0123456789"});
    EXPECT_EQ(fromInput.out, "\ntoken from standard input is larger than 8 bytes (QUORVANE_MAX_BODY)\n\n");
    EXPECT_EQ(fromInput.exit_code, 1);
    // Has to come before the run that succeeds, which does send a request.
    EXPECT_TRUE(srv.requests().empty());
    // The token with its line end fits under a cap of 16 bytes, and so does the response.
    auto fits =
        run_cli({"users", "get", "@" + file, "-m", srv.url()}, {.env = {{"QUORVANE_MAX_BODY", "16"}}});
    // The 11 bytes of the file and the 15 of the response both fit in 16, so one cap covers
    // reading the token as well as the reply.
    EXPECT_EQ(fits.exit_code, 0) << fits.out;
    EXPECT_EQ(srv.only_request().header("Authorization"), "0123456789");
}

// A secret's file that cannot be read is named. {missing} stands for a file that is not there,
// {dir} for a folder.
struct UnreadableRow {
    std::string name;
    std::vector<std::string> args; // the last is the secret's argument
    std::string why;
};

void PrintTo(const UnreadableRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<UnreadableRow> kUnreadable = {
    {"users get, a missing file", {"users", "get", "@{missing}"}, "No such file or directory"},
    {"provision things, a missing file",
     {"provision", "things", "@x.csv", "@{missing}"},
     "No such file or directory"},
    {"things get, a folder", {"things", "get", "@{missing}", "@{dir}"}, "Is a directory"},
};

class UnreadableSecret : public testing::TestWithParam<UnreadableRow> {};

TEST_P(UnreadableSecret, IsNamedAndNothingSent) {
    const UnreadableRow& c = GetParam();
    TempDir dir;
    const std::string missing = (dir.path() / "none").string();
    RecordingServer srv;
    std::vector<std::string> args;
    for (std::string a : c.args) {
        if (auto at = a.find("{missing}"); at != std::string::npos) a.replace(at, 9, missing);
        if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir.path().string());
        args.push_back(a);
    }
    const std::string file = args.back().substr(1);
    args.insert(args.end(), {"-m", srv.url()});
    auto r = run_app(args);
    EXPECT_EQ(r.out, "\ncannot read token file \"" + file + "\": " + c.why + "\n\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(srv.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(SecretArguments, UnreadableSecret, testing::ValuesIn(kUnreadable),
                         [](const auto& info) {
                             return rowName(kUnreadable, info.index,
                                            [](const UnreadableRow& r) { return r.name; });
                         });

} // namespace
} // namespace qv::test
