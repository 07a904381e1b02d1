// `simulate` and `messages publish` against the development platform: every message the summary
// counts as accepted is stored, and lines are stored in the order they were read.
#include "tests/support/devserver.h"
#include "tests/support/run.h"
#include "tests/support/tempdir.h"

#include <boost/json.hpp>
#include <fstream>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

// Runs the client's sending commands against a devserver and checks the summaries they print
// against what the reader returns. `fleet` prepares the platform through the library: one user,
// one channel and a number of connected things whose keys the client then sends with. Both tests
// pass the server's addresses through the environment and parse the printed JSON with `json_of`.
struct Fleet {
    std::string channel;
    std::vector<std::string> keys;
};

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
// result. keys[i] belongs to the thing named "d" plus i.
Fleet fleet(DevServer& dev, int devices) {
    auto sdk = sdk::NewSDK(dev.config());
    EXPECT_FALSE(sdk->CreateUser({.Email = "sim@example.com", .Password = "password1"}));
    auto token = sdk->CreateToken({.Email = "sim@example.com", .Password = "password1"});
    EXPECT_TRUE(token);
    Fleet f;
    auto channel = sdk->CreateChannel({.Name = "fleet"}, *token);
    EXPECT_TRUE(channel);
    f.channel = *channel;
    std::vector<std::string> ids;
    for (int i = 0; i < devices; ++i) {
        auto id = sdk->CreateThing({.Name = "d" + std::to_string(i)}, *token);
        EXPECT_TRUE(id);
        ids.push_back(*id);
        f.keys.push_back(sdk->Thing(*id, *token)->Key);
    }
    EXPECT_FALSE(sdk->Connect({.ChannelIDs = std::vector{f.channel}, .ThingIDs = ids}, *token));
    return f;
}

// Text that does not parse is reported as a failure, and anything but an object yields an empty
// object, so the caller's member checks fail next.
boost::json::object json_of(const std::string& text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    EXPECT_FALSE(ec) << text;
    return v.is_object() ? v.as_object() : boost::json::object{};
}

TEST(SimulateE2E, EveryAcceptedMessageIsStored) {
    DevServer dev;
    ASSERT_TRUE(dev.running());
    Fleet f = fleet(dev, 5);
    TempDir dir;
    const auto keys = (dir.path() / "keys").string();
    {
        // The inner scope closes the stream, so the keys are on disk before the client opens the
        // file.
        std::ofstream out(keys);
        for (const auto& k : f.keys)
            out << k << "\n";
    }
    const RunOptions env{.env = {{"QUORVANE_URL", dev.url()}, {"QUORVANE_READER_URL", dev.reader_url()}},
                         .time_limit_s = 60};
    auto sim = run_cli({"simulate", f.channel, "@" + keys, "--rate", "50", "--for", "2s", "--signal",
                        "temperature:Cel:15:30", "--signal", "humidity:%RH:30:70", "-F", "ndjson"},
                       env);
    ASSERT_EQ(sim.exit_code, 0) << sim.err;
    auto s = json_of(sim.out);
    EXPECT_EQ(s["failed"].as_int64(), 0);
    // 50 messages a second for 2 seconds make 100.
    EXPECT_EQ(s["sent"].as_int64(), 100);
    const std::int64_t accepted = s["accepted"].as_int64();
    // A single connected key is enough to read what all five devices sent to the channel.
    auto read = run_cli({"messages", "read", f.channel, f.keys[0], "--all", "-l", "1000"}, env);
    ASSERT_EQ(read.exit_code, 0) << read.err;
    auto page = json_of(read.out);
    const auto& messages = page["messages"].as_array();
    // Two records a pack.
    EXPECT_EQ(static_cast<std::int64_t>(messages.size()), 2 * accepted);
    std::set<std::string> devices;
    for (const auto& m : messages) {
        const std::string name(m.at("name").as_string());
        // Keeps the text before the first colon. The device names come from the simulation, not
        // from the things, which are called d0 to d4.
        devices.insert(name.substr(0, name.find(':')));
    }
    EXPECT_EQ(devices, (std::set<std::string>{"sim-1", "sim-2", "sim-3", "sim-4", "sim-5"}));
}

TEST(PublishE2E, LinesAreStoredInOrder) {
    DevServer dev;
    ASSERT_TRUE(dev.running());
    Fleet f = fleet(dev, 1);
    std::string input;
    // One single-record pack a line, with values from 1 to 1000, so that a value gives the line's
    // position in the input.
    for (int i = 1; i <= 1000; ++i)
        input += R"([{"n":"n","v":)" + std::to_string(i) + "}]\n";
    RunOptions env{.env = {{"QUORVANE_URL", dev.url()}, {"QUORVANE_READER_URL", dev.reader_url()}},
                   .stdin_text = input,
                   .time_limit_s = 60};
    auto pub = run_cli({"messages", "publish", f.channel, f.keys[0], "-F", "ndjson"}, env);
    ASSERT_EQ(pub.exit_code, 0) << pub.err;
    EXPECT_EQ(json_of(pub.out)["accepted"].as_int64(), 1000);
    // The options are reused for the read, which must not be fed the published lines again.
    env.stdin_text.clear();
    auto read = run_cli({"messages", "read", f.channel, f.keys[0], "--all", "-l", "1000"}, env);
    ASSERT_EQ(read.exit_code, 0) << read.err;
    auto page = json_of(read.out);
    const auto& messages = page["messages"].as_array();
    // A lost or doubled line would change the count; a swapped pair would pass here and fail in
    // the loop below.
    ASSERT_EQ(messages.size(), 1000u);
    // Newest first: 1000 down to 1.
    for (std::size_t i = 0; i < messages.size(); ++i)
        ASSERT_EQ(messages[i].at("value").to_number<double>(), 1000.0 - static_cast<double>(i)) << i;
}

} // namespace
} // namespace qv::test
