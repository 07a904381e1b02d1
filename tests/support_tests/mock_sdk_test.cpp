// The strict mock of the client: handlers reach it with the arguments the command line gave, it
// answers as told, and it fails the test on a call nobody expected and on an expected call that
// never came.
#include "tests/support/app.h"
#include "tests/support/mock_sdk.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using testing::Return;

TEST(StrictMockSDK, HandlersCallItWithTheCommandLinesValues) {
    auto fake = std::make_unique<StrictMockSDK>();
    sdk::ThingsPage page;
    page.Total = 1;
    page.Things = std::vector<sdk::Thing>{{.ID = "t1", .Name = "lamp"}};
    EXPECT_CALL(*fake, Things("T", 10u, 5u, "x")).WillOnce(Return(page));
    sdk::Config config;
    auto r =
        run_app({"things", "get", "all", "T", "-o", "10", "-l", "5", "-n", "x", "-i", "-m", "http://h:1"},
                hand(std::move(fake), &config));
    EXPECT_EQ(r.out, "\n{\n  \"limit\": 0,\n  \"offset\": 0,\n  \"things\": [\n    {\n      \"id\": \"t1\",\n"
                     "      \"name\": \"lamp\"\n    }\n  ],\n  \"total\": 1\n}\n\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(config.BaseURL, "http://h:1");
    EXPECT_FALSE(config.TLSVerification);
}

TEST(StrictMockSDK, AnErrorIsPrintedAsTheCommandsFailure) {
    auto fake = std::make_unique<StrictMockSDK>();
    EXPECT_CALL(*fake, DeleteThing("t1", "T")).WillOnce(Return(errors::PlainError("gone")));
    auto r = run_app({"things", "delete", "t1", "T"}, hand(std::move(fake)));
    EXPECT_EQ(r.out, "\ngone\n\n");
    EXPECT_EQ(r.exit_code, 1);
}

TEST(StrictMockSDK, FailsOnACallNobodyExpected) {
    EXPECT_NONFATAL_FAILURE(
        {
            auto fake = std::make_unique<StrictMockSDK>();
            run_app({"things", "delete", "t1", "T"}, hand(std::move(fake)));
        },
        "Uninteresting mock function call");
}

TEST(StrictMockSDK, FailsOnAnExpectedCallThatNeverCame) {
    EXPECT_NONFATAL_FAILURE(
        {
            auto fake = std::make_unique<StrictMockSDK>();
            EXPECT_CALL(*fake, DeleteThing("t1", "T")).WillOnce(Return(Error{}));
            run_app({"things", "delete", "t1"}, hand(std::move(fake)));
        },
        "Actual function call count doesn't match EXPECT_CALL(*fake, DeleteThing(\"t1\", \"T\"))");
}

} // namespace
} // namespace qv::test
