// The messages operations against a recording server: URLs, headers, the raw body, statuses and
// the page that the reader returns.
#include "pkg/sdk/qvsdk.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>

namespace qv::sdk {
namespace {

using test::Reply;

class Messages : public testing::Test {
  protected:
    std::unique_ptr<SDK> client(std::string contentType = "application/senml+json") {
        return NewSDK(Config{.BaseURL = srv.url(),
                             .ReaderURL = srv.url(),
                             .HTTPAdapterPrefix = "http",
                             .MsgContentType = std::move(contentType)});
    }
    test::RecordingServer srv;
};

TEST_F(Messages, ChannelArgumentBecomesPathAndSubtopic) {
    struct Case {
        const char* channel;
        const char* sendTarget;
        const char* readTarget;
    };
    const Case cases[] = {
        {"c1", "/http/channels/c1/messages", "/channels/c1/messages"},
        {"c1.temp.room1", "/http/channels/c1/messages/temp/room1",
         "/channels/c1/messages?subtopic=temp/room1"},
        {"c1.", "/http/channels/c1/messages/", "/channels/c1/messages?subtopic="},
        {"c1.a..b", "/http/channels/c1/messages/a//b", "/channels/c1/messages?subtopic=a//b"},
        {".a", "/http/channels//messages/a", "/channels//messages?subtopic=a"},
        {"", "/http/channels//messages", "/channels//messages"},
        // Each value stays what it is: the identifier one segment, each level one segment.
        {"c%201.a%2Fb", "/http/channels/c%25201/messages/a%252Fb",
         "/channels/c%25201/messages?subtopic=a%252Fb"},
        {"x/y.a/b.c", "/http/channels/x%2Fy/messages/a/b/c", "/channels/x%2Fy/messages?subtopic=a/b/c"},
        {"c 1.x+y#z", "/http/channels/c%201/messages/x+y%23z", "/channels/c%201/messages?subtopic=x%2By%23z"},
    };
    srv.otherwise([](const test::RecordedRequest& r) {
        return r.method == "POST" ? Reply{.status = 202} : test::json_reply(200, "{}");
    });
    auto sdk = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        srv.clear_requests();
        EXPECT_FALSE(sdk->SendMessage(c.channel, "[]", "thing-key"));
        auto page = sdk->ReadMessages(c.channel, "thing-key");
        EXPECT_TRUE(page) << page.error().text();

        auto reqs = srv.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, c.sendTarget);
        EXPECT_EQ(reqs[1].method, "GET");
        EXPECT_EQ(reqs[1].target, c.readTarget);
        for (const auto& r : reqs) {
            EXPECT_EQ(r.header("Authorization"), "thing-key");
            EXPECT_EQ(r.header("Content-Type"), "application/senml+json");
        }
        EXPECT_EQ(reqs[1].body, "");
    }
}

TEST_F(Messages, EmptyPrefixLeavesItOut) {
    srv.otherwise(Reply{.status = 202});
    auto sdk = NewSDK(Config{.BaseURL = srv.url(), .MsgContentType = "application/json"});
    EXPECT_FALSE(sdk->SendMessage("c1.x", "m", "k"));
    EXPECT_EQ(srv.only_request().target, "/channels/c1/messages/x");
}

TEST_F(Messages, SendsTheMessageByteForByte) {
    std::string big(5u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 % 251);
    const std::string bodies[] = {
        R"([{"bn":"room:","n":"temp","u":"Cel","v":21.5}])",
        "not json at all {",
        std::string("nul\0inside\r\n\xff\xfe", 14),
        "",
        big,
    };
    srv.otherwise(Reply{.status = 202});
    auto sdk = client();
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.size());
        srv.clear_requests();
        EXPECT_FALSE(sdk->SendMessage("c1", body, "k"));
        auto req = srv.only_request();
        EXPECT_TRUE(req.body == body) << "received " << req.body.size() << " bytes";
        EXPECT_EQ(req.header("Content-Type"), "application/senml+json");
    }
}

TEST_F(Messages, ContentTypeIsTheClientsOwn) {
    srv.on("POST", "/http/channels/c1/messages", Reply{.status = 202});
    srv.on("GET", "/channels/c1/messages", test::json_reply(200, "{}"));
    for (const char* ct : {"application/json", "text/plain", ""}) {
        SCOPED_TRACE(ct);
        srv.clear_requests();
        auto sdk = client(ct);
        EXPECT_FALSE(sdk->SendMessage("c1", std::string(10000, 'x'), "k"));
        EXPECT_TRUE(sdk->ReadMessages("c1", "k"));
        auto reqs = srv.requests();
        ASSERT_EQ(reqs.size(), 2u);
        for (const auto& r : reqs) {
            if (*ct == '\0')
                EXPECT_FALSE(r.header("Content-Type")) << r.method << " sent " << *r.header("Content-Type");
            else
                EXPECT_EQ(r.header("Content-Type"), ct) << r.method;
        }
        EXPECT_EQ(reqs[0].body.size(), 10000u);
    }
}

TEST_F(Messages, SetContentTypeChangesWhatIsSent) {
    srv.otherwise(Reply{.status = 202});
    auto sdk = client();
    EXPECT_EQ(sdk->SetContentType("application/xml"), ErrInvalidContentType);
    EXPECT_FALSE(sdk->SetContentType("application/octet-stream"));
    EXPECT_FALSE(sdk->SendMessage("c1", "\x01\x02", "k"));
    EXPECT_EQ(srv.only_request().header("Content-Type"), "application/octet-stream");
}

TEST_F(Messages, EmptyKeySendsNoAuthorization) {
    srv.otherwise(Reply{.status = 202});
    EXPECT_FALSE(client()->SendMessage("c1", "m", ""));
    EXPECT_FALSE(srv.only_request().header("Authorization"));
}

TEST_F(Messages, PublishSucceedsOnlyOn202) {
    const std::pair<int, const char*> cases[] = {
        {202, ""},
        {200, "failed to publish message : 200 OK"},
        {201, "failed to publish message : 201 Created"},
        {403, "failed to publish message : 403 Forbidden"},
        {415, "failed to publish message : 415 Unsupported Media Type"},
    };
    auto sdk = client();
    for (auto [status, want] : cases) {
        srv.otherwise(Reply{.status = status, .body = "ignored {"});
        Error err = sdk->SendMessage("c1", "m", "k");
        EXPECT_EQ(err ? err.text() : "", want) << status;
    }
}

TEST_F(Messages, ReadFailures) {
    const std::pair<Reply, const char*> cases[] = {
        {Reply{.status = 403}, "failed to read messages : 403 Forbidden"},
        {test::json_reply(202, "{}"), "failed to read messages : 202 Accepted"},
        {test::json_reply(404, R"({"error":"no channel"})"), "failed to read messages : 404 Not Found"},
        {test::json_reply(200, "<html>"), "json: "},
        {test::json_reply(200, R"({"messages":{}})"),
         R"(json: key "messages": expected an array, found an object)"},
        {test::json_reply(200, R"({"messages":[{"value":"hot"}]})"),
         R"(json: key "value": expected a number, found a string)"},
        {test::json_reply(200, R"({"total":-1})"), R"(json: key "total": )"},
    };
    auto sdk = client();
    for (const auto& [reply, want] : cases) {
        srv.otherwise(reply);
        auto page = sdk->ReadMessages("c1", "k");
        ASSERT_FALSE(page) << reply.body;
        EXPECT_TRUE(page.error().text().starts_with(want)) << page.error().text();
    }
}

TEST_F(Messages, ReadDecodesThePage) {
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
    EXPECT_EQ((*page->Messages)[0].Value, 0.0);
    EXPECT_FALSE((*page->Messages)[1].Value);
    EXPECT_EQ((*page->Messages)[1].BoolValue, false);
    EXPECT_EQ(
        to_json(*page).encoded(),
        R"({"messages":[{"channel":"c1","subtopic":"room","publisher":"p","protocol":"http","name":"temp",)"
        R"("unit":"C","time":1600000000.5,"value":0},{"name":"door","bool_value":false},)"
        R"({"name":"label","string_value":"","sum":12}],"total":3,"offset":0,"limit":10})");
}

TEST(MessagesPage, MessagesLeftOutWhenAbsentOrEmpty) {
    MessagesPage absent;
    MessagesPage empty;
    empty.Messages.emplace();
    empty.Total = 7;
    EXPECT_EQ(to_json(absent).encoded(), R"({"total":0,"offset":0,"limit":0})");
    EXPECT_EQ(to_json(empty).encoded(), R"({"total":7,"offset":0,"limit":0})");

    for (const char* in :
         {R"({"messages":[],"Total":7})", R"({"messages":null,"total":7})", R"({"total":7})"}) {
        MessagesPage p;
        ASSERT_FALSE(json::decode(in, p)) << in;
        EXPECT_EQ(to_json(p).encoded(), R"({"total":7,"offset":0,"limit":0})") << in;
    }
}

TEST(MessagesPage, ConnectionFailureIsReturnedUnchanged) {
    auto sdk = NewSDK(Config{.BaseURL = "http://127.0.0.1:" + std::to_string(test::unused_port()),
                             .ReaderURL = "http://127.0.0.1:" + std::to_string(test::unused_port()),
                             .HTTPAdapterPrefix = "http"});
    Error send = sdk->SendMessage("c1", "m", "k");
    ASSERT_TRUE(send);
    EXPECT_FALSE(send.text().starts_with("failed to publish message")) << send.text();
    auto read = sdk->ReadMessages("c1", "k");
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().text().starts_with("failed to read messages")) << read.error().text();
}

} // namespace
} // namespace qv::sdk
