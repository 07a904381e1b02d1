// One table-driven check for commands run in process: each case runs the command tree with the
// real client against a RecordingServer that gives a canned reply, and compares what was sent,
// what was printed and the exit status. A table becomes test cases named after its words:
//
//   const std::vector<CommandCase> kCounts = {{.args = {"users", "get"}, .out = usage("..."), .exit = 1}};
//   QV_COMMAND_CASES(UsersArgumentCounts, kCounts);   // UsersArgumentCounts/CommandCases.Run/users_get
#pragma once

#include "tests/support/app.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// The one request a command is expected to send.
struct Sent {
    std::string method;
    std::string target;
    std::string body = "";
    std::optional<std::string> auth = "T";
};

struct CommandCase {
    std::vector<std::string> args; // "-m <server URL>" is appended
    Reply reply = {.status = 200};
    std::optional<Sent> sent; // nullopt: nothing may be sent
    std::string out;
    int exit = 0;
    std::string err = ""; // standard error: a hint, when the failure has one
};

// The hint line after an error whose cause is known.
inline std::string hintLine(std::string_view text) {
    return "hint: " + std::string(text) + "\n";
}

inline std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// The case's words, and the status of the reply when the case gets one other than 200.
inline std::string commandCaseText(const CommandCase& c) {
    std::string text = joined(c.args);
    if (c.sent && c.reply.status != 200) text += " " + std::to_string(c.reply.status);
    return text;
}

// A case shows as its words in test listings and failures.
inline void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << commandCaseText(c);
}

class CommandCases : public testing::TestWithParam<CommandCase> {};

// Shared by the files that include this header; a file that has no table does not need it.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CommandCases);

TEST_P(CommandCases, Run) {
    const CommandCase& c = GetParam();
    RecordingServer srv;
    srv.otherwise(c.reply);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-m", srv.url()});
    auto r = run_app(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit);
    if (!c.sent) {
        EXPECT_TRUE(srv.requests().empty())
            << srv.requests().front().method << " " << srv.requests().front().target;
        return;
    }
    auto req = srv.only_request();
    EXPECT_EQ(req.method, c.sent->method);
    EXPECT_EQ(req.target, c.sent->target);
    EXPECT_EQ(req.body, c.sent->body);
    EXPECT_EQ(req.header("Authorization"), c.sent->auth);
}

#define QV_COMMAND_CASES(prefix, table)                                                                      \
    INSTANTIATE_TEST_SUITE_P(prefix, CommandCases, testing::ValuesIn(table),                                 \
                             [](const testing::TestParamInfo<CommandCase>& info) {                           \
                                 return rowName(table, info.index, commandCaseText);                         \
                             })

inline std::string usage(const std::string& u) {
    return "\nusage: " + u + "\n\n";
}
inline std::string error(const std::string& e) {
    return "\n" + e + "\n\n";
}
inline const std::string kOK = "\nok\n\n";

} // namespace qv::test
