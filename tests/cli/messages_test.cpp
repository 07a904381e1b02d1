// `messages send` in process: what reaches the HTTP adapter and what the user sees.
#include "tests/support/app.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>
#include <ostream>

namespace qv::test {
namespace {

// Runs `messages send` in process against a recording server and compares the request that
// arrives, the printed text and the exit code. The first test pins the whole request of one plain
// send; the table then varies one thing a row and compares only what that row sets. Both go
// through send(), which puts the server's address last, so a row holds only the words typed after
// the command. The help test at the end starts no server and looks at text alone.
const std::string kSenML = R"([{"bn":"room:","n":"temp","u":"Cel","v":21.5},{"n":"door","vb":false}])";

// The words are taken by value because they are edited here; the rows of the table stay as they
// are. {"c1", "m", "k"} becomes messages send c1 m k -m <url>.
AppResult send(RecordingServer& srv, std::vector<std::string> args) {
    args.insert(args.begin(), {"messages", "send"});
    args.insert(args.end(), {"-m", srv.url()});
    return run_app(args);
}

TEST(MessagesSend, PostsTheMessageAsTheThing) {
    RecordingServer srv;
    // The first dot ends the channel id and later dots become slashes, so c1.room.temp is posted
    // below c1/messages as room/temp. The leading /http is the prefix used when -a is not given.
    srv.on("POST", "/http/channels/c1/messages/room/temp", Reply{.status = 202});
    auto r = send(srv, {"c1.room.temp", kSenML, "thing-key"});
    EXPECT_EQ(r.out, "\nok\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    auto req = srv.only_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/http/channels/c1/messages/room/temp");
    // The body has to arrive byte for byte, not just as equal JSON.
    EXPECT_EQ(req.body, kSenML);
    EXPECT_EQ(req.header("Authorization"), "thing-key");
    EXPECT_EQ(req.header("Content-Type"), "application/senml+json");
}

// One table for the cases of `messages send`: the words after "messages send" (before -m), the
// status of the reply, and what is sent and printed. A header or target left unset is not compared.
struct SendCase {
    const char* name;
    std::vector<std::string> args;
    // Also decides the reply's body: any status but 202 comes with a JSON error text.
    int status = 202;
    std::string out = "\nok\n\n";
    int exit = 0;
    std::optional<std::string> body;                       // the body sent, when compared
    // Two levels, three meanings: unset compares nothing, a set but empty inner value demands that
    // the header is absent, and a text demands that text. An empty std::optional<std::string>() in
    // a row sets the outer level, so it gives the second meaning.
    std::optional<std::optional<std::string>> contentType; // the Content-Type sent, when compared
    std::optional<std::string> target;                     // the target sent, when compared
    // When false, the test demands that no request arrived and compares nothing of a request.
    bool sends = true;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SendCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const SendCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kUsage = "\nusage: send <channel_id>[.<subtopic>...] <JSON_string> <thing_key>\n\n";
// Round parentheses are needed: with braces the two values would be taken as a list of characters.
// This and kUsage stand above the table because its rows copy them while the file's globals are
// initialized in order.
const std::string kLong(100000, 'z');

// Designated initializers must follow the order of the fields in SendCase, so moving a field there
// means reordering the rows.
const std::vector<SendCase> kSendCases = {
    // The body is never parsed.
    {.name = "body not JSON", .args = {"c1", "not json {", "k"}, .body = "not json {"},
    {.name = "body spacing kept", .args = {"c1", "  {\"v\": 1.50}\n", "k"}, .body = "  {\"v\": 1.50}\n"},
    {.name = "body format characters", .args = {"c1", "%s %d \\ \"", "k"}, .body = "%s %d \\ \""},
    {.name = "body of 100000 bytes", .args = {"c1", kLong, "k"}, .body = kLong},
    // The content type option is sent as typed; an empty one is not sent.
    {.name = "content type short option",
     .args = {"c1", "m", "k", "-c", "application/json"},
     .contentType = "application/json"},
    {.name = "content type long option",
     .args = {"c1", "m", "k", "--content-type", "text/plain"},
     .contentType = "text/plain"},
    {.name = "content type case kept",
     .args = {"c1", "m", "k", "--content-type=Application/JSON"},
     .contentType = "Application/JSON"},
    {.name = "content type empty",
     .args = {"c1", "m", "k", "-c", ""},
     .contentType = std::optional<std::string>()},
    {.name = "content type empty with equals",
     .args = {"c1", "m", "k", "--content-type="},
     .contentType = std::optional<std::string>()},
    // The adapter's prefix.
    {.name = "prefix option",
     .args = {"c1.a", "m", "k", "-a", "adapter/v1"},
     .target = "/adapter/v1/channels/c1/messages/a"},
    {.name = "empty prefix", .args = {"c1.a", "m", "k", "-a", ""}, .target = "/channels/c1/messages/a"},
    // Any status but 202 is an error.
    {.name = "status 200",
     .args = {"c1", "m", "k"},
     .status = 200,
     .out = "\nfailed to publish message : 200 OK\n\n",
     .exit = 1},
    {.name = "status 201",
     .args = {"c1", "m", "k"},
     .status = 201,
     .out = "\nfailed to publish message : 201 Created\n\n",
     .exit = 1},
    {.name = "status 403",
     .args = {"c1", "m", "k"},
     .status = 403,
     .out = "\nfailed to publish message : 403 Forbidden\n\n",
     .exit = 1},
    // A wrong number of arguments prints the usage line and sends nothing.
    {.name = "two arguments", .args = {"c1", "m"}, .out = kUsage, .exit = 1, .sends = false},
    {.name = "no arguments", .args = {}, .out = kUsage, .exit = 1, .sends = false},
    {.name = "four arguments", .args = {"c1", "m", "k", "x"}, .out = kUsage, .exit = 1, .sends = false},
};

class MessagesSendCase : public testing::TestWithParam<SendCase> {};

TEST_P(MessagesSendCase, SentAndPrinted) {
    const SendCase& c = GetParam();
    RecordingServer srv;
    // The error rows expect only the status line in the output, which shows that the text "nope"
    // from the reply is not printed.
    srv.otherwise(Reply{.status = c.status, .body = c.status == 202 ? "" : R"({"error":"nope"})"});
    auto r = send(srv, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit);
    if (!c.sends) {
        // Leaves before only_request(), as these rows have no request to compare.
        EXPECT_TRUE(srv.requests().empty());
        return;
    }
    auto req = srv.only_request();
    // A mismatch reports only the size, which keeps the 100000-byte row from flooding the log.
    EXPECT_TRUE(!c.body || req.body == *c.body) << req.body.size() << " bytes sent";
    // header() gives an optional, so an absent header equals the empty inner value and differs
    // from a header sent with empty text.
    EXPECT_TRUE(!c.contentType || req.header("Content-Type") == *c.contentType)
        << "Content-Type: " << req.header("Content-Type").value_or("(none)");
    EXPECT_TRUE(!c.target || req.target == *c.target) << req.target;
}

INSTANTIATE_TEST_SUITE_P(Messages, MessagesSendCase, testing::ValuesIn(kSendCases), [](const auto& info) {
    return rowName(kSendCases, info.index, [](const SendCase& c) { return c.name; });
});

TEST(MessagesHelp, ListsItsCommandsWithTheirTexts) {
    auto group = run_app({"messages", "--help"});
    // Searching for the block leaves the text around it free to change, while the order and the
    // column spacing of the four commands are fixed.
    EXPECT_NE(group.out.find("Available Commands:\n"
                             "  follow      follow <channel_id>[.<subtopic>...] <thing_key>\n"
                             "  publish     publish <channel_id>[.<subtopic>...] <thing_key>\n"
                             "  read        read <channel_id>[.<subtopic>...] <thing_key>\n"
                             "  send        send <channel_id>[.<subtopic>...] <JSON_string> <thing_key>\n"),
              std::string::npos)
        << group.out;
    EXPECT_TRUE(run_app({"messages", "send", "--help"}).out.starts_with("Sends message on the channel\n"));
    EXPECT_TRUE(run_app({"messages", "read", "--help"}).out.starts_with("Reads all channel messages\n"));
    EXPECT_NE(
        run_app({"messages", "follow", "--help"})
            .out.find(
                "Flags:\n"
                "      --count uint         stop after this many messages\n"
                "      --for string         stop after this long (like 30s, 5m or 1h)\n"
                "      --from-start         print the stored messages first, oldest first\n"
                "  -h, --help               help for follow\n"
                "      --interval string    time between two reads (like 500ms, 2s or 1m) (default \"1s\")\n"
                "      --retry-for string   retry a failing reader for this long (0: give up at once) "
                "(default "
                "\"30s\")\n"),
        std::string::npos);
}

} // namespace
} // namespace qv::test
