// The client core: URL composition, the content type and the request headers.
#include "pkg/sdk/sdk.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>

namespace qv::sdk {
namespace {

TEST(CreateURL, PrefixAndSlashes) {
    EXPECT_EQ(createURL("http://b", "", "users"), "http://b/users");
    EXPECT_EQ(createURL("http://b", "api", "users"), "http://b/api/users");
    EXPECT_EQ(createURL("http://b/", "", "users"), "http://b//users");
    EXPECT_EQ(createURL("http://b", "a/b", "things?offset=0"), "http://b/a/b/things?offset=0");
}

TEST(SetContentType, AcceptsExactlyThreeTypes) {
    auto s = NewSDK(Config{});
    EXPECT_FALSE(s->SetContentType("application/senml+json"));
    EXPECT_FALSE(s->SetContentType("application/json"));
    EXPECT_FALSE(s->SetContentType("application/octet-stream"));
    EXPECT_EQ(s->SetContentType("application/xml"), ErrInvalidContentType);
    EXPECT_EQ(s->SetContentType("Application/JSON"), ErrInvalidContentType);
    EXPECT_EQ(ErrInvalidContentType.text(), "Unknown Content Type");
}

TEST(SendRequest, HeaderValuesThatWouldBreakTheHeaderBlockAreRefused) {
    test::RecordingServer srv;
    auto s = NewSDK(Config{.BaseURL = srv.url()});
    for (const std::string& token :
         {std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("a\nb")}) {
        auto r = s->User(token);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "invalid value for header Authorization: it contains a line break or NUL character");
    }
    EXPECT_TRUE(srv.requests().empty());
}

} // namespace
} // namespace qv::sdk
