// The commands of the services beside the base URL (the reader, bootstrap), run through the built
// client against a devserver on free ports, which the client reaches through its environment.
#include "tests/e2e/journey.h"

namespace qv::test {
namespace {

TEST(ServicesJourney, MessagesAndBootstrapThroughTheClient) {
    DevServer dev;
    ASSERT_TRUE(dev.running());
    Cli cli(dev);

    std::string token = login(cli, "frank@example.com", "franks-secret");
    std::string thing = cli.created({"things", "create", R"({"name":"thermometer"})", token});
    std::string key = text(cli.doc({"things", "get", thing, token}), "key");
    std::string channel = cli.created({"channels", "create", R"({"name":"climate"})", token});

    // Messages: refused until the thing is connected, then sent and read back, by subtopic too.
    const std::string pack = R"([{"bn":"room:","bu":"Cel","n":"temp","v":21.5}])";
    cli.fails({"messages", "send", channel, pack, key}, "failed to publish message : 403 Forbidden");
    cli.ok({"things", "connect", thing, channel, token});
    EXPECT_NE(cli.ok({"messages", "send", channel, pack, key}).find("ok"), std::string::npos);
    cli.ok({"messages", "send", channel + ".lab", R"([{"n":"door","vb":true}])", key});
    auto all = cli.doc({"messages", "read", channel, key});
    EXPECT_EQ(all.at("total").to_number<int>(), 2);
    auto lab = cli.doc({"messages", "read", channel + ".lab", key});
    EXPECT_EQ(column(lab, "messages", "name"), std::vector<std::string>{"door"});
    EXPECT_EQ(column(all, "messages", "publisher"), (std::vector<std::string>{thing, thing}));
    cli.fails({"messages", "read", channel, "wrong-key"}, "failed to read messages");

    // Bootstrap: a configuration added, viewed and fetched as the device.
    std::string config = R"({"external_id":"dev-9","external_key":"dev-9-key","quorvane_id":")" + thing +
                         R"(","channels":[")" + channel + R"("],"name":"thermo","content":"{}"})";
    EXPECT_EQ(cli.created({"bootstrap", "add", config, token}), thing);
    auto view = cli.doc({"bootstrap", "view", thing, token});
    EXPECT_EQ(text(view, "external_id"), "dev-9");
    EXPECT_EQ(text(view, "name"), "thermo");
    auto device = cli.doc({"bootstrap", "bootstrap", "dev-9", "dev-9-key"});
    EXPECT_EQ(text(device, "quorvane_key"), key);
    EXPECT_EQ(column(device, "quorvane_channels", "id"), std::vector<std::string>{channel});
    cli.fails({"bootstrap", "bootstrap", "dev-9", "wrong-key"}, "404 Not Found");
}

} // namespace
} // namespace qv::test
