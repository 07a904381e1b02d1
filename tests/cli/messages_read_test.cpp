// `messages read` end to end, against a reader on a free port named by QUORVANE_READER_URL.
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

const char* kPage = R"({"total":2,"offset":0,"limit":10,"messages":[
    {"channel":"c1","subtopic":"room","publisher":"p1","protocol":"http","name":"temp","unit":"C",
     "time":0,"value":0,"bn":"dropped"},
    {"name":"door","time":1600000000.25,"value":null,"bool_value":false,"string_value":""}]})";

const char* kPrinted = R"(
{
  "limit": 10,
  "messages": [
    {
      "channel": "c1",
      "name": "temp",
      "protocol": "http",
      "publisher": "p1",
      "subtopic": "room",
      "unit": "C",
      "value": 0
    },
    {
      "bool_value": false,
      "name": "door",
      "string_value": "",
      "time": 1600000000.25
    }
  ],
  "offset": 0,
  "total": 2
}

)";

class MessagesRead : public testing::Test {
  protected:
    RunResult read(const std::vector<std::string>& args, const std::string& stdin_text = "") {
        std::vector<std::string> all{"messages", "read"};
        all.insert(all.end(), args.begin(), args.end());
        return run_cli(all, {.env = {{"QUORVANE_READER_URL", reader.url()}}, .stdin_text = stdin_text});
    }
    RecordingServer reader;
};

TEST_F(MessagesRead, PrintsThePageOfTheSubtopic) {
    reader.on("GET", "/channels/c1/messages?subtopic=room", json_reply(200, kPage));
    // The paging options do not reach the reader.
    auto r = read({"c1.room", "thing-key", "-l", "5", "-o", "2", "-n", "x"});
    EXPECT_EQ(r.out, kPrinted);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    auto req = reader.only_request();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/channels/c1/messages?subtopic=room");
    EXPECT_EQ(req.header("Authorization"), "thing-key");
    EXPECT_EQ(req.header("Content-Type"), "application/senml+json");
    EXPECT_EQ(req.body, "");
}

TEST_F(MessagesRead, EmptyPageAndContentTypeOption) {
    reader.otherwise(json_reply(200, R"({"total":0,"offset":0,"limit":10,"messages":[]})"));
    const std::pair<const char*, std::optional<std::string>> cases[] = {{"text/plain", "text/plain"},
                                                                        {"", std::nullopt}};
    for (const auto& [ct, want] : cases) {
        reader.clear_requests();
        auto r = read({"c1", "k", "-c", ct});
        EXPECT_EQ(r.out, "\n{\n  \"limit\": 10,\n  \"offset\": 0,\n  \"total\": 0\n}\n\n");
        auto req = reader.only_request();
        EXPECT_EQ(req.target, "/channels/c1/messages");
        EXPECT_EQ(req.header("Content-Type"), want);
    }
}

TEST_F(MessagesRead, Failures) {
    const std::pair<Reply, const char*> cases[] = {
        {Reply{.status = 403}, "\nfailed to read messages : 403 Forbidden\n\n"},
        {json_reply(201, "{}"), "\nfailed to read messages : 201 Created\n\n"},
        {json_reply(200, R"({"messages":[{"value":"21.5"}]})"),
         "\njson: key \"value\": expected a number, found a string\n\n"},
    };
    for (const auto& [reply, want] : cases) {
        reader.otherwise(reply);
        auto r = read({"c1", "k"});
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.exit_code, 1);
    }
}

TEST_F(MessagesRead, TheThingKeyFromStandardInput) {
    reader.otherwise(json_reply(200, R"({"total":0,"offset":0,"limit":10})"));
    auto r = read({"c1", "-"}, "key-from-a-pipe\n");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(reader.only_request().header("Authorization"), "key-from-a-pipe");
}

TEST_F(MessagesRead, WrongArgumentCountPrintsUsageAndSendsNothing) {
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"c1"}, {"c1", "k", "x"}}) {
        auto r = read(extra);
        EXPECT_EQ(r.out, "\nusage: read <channel_id>[.<subtopic>...] <thing_key>\n\n");
        EXPECT_EQ(r.exit_code, 1);
    }
    EXPECT_TRUE(reader.requests().empty());
}

} // namespace
} // namespace qv::test
