// The text every layer shows: ASCII case, outside text made fit for a terminal line, URLs with
// their user information hidden.
#include "pkg/text/text.h"
#include "tests/support/app.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qv::text {
namespace {

TEST(Case, OnlyASCIILettersFold) {
    // The two bytes are a UTF-8 capital A with diaeresis and must come through unchanged. Z ends
    // the hex escape; a letter from A to F there would be read as part of it.
    EXPECT_EQ(lower("Content-TYPE: \xc3\x84Z"), "content-type: \xc3\x84z");
    EXPECT_TRUE(iequals("Location", "lOCATION"));
    EXPECT_FALSE(iequals("\xc3\x84", "\xc3\xa4")); // not a letter of ASCII
    EXPECT_FALSE(iequals("ab", "abc"));
}

// One row: the label, the URL given to redact_url and the text expected back.
struct RedactCase {
    const char* name;
    std::string_view url, shown;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const RedactCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<RedactCase> kRedactions = {
    {"user and password", "http://u:p@h/x", "http://[redacted]@h/x"},
    {"no scheme", "alice:pw@host:8080/things", "[redacted]@host:8080/things"},
    {"user alone", "alice@host", "[redacted]@host"},
    {"password with path characters", "https://u:p/a?b#c@d@host/x", "https://[redacted]@host/x"},
    // A password may hold "@" and then "/": everything up to the last "@" is hidden.
    {"password with at and slash", "https://alice:@pw/1@host", "https://[redacted]@host"},
    {"at in the path", "https://u:p@host/x@y", "https://[redacted]@y"},
    {"more hidden than needed, never less", "host/path@x", "[redacted]@x"},
    {"scheme after the user information", "a:b@c://d", "[redacted]@c://d"},
    {"nothing to hide", "http://host/x", "http://host/x"},
    {"empty", "", ""},
};

class RedactURL : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactURL, HidesUserInformation) {
    EXPECT_EQ(redact_url(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Text, RedactURL, testing::ValuesIn(kRedactions), [](const auto& info) {
    return test::rowName(kRedactions, info.index, [](const RedactCase& c) { return c.name; });
});

// An empty decoded means that percent_decode must refuse the text.
struct PercentCase {
    const char* name;
    std::string_view text;
    Percent where;
    std::optional<std::string> decoded;
};

void PrintTo(const PercentCase& c, std::ostream* os) {
    *os << c.name;
}

// Path and Query differ on the same input: "100%" is refused in a path but kept in a query, and
// "+" becomes a blank only in a query. In "%4x%41" the first escape lacks a second hex digit and
// stays, while %41 still decodes to A. The first row gives the length 6 because a plain literal
// would stop at the NUL.
const std::vector<PercentCase> kPercent = {
    {"path escapes either case", "a%2Fb%2fc%00", Percent::Path, std::string("a/b/c\0", 6)},
    {"path plus stays", "a+b", Percent::Path, "a+b"},
    {"path stray percent", "100%", Percent::Path, std::nullopt},
    {"path one digit", "%4", Percent::Path, std::nullopt},
    {"path no hex", "%zz", Percent::Path, std::nullopt},
    {"query plus is a blank", "a+b%2B", Percent::Query, "a b+"},
    {"query stray percent stays", "100%", Percent::Query, "100%"},
    {"query one digit stays", "%4x%41", Percent::Query, "%4xA"},
    {"empty", "", Percent::Path, ""},
};

class PercentDecode : public testing::TestWithParam<PercentCase> {};

TEST_P(PercentDecode, DecodesOrRefuses) {
    // Compares optionals, so a refusal and an empty result are told apart: the "empty" row expects
    // a present, empty string.
    EXPECT_EQ(percent_decode(GetParam().text, GetParam().where), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(Text, PercentDecode, testing::ValuesIn(kPercent), [](const auto& info) {
    return test::rowName(kPercent, info.index, [](const PercentCase& c) { return c.name; });
});

// Escaping goes byte by byte: U+0085 is a control character in valid UTF-8, yet it shows as two
// escapes. The no-break space and the euro sign pass unchanged, while the lone \xff and the euro
// sign cut short after two bytes are escaped.
TEST(Visible, EscapesControlsAndBrokenUTF8) {
    EXPECT_EQ(visible("a\nb\tc\r\x1b\x7f\xc2\x85\xc2\xa0\xe2\x82\xac\xff\xe2\x82"),
              "a\\x0ab\\x09c\\x0d\\x1b\\x7f\\xc2\\x85\xc2\xa0\xe2\x82\xac\\xff\\xe2\\x82");
}

} // namespace
} // namespace qv::text
