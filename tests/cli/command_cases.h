// One table-driven check for commands run end to end: each case runs the built program against a
// RecordingServer with a canned reply and compares what was sent, what was printed and the exit
// status.
#pragma once

#include "tests/support/run.h"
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
};

inline std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

inline void runCommandCases(const std::vector<CommandCase>& cases) {
    RecordingServer srv;
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(joined(c.args));
        srv.clear_requests();
        srv.otherwise(c.reply);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-m", srv.url()});
        auto r = run_cli(args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, c.exit);
        if (!c.sent) {
            EXPECT_TRUE(srv.requests().empty());
            continue;
        }
        auto req = srv.only_request();
        EXPECT_EQ(req.method, c.sent->method);
        EXPECT_EQ(req.target, c.sent->target);
        EXPECT_EQ(req.body, c.sent->body);
        EXPECT_EQ(req.header("Authorization"), c.sent->auth);
    }
}

inline std::string usage(const std::string& u) {
    return "\nusage: " + u + "\n\n";
}
inline std::string error(const std::string& e) {
    return "\n" + e + "\n\n";
}
inline const std::string kOK = "\nok\n\n";

} // namespace qv::test
