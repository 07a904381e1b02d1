// The built-in addresses of the reader (localhost:8904) and the bootstrap service (localhost:8202),
// which hold while their variables are unset or empty. The test reads the URL the client composed
// from its debug trace and listens on nothing: whatever else holds (or does not hold) those ports on
// the machine, the trace line names the URL, and the exchange is bounded by the time-outs.
#include "tests/support/app.h"
#include "tests/support/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace qv::test {
namespace {

struct AddressRow {
    std::string name;
    std::vector<std::string> args;
    bool empty; // the variables set to empty values (otherwise: unset)
    std::string traced;
};

void PrintTo(const AddressRow& r, std::ostream* os) {
    *os << r.name;
}

const std::vector<AddressRow> kAddressRows = {
    {"reader, variables unset",
     {"messages", "read", "c1.a", "K"},
     false,
     "debug: GET http://localhost:8904/channels/c1/messages?subtopic=a "},
    {"bootstrap, variables unset",
     {"bootstrap", "bootstrap", "E", "K"},
     false,
     "debug: GET http://localhost:8202/things/bootstrap/E "},
    {"reader, variables empty",
     {"messages", "read", "c1.a", "K"},
     true,
     "debug: GET http://localhost:8904/channels/c1/messages?subtopic=a "},
    {"bootstrap, variables empty",
     {"bootstrap", "bootstrap", "E", "K"},
     true,
     "debug: GET http://localhost:8202/things/bootstrap/E "},
};

class BuiltInAddress : public testing::TestWithParam<AddressRow> {};

TEST_P(BuiltInAddress, HoldsWithoutItsVariable) {
    const AddressRow& c = GetParam();
    RunOptions opts{
        .env = {{"QUORVANE_DEBUG", "1"}, {"QUORVANE_CONNECT_TIMEOUT", "2"}, {"QUORVANE_TIMEOUT", "3"}}};
    if (c.empty)
        opts.env.insert(opts.env.end(), {{"QUORVANE_READER_URL", ""}, {"QUORVANE_BOOTSTRAP_URL", ""}});
    else
        opts.unset_env = {"QUORVANE_READER_URL", "QUORVANE_BOOTSTRAP_URL"};
    auto r = run_cli(c.args, opts);
    EXPECT_THAT(r.err, testing::StartsWith(c.traced));
}

INSTANTIATE_TEST_SUITE_P(BuiltInAddresses, BuiltInAddress, testing::ValuesIn(kAddressRows),
                         [](const auto& info) {
                             return rowName(kAddressRows, info.index,
                                            [](const AddressRow& r) { return r.name; });
                         });

} // namespace
} // namespace qv::test
