// The one grammar of durations: what it reads, to the nanosecond, what it refuses, and its text of a
// duration, which it reads back.
#include "pkg/duration/duration.h"
#include "tests/support/app.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <vector>

namespace qv::duration {
namespace {

using std::chrono::nanoseconds;

struct ParseRow {
    const char* name;
    std::string_view text;
    // The count is in nanoseconds. The largest accepted duration, 1000000000 seconds, is 10^18 of
    // them and fits a signed 64-bit integer.
    std::optional<std::int64_t> ns; // nullopt: refused
};

// GoogleTest finds this by argument-dependent lookup, so a failed row shows its name instead of a
// dump of its bytes.
void PrintTo(const ParseRow& r, std::ostream* os) {
    *os << r.name;
}

// Rows at the edges pin the rounding and the limit. 0.0000000001 seconds is a tenth of a
// nanosecond and must give 1, so a remainder rounds up, not to nearest, while zeros past the
// nanosecond add nothing. The limit holds for the sum as well as each term: 999999999s2s is
// 1000000001 seconds. 11575d is 1000080000 seconds. The last row would be one second by value, so
// only its length can refuse it.
const std::vector<ParseRow> kParse = {
    {"bare seconds", "2", 2'000'000'000},
    {"bare decimal seconds", "2.5", 2'500'000'000},
    {"bare fraction", ".5", 500'000'000},
    {"bare zero", "0", 0},
    {"leading zeros", "007", 7'000'000'000},
    {"milliseconds", "500ms", 500'000'000},
    {"seconds", "2s", 2'000'000'000},
    {"minutes", "1m", 60'000'000'000},
    {"hours and minutes", "1h30m", 5'400'000'000'000},
    {"days", "7d", 604'800'000'000'000},
    {"fraction of a minute", "1.5m", 90'000'000'000},
    {"fraction of a day past nine digits", "0.0000000001d", 8'640},
    {"below a nanosecond rounds up", "0.0000000001", 1},
    {"below a nanosecond past 18 digits rounds up", "0.0000000000000000001s", 1},
    {"zeros past a nanosecond stay exact", "1.0000000000000000000s", 1'000'000'000},
    {"repeated terms add up", "1s1s", 2'000'000'000},
    {"the longest", "1000000000", 1'000'000'000'000'000'000},
    {"past the longest", "1000000000.001", std::nullopt},
    {"past the longest in days", "11575d", std::nullopt},
    {"terms past the longest together", "999999999s2s", std::nullopt},
    {"huge number", "99999999999999999999999h", std::nullopt},
    {"empty", "", std::nullopt},
    {"unit alone", "s", std::nullopt},
    {"sign", "-1s", std::nullopt},
    {"plus", "+1s", std::nullopt},
    {"blank", "1 s", std::nullopt},
    {"trailing blank", "1 ", std::nullopt},
    {"dot without digits after", "2.", std::nullopt},
    {"dot alone", ".", std::nullopt},
    {"exponent", "1e3", std::nullopt},
    {"unknown unit", "1w", std::nullopt},
    {"number without unit after a term", "1m30", std::nullopt},
    {"unit in capitals", "1S", std::nullopt},
    {"longer than the cap",
     std::string_view("000000000000000000000000000000000000000000000000000000000000000001s"), std::nullopt},
};

class Parse : public testing::TestWithParam<ParseRow> {};

TEST_P(Parse, ReadsOrRefuses) {
    const ParseRow& r = GetParam();
    auto d = parse(r.text);
    // Comparing optionals lets one check cover both outcomes: a refusal must match nullopt, a
    // value its exact count. The error is read only when there is no value.
    EXPECT_EQ(d ? std::optional(d->count()) : std::nullopt, r.ns) << (d ? "" : d.error().text());
}

INSTANTIATE_TEST_SUITE_P(Duration, Parse, testing::ValuesIn(kParse), [](const auto& info) {
    // ValuesIn keeps the order of the table, so the index of a test is also that of its row.
    return test::rowName(kParse, info.index, [](const ParseRow& r) { return r.name; });
});

TEST(Duration, RefusalsSayWhatIsTaken) {
    EXPECT_EQ(parse("soon").error().text(),
              "expected seconds such as 2 or 2.5, or a duration such as 500ms, 1m30s or 7d");
    // Well formed but one second past the limit, so the message names the limit, not the grammar.
    EXPECT_EQ(parse("1000000001").error().text(), "more than 1000000000 seconds");
}

TEST(Duration, TextInTheLargestWholeUnitReadsBack) {
    using namespace std::chrono_literals;
    // The unit must divide the duration evenly: 90 minutes is no whole number of hours, so it
    // stays 90m, and 1500001 ns is no whole number of milliseconds, so it becomes decimal seconds.
    for (auto [d, text] : {std::pair{nanoseconds(24h), "1d"},
                           {nanoseconds(12h), "12h"},
                           {nanoseconds(90min), "90m"},
                           {nanoseconds(30s), "30s"},
                           {nanoseconds(250ms), "250ms"},
                           {nanoseconds(0), "0s"},
                           {nanoseconds(1'500'001), "0.001500001s"}}) {
        EXPECT_EQ(format(d), text);
        auto back = parse(format(d));
        // Stops the test here, since the next line dereferences the result.
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, d) << text;
    }
}

} // namespace
} // namespace qv::duration
