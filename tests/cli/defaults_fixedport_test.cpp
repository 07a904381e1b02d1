// The built-in addresses of the reader (localhost:8904) and the bootstrap service (localhost:8202),
// which hold while their variables are unset or empty.
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

TEST(BuiltInAddresses, ReaderAndBootstrapWithoutTheirVariables) {
    RecordingServer reader({.port = 8904}), boot({.port = 8202});
    reader.otherwise(json_reply(200, R"({"total":0,"offset":0,"limit":10})"));
    boot.otherwise(json_reply(200, R"({"external_id":"E"})"));
    for (const RunOptions& opts :
         {RunOptions{.unset_env = {"QUORVANE_READER_URL", "QUORVANE_BOOTSTRAP_URL"}},
          RunOptions{.env = {{"QUORVANE_READER_URL", ""}, {"QUORVANE_BOOTSTRAP_URL", ""}}}}) {
        reader.clear_requests();
        boot.clear_requests();
        EXPECT_EQ(run_cli({"messages", "read", "c1.a", "K"}, opts).exit_code, 0);
        EXPECT_EQ(run_cli({"bootstrap", "bootstrap", "E", "K"}, opts).exit_code, 0);
        EXPECT_EQ(reader.only_request().target, "/channels/c1/messages?subtopic=a");
        EXPECT_EQ(boot.only_request().target, "/things/bootstrap/E");
    }
}

} // namespace
} // namespace qv::test
