// The client core: URL composition, the content type and the request headers.
#include "pkg/sdk/qvsdk.h"
#include "pkg/sdk/sdk.h"
#include "tests/support/app.h"
#include "tests/support/server.h"

#include <gtest/gtest.h>

namespace qv::sdk {
namespace {

TEST(CreateURL, PrefixAndSlashes) {
    EXPECT_EQ(createURL("http://b", "", "users"), "http://b/users");
    EXPECT_EQ(createURL("http://b", "api", "users"), "http://b/api/users");
    // Slashes are not normalized, so a base URL that ends in one yields "//". The last part may
    // carry a query, which passes through unchanged.
    EXPECT_EQ(createURL("http://b/", "", "users"), "http://b//users");
    EXPECT_EQ(createURL("http://b", "a/b", "things?offset=0"), "http://b/a/b/things?offset=0");
}

// Values in URLs: a path segment keeps pchar and encodes the rest; subtopic levels keep their
// slashes; a query value keeps "&" and "=" and encodes what a query reads otherwise.
struct URLValueCase {
    std::string_view in, segment, levels, query;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. PrintToString escapes unprintable bytes.
void PrintTo(const URLValueCase& c, std::ostream* os) {
    *os << testing::PrintToString(std::string(c.in));
}

// Dots are encoded only where they form a whole level "." or "..". In "../x" the segment form
// encodes the slash, so the dots stay: "..%2Fx". The levels form keeps the slash, so the first
// level is exactly ".." and becomes "%2E%2E/x". Bytes are encoded one by one without a UTF-8
// check, so a lone 0xFF gives "%FF".
const URLValueCase kURLValues[] = {
    {"", "", "", ""},
    {"abc-._~", "abc-._~", "abc-._~", "abc-._~"},
    {"!$&'()*+,;=:@", "!$&'()*+,;=:@", "!$&'()*+,;=:@", "!$&'()*%2B,;=:@"},
    {".", "%2E", "%2E", "%2E"},
    {"..", "%2E%2E", "%2E%2E", "%2E%2E"},
    {"...", "...", "...", "..."},
    {"a/b", "a%2Fb", "a/b", "a/b"},
    {"../x", "..%2Fx", "%2E%2E/x", "%2E%2E/x"},
    {"a//b", "a%2F%2Fb", "a//b", "a//b"},
    {"a b?c#d%e", "a%20b%3Fc%23d%25e", "a%20b%3Fc%23d%25e", "a%20b?c%23d%25e"},
    {"\"<>\\^`{|}[]", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D",
     "%22%3C%3E%5C%5E%60%7B%7C%7D[]"},
    {"\x01\x7f\xc3\xa9\xff", "%01%7F%C3%A9%FF", "%01%7F%C3%A9%FF", "%01%7F%C3%A9%FF"},
};

class URLValues : public testing::TestWithParam<URLValueCase> {};

TEST_P(URLValues, Encoding) {
    const URLValueCase& c = GetParam();
    EXPECT_EQ(pathSegment(c.in), c.segment);
    EXPECT_EQ(pathLevels(c.in), c.levels);
    // The flag selects the query rules: "+" becomes "%2B", while "?", "[" and "]" stay.
    EXPECT_EQ(pathLevels(c.in, true), c.query);
}

INSTANTIATE_TEST_SUITE_P(Table, URLValues, testing::ValuesIn(kURLValues),
                         [](const testing::TestParamInfo<URLValueCase>& info) {
                             return test::rowName(kURLValues, info.index, [](const URLValueCase& c) {
                                 return "in " + std::string(c.in);
                             });
                         });

TEST(QueryValue, Encoding) {
    // "+" is encoded because query decoders commonly read it as a space.
    EXPECT_EQ(queryValue("a b&c=d+e#f%"), "a%20b&c=d%2Be%23f%25");
}

TEST(SetContentType, AcceptsExactlyThreeTypes) {
    auto s = NewSDK(Config{});
    EXPECT_FALSE(s->SetContentType("application/senml+json"));
    EXPECT_FALSE(s->SetContentType("application/json"));
    EXPECT_FALSE(s->SetContentType("application/octet-stream"));
    EXPECT_EQ(s->SetContentType("application/xml"), ErrInvalidContentType);
    // The comparison is case-sensitive, although media types in general are not.
    EXPECT_EQ(s->SetContentType("Application/JSON"), ErrInvalidContentType);
    EXPECT_EQ(ErrInvalidContentType.text(), "Unknown Content Type");
}

TEST(SendRequest, HeaderValuesThatWouldBreakTheHeaderBlockAreRefused) {
    test::RecordingServer srv;
    auto s = NewSDK(Config{.BaseURL = srv.url()});
    // The second token needs its explicit length of 3, as a plain literal would end at the NUL and
    // lose the case.
    for (const std::string& token :
         {std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("a\nb")}) {
        auto r = s->User(token);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "invalid value for header Authorization: it contains a line break or NUL character");
    }
    // The value is refused before anything is sent.
    EXPECT_TRUE(srv.requests().empty());
}

} // namespace
} // namespace qv::sdk
