// The messages operations against a recording server: URLs, headers, the raw body, statuses and
// the page that the reader returns.
#include "pkg/sdk/qvsdk.h"
#include "tests/sdk/exchange_cases.h"

#include <gtest/gtest.h>

namespace qv::sdk {
namespace {

using fixture::ExchangeCase;
using fixture::ExchangeCases;
using test::Reply;

// Default type of `messagesAt` and the Content-Type the rows expect, so what is configured and
// what is compared cannot drift apart.
constexpr const char* kSenML = "application/senml+json";

// The HTTP adapter under "http" and the reader at the same server, with the message content type.
fixture::ConfigAt messagesAt(std::string contentType = kSenML) {
    // The prefix argument has no name because it is not used: the adapter prefix is fixed as
    // "http", and the rows spell it out in their targets. The type is captured by value, since the
    // returned function runs after `messagesAt` has returned.
    return [contentType](const std::string& url, const std::string&) {
        return Config{
            .BaseURL = url, .ReaderURL = url, .HTTPAdapterPrefix = "http", .MsgContentType = contentType};
    };
}

// Returns the error text bare, without the "error: " that `fixture::show` puts in front, so
// expected results here start with the message itself.
std::string sent(SDK& s, const std::string& channel, const std::string& body, const std::string& key) {
    Error e = s.SendMessage(channel, body, key);
    return e ? e.text() : "ok";
}
// Reduces a page that decoded to "ok". What the page holds is compared in `ReadDecodesThePage`, so
// these rows cover the request and the failures.
std::string read(SDK& s, const std::string& channel, const std::string& key) {
    auto page = s.ReadMessages(channel, key);
    return page ? "ok" : page.error().text();
}

// A channel argument, where it is sent to and where it is read from.
struct ChannelCase {
    // The text up to the first dot is the channel identifier and the rest is the subtopic, whose
    // dots become slashes: "c1.temp.room1" gives c1 and temp/room1.
    const char* channel;
    // In a send the subtopic continues the path after "messages", so it is escaped as path text:
    // "x+y#z" keeps its plus and becomes x+y%23z.
    const char* sendTarget;
    // In a read the subtopic is a query value, where a bare plus could be taken for a space: the
    // same "x+y#z" becomes x%2By%23z.
    const char* readTarget;
};
// A dot with nothing after it still counts as a subtopic, an empty one: "c1." adds a trailing
// slash or "?subtopic=", while "c1" adds nothing. Empty levels survive too, as a//b. A percent
// sign is escaped again even when it looks like an escape already, and a slash is escaped in the
// identifier but passes through in the subtopic.
const ChannelCase kChannels[] = {
    {"c1", "/http/channels/c1/messages", "/channels/c1/messages"},
    {"c1.temp.room1", "/http/channels/c1/messages/temp/room1", "/channels/c1/messages?subtopic=temp/room1"},
    {"c1.", "/http/channels/c1/messages/", "/channels/c1/messages?subtopic="},
    {"c1.a..b", "/http/channels/c1/messages/a//b", "/channels/c1/messages?subtopic=a//b"},
    {".a", "/http/channels//messages/a", "/channels//messages?subtopic=a"},
    {"", "/http/channels//messages", "/channels//messages"},
    // Each value stays what it is: the identifier one segment, each level one segment.
    {"c%201.a%2Fb", "/http/channels/c%25201/messages/a%252Fb", "/channels/c%25201/messages?subtopic=a%252Fb"},
    {"x/y.a/b.c", "/http/channels/x%2Fy/messages/a/b/c", "/channels/x%2Fy/messages?subtopic=a/b/c"},
    {"c 1.x+y#z", "/http/channels/c%201/messages/x+y%23z", "/channels/c%201/messages?subtopic=x%2By%23z"},
};

// Sending to c1 answered with a reply.
ExchangeCase publish(std::string name, Reply reply, std::string result, std::string body = "m") {
    // The same `body` is sent by the call and expected in the request, so each row built here
    // checks that the message arrives unchanged. The lambda holds its own copy because it runs
    // when the test does, long after this function has returned.
    return ExchangeCase{.name = std::move(name),
                        .call = [body](SDK& s) { return sent(s, "c1", body, "k"); },
                        .reply = std::move(reply),
                        .method = "POST",
                        .target = "/http/channels/c1/messages",
                        .body = body,
                        .auth = "k",
                        .result = std::move(result),
                        .config = messagesAt(),
                        .content_type = kSenML};
}

// Reading c1 answered with a reply.
ExchangeCase readC1(std::string name, Reply reply, std::string result) {
    // No body is set, so the request must arrive with an empty one, yet the message content type
    // is still expected on the GET.
    return ExchangeCase{.name = std::move(name),
                        .call = [](SDK& s) { return read(s, "c1", "k"); },
                        .reply = std::move(reply),
                        .method = "GET",
                        .target = "/channels/c1/messages",
                        .auth = "k",
                        .result = std::move(result),
                        .config = messagesAt(),
                        .content_type = kSenML};
}

std::string bigMessage() {
    // 5 << 20 is 5,242,880 bytes.
    std::string big(5u << 20, '\0');
    // 251 is prime, so the values run through all of 0 to 250 (0, 131, 11, 142, ...) before they
    // repeat. A period of 251 does not line up with blocks whose size is a power of two, so a
    // block lost, doubled or swapped in transit changes the comparison.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 % 251);
    return big;
}

// Built by a lambda called on the spot, because many rows are computed in loops and the finished
// table can still be const.
const std::vector<ExchangeCase> kExchanges = [] {
    std::vector<ExchangeCase> out;
    // The channel argument becomes the path and the subtopic, of a send and of a read alike.
    for (const ChannelCase& c : kChannels) {
        // A string of its own, which can be joined into the row names and copied into both
        // lambdas.
        const std::string channel = c.channel;
        out.push_back({.name = "send to " + channel,
                       .call = [channel](SDK& s) { return sent(s, channel, "[]", "thing-key"); },
                       .reply = Reply{.status = 202},
                       .method = "POST",
                       .target = c.sendTarget,
                       .body = "[]",
                       .auth = "thing-key",
                       .result = "ok",
                       .config = messagesAt(),
                       .content_type = kSenML});
        // "{}" is the smallest reply that decodes as a page, so the outcome depends on the request
        // alone.
        out.push_back({.name = "read from " + channel,
                       .call = [channel](SDK& s) { return read(s, channel, "thing-key"); },
                       .reply = test::json_reply(200, "{}"),
                       .method = "GET",
                       .target = c.readTarget,
                       .auth = "thing-key",
                       .result = "ok",
                       .config = messagesAt(),
                       .content_type = kSenML});
    }
    // The message is sent byte for byte.
    out.push_back(publish("sends SenML as is", Reply{.status = 202}, "ok",
                          R"([{"bn":"room:","n":"temp","u":"Cel","v":21.5}])"));
    out.push_back(publish("sends a text that is not JSON", Reply{.status = 202}, "ok", "not json at all {"));
    // The length is given because the literal contains a NUL: 3 + 1 + 6 + 2 + 2 = 14 bytes.
    // Without it the string would end after "nul".
    out.push_back(publish("sends NUL, line breaks and bytes that are not UTF-8", Reply{.status = 202}, "ok",
                          std::string("nul\0inside\r\n\xff\xfe", 14)));
    // An empty message is still a POST with the content type set, since `publish` expects that
    // header whatever the body.
    out.push_back(publish("sends an empty message", Reply{.status = 202}, "ok", ""));
    out.push_back(publish("sends 5 MiB", Reply{.status = 202}, "ok", bigMessage()));
    // Publishing succeeds only on 202.
    const std::pair<int, const char*> statuses[] = {
        {202, "ok"},
        {200, "failed to publish message : 200 OK"},
        {201, "failed to publish message : 201 Created"},
        {403, "failed to publish message : 403 Forbidden"},
        {415, "failed to publish message : 415 Unsupported Media Type"},
    };
    // The reply's body is broken JSON on purpose: it must neither spoil the 202 nor show up in the
    // error text of the other statuses.
    for (auto [status, want] : statuses)
        out.push_back(publish("publish answered " + std::to_string(status),
                              Reply{.status = status, .body = "ignored {"}, want));
    // The content type is the client's own, for a send and a read alike; none when it is empty.
    for (const char* ct : {"application/json", "text/plain", ""}) {
        // An empty type must leave the header out altogether, so the expectation is nullopt and
        // not an empty string.
        const std::optional<std::string> header = *ct == '\0' ? std::nullopt : std::optional<std::string>(ct);
        out.push_back({.name = std::string("send as ") + (*ct ? ct : "no type"),
                       .call = [](SDK& s) { return sent(s, "c1", std::string(10000, 'x'), "k"); },
                       .reply = Reply{.status = 202},
                       .method = "POST",
                       .target = "/http/channels/c1/messages",
                       .body = std::string(10000, 'x'),
                       .auth = "k",
                       .result = "ok",
                       .config = messagesAt(ct),
                       .content_type = header});
        out.push_back({.name = std::string("read as ") + (*ct ? ct : "no type"),
                       .call = [](SDK& s) { return read(s, "c1", "k"); },
                       .reply = test::json_reply(200, "{}"),
                       .method = "GET",
                       .target = "/channels/c1/messages",
                       .auth = "k",
                       .result = "ok",
                       .config = messagesAt(ct),
                       .content_type = header});
    }
    // Reading fails on a status other than 200 and on a page that does not decode.
    out.push_back(
        readC1("read answered 403", Reply{.status = 403}, "failed to read messages : 403 Forbidden"));
    // 202 is the success of a send but a failure for a read, even though this body would decode.
    out.push_back(
        readC1("read answered 202", test::json_reply(202, "{}"), "failed to read messages : 202 Accepted"));
    // The service's own "no channel" does not appear in the error text, which names only the
    // operation and the status.
    out.push_back(readC1("read answered 404 with an error",
                         test::json_reply(404, R"({"error":"no channel"})"),
                         "failed to read messages : 404 Not Found"));
    // With a 200 the body gets decoded, and the decoder's error comes back as it is, without
    // "failed to read messages" in front.
    out.push_back(readC1("read of a page that is not JSON", test::json_reply(200, "<html>"),
                         "json: invalid character '<' at line 1, column 1"));
    out.push_back(readC1("read of messages that are not a list", test::json_reply(200, R"({"messages":{}})"),
                         R"(json: key "messages": expected an array, found an object)"));
    // The error names the innermost key, "value", and not the path through "messages".
    out.push_back(readC1("read of a value that is not a number",
                         test::json_reply(200, R"({"messages":[{"value":"hot"}]})"),
                         R"(json: key "value": expected a number, found a string)"));
    out.push_back(readC1("read of a negative total", test::json_reply(200, R"({"total":-1})"),
                         R"(json: key "total": expected an unsigned integer, found a negative number)"));
    return out;
}();
QV_EXCHANGE_CASES(Messages, kExchanges);

// For the cases that do not fit a row: another configuration, calls before the request, or a look
// into the decoded page.
class Messages : public testing::Test {
  protected:
    std::unique_ptr<SDK> client(std::string contentType = "application/senml+json") {
        return NewSDK(Config{.BaseURL = srv.url(),
                             .ReaderURL = srv.url(),
                             .HTTPAdapterPrefix = "http",
                             .MsgContentType = std::move(contentType)});
    }
    // GoogleTest builds a new fixture for each test, so `only_request` sees the requests of that
    // test alone.
    test::RecordingServer srv;
};

TEST_F(Messages, EmptyPrefixLeavesItOut) {
    srv.otherwise(Reply{.status = 202});
    auto sdk = NewSDK(Config{.BaseURL = srv.url(), .MsgContentType = "application/json"});
    // An `Error` is true when it holds a failure, so EXPECT_FALSE here means the send succeeded.
    EXPECT_FALSE(sdk->SendMessage("c1.x", "m", "k"));
    EXPECT_EQ(srv.only_request().target, "/channels/c1/messages/x");
}

TEST_F(Messages, SetContentTypeChangesWhatIsSent) {
    srv.otherwise(Reply{.status = 202});
    auto sdk = client();
    // The refused type must leave the client usable: the next call sets another one, and that is
    // what the request carries in place of the SenML type given at construction.
    EXPECT_EQ(sdk->SetContentType("application/xml"), ErrInvalidContentType);
    EXPECT_FALSE(sdk->SetContentType("application/octet-stream"));
    EXPECT_FALSE(sdk->SendMessage("c1", "\x01\x02", "k"));
    EXPECT_EQ(srv.only_request().header("Content-Type"), "application/octet-stream");
}

TEST_F(Messages, EmptyKeySendsNoAuthorization) {
    srv.otherwise(Reply{.status = 202});
    EXPECT_FALSE(client()->SendMessage("c1", "m", ""));
    // The header must be missing, not present with an empty value.
    EXPECT_FALSE(srv.only_request().header("Authorization"));
}

TEST_F(Messages, ReadDecodesThePage) {
    // The page mixes what must be kept apart: a value of 0 and a value of null, an empty string, a
    // false, and a member ("bn") that the record does not have.
    srv.on("GET", "/channels/c1/messages?subtopic=room",
           test::json_reply(200, R"({"total":3,"offset":0,"limit":10,"messages":[
               {"channel":"c1","subtopic":"room","publisher":"p","protocol":"http","name":"temp","unit":"C",
                "time":1600000000.5,"value":0,"bn":"dropped"},
               {"name":"door","bool_value":false,"time":0,"value":null},
               {"name":"label","string_value":"","sum":12}]})"));
    auto page = client()->ReadMessages("c1.room", "k");
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->Total, 3u);
    EXPECT_EQ(page->Limit, 10u);
    ASSERT_TRUE(page->Messages);
    ASSERT_EQ(page->Messages->size(), 3u);
    // A zero that was sent is a reading and stays set, while the null of the second message counts
    // as no value.
    EXPECT_EQ((*page->Messages)[0].Value, 0.0);
    EXPECT_FALSE((*page->Messages)[1].Value);
    EXPECT_EQ((*page->Messages)[1].BoolValue, false);
    // Encoding keeps the value 0, the false and the empty string, but leaves out the second
    // message's time of 0, its null value and the unknown "bn".
    EXPECT_EQ(
        to_json(*page).encoded(),
        R"({"messages":[{"channel":"c1","subtopic":"room","publisher":"p","protocol":"http","name":"temp",)"
        R"("unit":"C","time":1600000000.5,"value":0},{"name":"door","bool_value":false},)"
        R"({"name":"label","string_value":"","sum":12}],"total":3,"offset":0,"limit":10})");
}

TEST(MessagesPage, MessagesLeftOutWhenAbsentOrEmpty) {
    MessagesPage absent;
    MessagesPage empty;
    // Sets the optional to an empty list, which is a different state from `absent` but must encode
    // the same way. The three counts are written even when they are 0.
    empty.Messages.emplace();
    empty.Total = 7;
    EXPECT_EQ(to_json(absent).encoded(), R"({"total":0,"offset":0,"limit":0})");
    EXPECT_EQ(to_json(empty).encoded(), R"({"total":7,"offset":0,"limit":0})");

    // An empty list, a null and a missing member all end in the same encoding, and "Total" is
    // matched despite its capital.
    for (const char* in :
         {R"({"messages":[],"Total":7})", R"({"messages":null,"total":7})", R"({"total":7})"}) {
        MessagesPage p;
        ASSERT_FALSE(json::decode(in, p)) << in;
        EXPECT_EQ(to_json(p).encoded(), R"({"total":7,"offset":0,"limit":0})") << in;
    }
}

TEST(MessagesPage, ConnectionFailureIsReturnedUnchanged) {
    // Sends go to `BaseURL` and reads to `ReaderURL`, so both need a port where nothing listens.
    auto sdk = NewSDK(Config{.BaseURL = "http://127.0.0.1:" + std::to_string(test::unused_port()),
                             .ReaderURL = "http://127.0.0.1:" + std::to_string(test::unused_port()),
                             .HTTPAdapterPrefix = "http"});
    Error send = sdk->SendMessage("c1", "m", "k");
    ASSERT_TRUE(send);
    // The "failed to ..." prefix belongs to an answer with the wrong status. Here no answer came,
    // so the transport error must arrive without it.
    EXPECT_FALSE(send.text().starts_with("failed to publish message")) << send.text();
    auto read = sdk->ReadMessages("c1", "k");
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().text().starts_with("failed to read messages")) << read.error().text();
}

} // namespace
} // namespace qv::sdk
