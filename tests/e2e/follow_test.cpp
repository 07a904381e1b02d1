// `messages follow` against the development platform while a publisher sends in bursts: every
// message shows once, in the order it was sent.
#include "tests/support/devserver.h"
#include "tests/support/run.h"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace qv::test {
namespace {

TEST(FollowE2E, MessagesPublishedInBurstsShowOnceEachInOrder) {
    DevServer dev;
    ASSERT_TRUE(dev.running());
    auto sdk = sdk::NewSDK(dev.config());
    ASSERT_FALSE(sdk->CreateUser({.Email = "follow@example.com", .Password = "password1"}));
    auto token = sdk->CreateToken({.Email = "follow@example.com", .Password = "password1"});
    ASSERT_TRUE(token);
    auto thing_id = sdk->CreateThing({.Name = "sensor"}, *token);
    auto channel = sdk->CreateChannel({.Name = "live"}, *token);
    ASSERT_TRUE(thing_id && channel);
    auto thing = sdk->Thing(*thing_id, *token);
    ASSERT_TRUE(thing);
    ASSERT_FALSE(
        sdk->Connect({.ChannelIDs = std::vector{*channel}, .ThingIDs = std::vector{*thing_id}}, *token));

    // Bursts of 1 to 40, larger than the page of 25; from the start, so that nothing depends on
    // when the first read happens.
    constexpr int kMessages = 200;
    std::thread publisher([&] {
        auto pub = sdk::NewSDK(dev.config());
        const int bursts[] = {1, 40, 7, 25, 3, 31};
        for (int sent = 0, b = 0; sent < kMessages; ++b) {
            const int n = std::min(bursts[b % 6], kMessages - sent);
            std::string pack = "[";
            for (int i = 0; i < n; ++i)
                pack += std::string(i ? "," : "") + R"({"n":"m)" + std::to_string(sent + i) + R"(","v":1})";
            EXPECT_FALSE(pub->SendMessage(*channel, pack + "]", thing->Key));
            sent += n;
        }
    });
    auto r = run_cli({"messages", "follow", *channel, thing->Key, "--from-start", "--count",
                      std::to_string(kMessages), "-l", "25", "--interval", "20ms", "--for", "60s"},
                     {.env = {{"QUORVANE_READER_URL", dev.reader_url()}}, .time_limit_s = 90});
    publisher.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream in(r.out);
    int k = 0;
    for (std::string line; std::getline(in, line); ++k)
        ASSERT_NE(line.find(R"("name":"m)" + std::to_string(k) + R"(")"), std::string::npos)
            << k << ": " << line;
    EXPECT_EQ(k, kMessages);
}

} // namespace
} // namespace qv::test
