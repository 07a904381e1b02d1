// The text every layer shows: ASCII case, outside text made fit for a terminal line, URLs with
// their user information hidden.
#include "pkg/text/text.h"

#include <gtest/gtest.h>
#include <utility>

namespace qv::text {
namespace {

TEST(Case, OnlyASCIILettersFold) {
    EXPECT_EQ(lower("Content-TYPE: \xc3\x84Z"), "content-type: \xc3\x84z");
    EXPECT_TRUE(iequals("Location", "lOCATION"));
    EXPECT_FALSE(iequals("\xc3\x84", "\xc3\xa4")); // not a letter of ASCII
    EXPECT_FALSE(iequals("ab", "abc"));
}

TEST(RedactURL, HidesUserInformation) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://u:p@h/x", "http://[redacted]@h/x"},
        {"alice:pw@host:8080/things", "[redacted]@host:8080/things"},
        {"alice@host", "[redacted]@host"},
        {"https://u:p/a?b#c@d@host/x", "https://[redacted]@host/x"},
        // A password may hold "@" and then "/": everything up to the last "@" is hidden.
        {"https://alice:@pw/1@host", "https://[redacted]@host"},
        {"https://u:p@host/x@y", "https://[redacted]@y"},
        {"host/path@x", "[redacted]@x"}, // more hidden than needed, never less
        {"a:b@c://d", "[redacted]@c://d"},
        {"http://host/x", "http://host/x"},
        {"", ""},
    };
    for (auto [in, want] : cases)
        EXPECT_EQ(redact_url(in), want) << in;
}

TEST(Visible, EscapesControlsAndBrokenUTF8) {
    EXPECT_EQ(visible("a\nb\tc\r\x1b\x7f\xc2\x85\xc2\xa0\xe2\x82\xac\xff\xe2\x82"),
              "a\\x0ab\\x09c\\x0d\\x1b\\x7f\\xc2\\x85\xc2\xa0\xe2\x82\xac\\xff\\xe2\\x82");
}

} // namespace
} // namespace qv::text
