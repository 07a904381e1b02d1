// `messages send` end to end: what reaches the HTTP adapter and what the user sees.
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

const std::string kSenML = R"([{"bn":"room:","n":"temp","u":"Cel","v":21.5},{"n":"door","vb":false}])";

class MessagesSend : public testing::Test {
  protected:
    RunResult send(std::vector<std::string> args) {
        args.insert(args.begin(), {"messages", "send"});
        args.insert(args.end(), {"-m", srv.url()});
        return run_cli(args);
    }
    RecordingServer srv;
};

TEST_F(MessagesSend, PostsTheMessageAsTheThing) {
    srv.on("POST", "/http/channels/c1/messages/room/temp", Reply{.status = 202});
    auto r = send({"c1.room.temp", kSenML, "thing-key"});
    EXPECT_EQ(r.out, "\nok\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    auto req = srv.only_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/http/channels/c1/messages/room/temp");
    EXPECT_EQ(req.body, kSenML);
    EXPECT_EQ(req.header("Authorization"), "thing-key");
    EXPECT_EQ(req.header("Content-Type"), "application/senml+json");
}

TEST_F(MessagesSend, BodyIsNeverParsed) {
    srv.otherwise(Reply{.status = 202});
    const std::string bodies[] = {"not json {", "  {\"v\": 1.50}\n", "%s %d \\ \"", std::string(100000, 'z')};
    for (const std::string& body : bodies) {
        srv.clear_requests();
        auto r = send({"c1", body, "k"});
        EXPECT_EQ(r.out, "\nok\n\n") << body.size();
        EXPECT_TRUE(srv.only_request().body == body) << body.size();
    }
}

TEST_F(MessagesSend, ContentTypeOptionIsSentAsTyped) {
    srv.otherwise(Reply{.status = 202});
    const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
        {{"-c", "application/json"}, "application/json"},
        {{"--content-type", "text/plain"}, "text/plain"},
        {{"--content-type=Application/JSON"}, "Application/JSON"},
        {{"-c", ""}, std::nullopt},
        {{"--content-type="}, std::nullopt},
    };
    for (const auto& [opts, want] : cases) {
        SCOPED_TRACE(opts[0]);
        srv.clear_requests();
        std::vector<std::string> args{"c1", "m", "k"};
        args.insert(args.end(), opts.begin(), opts.end());
        auto r = send(args);
        EXPECT_EQ(r.out, "\nok\n\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(srv.only_request().header("Content-Type"), want);
    }
}

TEST_F(MessagesSend, PrefixOptionAndEmptyPrefix) {
    srv.otherwise(Reply{.status = 202});
    send({"c1.a", "m", "k", "-a", "adapter/v1"});
    send({"c1.a", "m", "k", "-a", ""});
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/adapter/v1/channels/c1/messages/a");
    EXPECT_EQ(reqs[1].target, "/channels/c1/messages/a");
}

TEST_F(MessagesSend, StatusOtherThan202IsAnError) {
    const std::pair<int, const char*> cases[] = {
        {200, "\nfailed to publish message : 200 OK\n\n"},
        {201, "\nfailed to publish message : 201 Created\n\n"},
        {403, "\nfailed to publish message : 403 Forbidden\n\n"},
    };
    for (auto [status, want] : cases) {
        srv.otherwise(Reply{.status = status, .body = R"({"error":"nope"})"});
        auto r = send({"c1", "m", "k"});
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.exit_code, 1);
    }
}

TEST_F(MessagesSend, WrongArgumentCountPrintsUsageAndSendsNothing) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"c1", "m"}, {}, {"c1", "m", "k", "x"}}) {
        auto r = send(args);
        EXPECT_EQ(r.out, "\nusage: send <channel_id>[.<subtopic>...] <JSON_string> <thing_key>\n\n");
        EXPECT_EQ(r.exit_code, 1);
    }
    EXPECT_TRUE(srv.requests().empty());
}

TEST(MessagesHelp, ListsBothCommandsWithTheirTexts) {
    auto group = run_cli({"messages", "--help"});
    EXPECT_NE(group.out.find("Available Commands:\n"
                             "  read        read <channel_id>[.<subtopic>...] <thing_key>\n"
                             "  send        send <channel_id>[.<subtopic>...] <JSON_string> <thing_key>\n"),
              std::string::npos)
        << group.out;
    EXPECT_TRUE(run_cli({"messages", "send", "--help"}).out.starts_with("Sends message on the channel\n"));
    EXPECT_TRUE(run_cli({"messages", "read", "--help"}).out.starts_with("Reads all channel messages\n"));
}

} // namespace
} // namespace qv::test
