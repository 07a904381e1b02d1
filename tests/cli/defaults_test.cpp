// The built-in addresses of the reader (localhost:8904) and the bootstrap service (localhost:8202),
// which hold while their variables are unset or empty. The test reads the URL the client composed
// from its debug trace and listens on nothing: whatever else holds (or does not hold) those ports on
// the machine, the trace line names the URL, and the exchange is bounded by the time-outs.
#include "tests/support/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

TEST(BuiltInAddresses, ReaderAndBootstrapWithoutTheirVariables) {
    const std::vector<std::pair<std::string, std::string>> bounded{
        {"QUORVANE_DEBUG", "1"}, {"QUORVANE_CONNECT_TIMEOUT", "2"}, {"QUORVANE_TIMEOUT", "3"}};
    RunOptions unset{.env = bounded, .unset_env = {"QUORVANE_READER_URL", "QUORVANE_BOOTSTRAP_URL"}};
    RunOptions empty{.env = bounded};
    empty.env.insert(empty.env.end(), {{"QUORVANE_READER_URL", ""}, {"QUORVANE_BOOTSTRAP_URL", ""}});
    const struct {
        std::vector<std::string> args;
        std::string traced;
    } cases[] = {
        {{"messages", "read", "c1.a", "K"},
         "debug: GET http://localhost:8904/channels/c1/messages?subtopic=a "},
        {{"bootstrap", "bootstrap", "E", "K"}, "debug: GET http://localhost:8202/things/bootstrap/E "},
    };
    for (const RunOptions& opts : {unset, empty})
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.args));
            auto r = run_cli(c.args, opts);
            EXPECT_THAT(r.err, testing::StartsWith(c.traced));
        }
}

} // namespace
} // namespace qv::test
