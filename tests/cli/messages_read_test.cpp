// `messages read` against a reader on a free port, in process; reading the key from standard input
// takes the built binary.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>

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

// Runs `messages read` with the words in process, the client's reader address set to the server.
AppResult read(const RecordingServer& reader, const std::vector<std::string>& args) {
    std::vector<std::string> all{"messages", "read"};
    all.insert(all.end(), args.begin(), args.end());
    return run_app(all, realSDK([&](sdk::Config& c) { c.ReaderURL = reader.url(); }));
}

TEST(MessagesRead, PrintsThePageOfTheSubtopic) {
    RecordingServer reader;
    reader.on("GET", "/channels/c1/messages?subtopic=room", json_reply(200, kPage));
    // Without -o and -l the request stays as it always was; the name filter never applies.
    auto r = read(reader, {"c1.room", "thing-key", "-n", "x"});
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

// The cases of `messages read` that print one block: the words after "messages read", the reply,
// what is printed, and the target and Content-Type sent (a target "" for: nothing may be sent).
struct ReadCase {
    const char* name;
    std::vector<std::string> args;
    Reply reply;
    std::string out;
    int exit = 1;
    std::string target = "/channels/c1/messages";
    std::optional<std::string> contentType = "application/senml+json";
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

const Reply kEmpty = json_reply(200, R"({"total":0,"offset":0,"limit":10,"messages":[]})");
const std::string kEmptyPrinted = "\n{\n  \"limit\": 10,\n  \"offset\": 0,\n  \"total\": 0\n}\n\n";
const std::string kUsage = "\nusage: read <channel_id>[.<subtopic>...] <thing_key>\n\n";

const std::vector<ReadCase> kReadCases = {
    {"empty page with a content type",
     {"c1", "k", "-c", "text/plain"},
     kEmpty,
     kEmptyPrinted,
     0,
     "/channels/c1/messages",
     "text/plain"},
    {"empty page with an empty content type",
     {"c1", "k", "-c", ""},
     kEmpty,
     kEmptyPrinted,
     0,
     "/channels/c1/messages",
     std::nullopt},
    {"refused", {"c1", "k"}, Reply{.status = 403}, "\nfailed to read messages : 403 Forbidden\n\n"},
    {"status 201", {"c1", "k"}, json_reply(201, "{}"), "\nfailed to read messages : 201 Created\n\n"},
    {"value of the wrong kind",
     {"c1", "k"},
     json_reply(200, R"({"messages":[{"value":"21.5"}]})"),
     "\njson: key \"value\": expected a number, found a string\n\n"},
    // -o or -l on the command line: both go to the reader, after the subtopic.
    {"a page of a subtopic",
     {"c1.room", "k", "-l", "5", "-o", "2"},
     kEmpty,
     kEmptyPrinted,
     0,
     "/channels/c1/messages?subtopic=room&offset=2&limit=5"},
    {"a limit alone",
     {"c1", "k", "--limit=5"},
     kEmpty,
     kEmptyPrinted,
     0,
     "/channels/c1/messages?offset=0&limit=5"},
    {"an offset alone",
     {"-o", "30", "c1", "k"},
     kEmpty,
     kEmptyPrinted,
     0,
     "/channels/c1/messages?offset=30&limit=100"},
    {"the default limit given",
     {"c1", "k", "-l", "100"},
     kEmpty,
     kEmptyPrinted,
     0,
     "/channels/c1/messages?offset=0&limit=100"},
    {"one argument", {"c1"}, kEmpty, kUsage, 1, ""},
    {"three arguments", {"c1", "k", "x"}, kEmpty, kUsage, 1, ""},
};

class MessagesReadCase : public testing::TestWithParam<ReadCase> {};

TEST_P(MessagesReadCase, SentAndPrinted) {
    const ReadCase& c = GetParam();
    RecordingServer reader;
    reader.otherwise(c.reply);
    auto r = read(reader, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit);
    if (c.target.empty()) {
        EXPECT_TRUE(reader.requests().empty());
        return;
    }
    auto req = reader.only_request();
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.header("Content-Type"), c.contentType);
}

INSTANTIATE_TEST_SUITE_P(MessagesRead, MessagesReadCase, testing::ValuesIn(kReadCases), [](const auto& info) {
    return rowName(kReadCases, info.index, [](const ReadCase& c) { return c.name; });
});

// Standard input belongs to the process: the built binary, with the reader in QUORVANE_READER_URL.
TEST(MessagesRead, TheThingKeyFromStandardInput) {
    RecordingServer reader;
    reader.otherwise(json_reply(200, R"({"total":0,"offset":0,"limit":10})"));
    auto r = run_cli({"messages", "read", "c1", "-"},
                     {.env = {{"QUORVANE_READER_URL", reader.url()}}, .stdin_text = "key-from-a-pipe\n"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(reader.only_request().header("Authorization"), "key-from-a-pipe");
}

} // namespace
} // namespace qv::test
