// The environment's settings: the value forms each kind of variable takes, and the table read
// with an environment of the test's own.
#include "cli/settings.h"
#include "tests/support/app.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

// The value forms each kind of variable takes: a byte count, and a time-out (in ms here).
struct ValueFormRow {
    std::string name; // the text
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> ms;
};

void PrintTo(const ValueFormRow& r, std::ostream* os) {
    *os << '"' << r.name << '"';
}

const std::vector<ValueFormRow> kValueForms = {
    {"0", 0, 0},
    {"4096", 4096, 4096000},
    {"64k", 64 << 10, std::nullopt},
    {"64M", 64 << 20, std::nullopt},
    {"1g", std::uint64_t{1} << 30, std::nullopt},
    {"2.5", std::nullopt, 2500},
    {"0.0001", std::nullopt, 1}, // rounded up: a short time-out never becomes none
    {".5", std::nullopt, 500},
    {"007", 7, 7000},
    {"1000000000", 1000000000, 1000000000000},
    {"1000000000.001", std::nullopt, std::nullopt},
    {"17179869184G", std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt},
    {"K", std::nullopt, std::nullopt},
    {"-1", std::nullopt, std::nullopt},
    {"1 ", std::nullopt, std::nullopt},
    {"2.", std::nullopt, std::nullopt},
    {"1e3", std::nullopt, std::nullopt},
    {"1KB", std::nullopt, std::nullopt},
    {"1m30s", std::nullopt, 90000},
    {"0.5ms", std::nullopt, 1}, // rounded up here too
};

class ValueForm : public testing::TestWithParam<ValueFormRow> {};

TEST_P(ValueForm, IsASizeOrSecondsOrNeither) {
    const ValueFormRow& c = GetParam();
    auto size = parseSize(c.name);
    EXPECT_EQ(size ? std::optional(*size) : std::nullopt, c.size);
    auto secs = parseTimeout(c.name);
    EXPECT_EQ(secs ? std::optional(secs->count()) : std::nullopt, c.ms);
}

INSTANTIATE_TEST_SUITE_P(Settings, ValueForm, testing::ValuesIn(kValueForms), [](const auto& info) {
    return test::rowName(kValueForms, info.index, [](const ValueFormRow& r) { return r.name; });
});

TEST(Settings, ReadFromTheEnvironment) {
    std::map<std::string, std::string> env;
    const Getenv lookup = [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    auto s = readSettings(lookup);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->limits.max_body, std::uint64_t{1} << 30);
    EXPECT_EQ(s->limits.connect, std::chrono::seconds(10));
    EXPECT_EQ(s->limits.idle, std::chrono::seconds(300));
    EXPECT_EQ(s->limits.total.count(), 0);

    env = {{"QUORVANE_MAX_BODY", "64M"}, {"QUORVANE_TIMEOUT", "2"}, {"QUORVANE_IDLE_TIMEOUT", ""}};
    s = readSettings(lookup);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->limits.max_body, std::uint64_t{64} << 20);
    EXPECT_EQ(s->limits.total, std::chrono::seconds(2));
    EXPECT_EQ(s->limits.idle, std::chrono::seconds(300)); // empty counts as unset

    env = {{"QUORVANE_CONNECT_TIMEOUT", "soon"}};
    s = readSettings(lookup);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(),
              "invalid value \"soon\" for QUORVANE_CONNECT_TIMEOUT: expected seconds such as 2 "
              "or 2.5, or a duration such as 500ms, 1m30s or 7d");
}

} // namespace
} // namespace qv::cli
