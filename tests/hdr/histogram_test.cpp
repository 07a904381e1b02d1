#include "pkg/hdr/histogram.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

namespace qv::hdr {
namespace {

// The exact percentile of sorted samples, as the histogram defines it.
std::uint64_t exact(const std::vector<std::uint64_t>& sorted, double percent) {
    const auto n = static_cast<double>(sorted.size());
    auto k = static_cast<std::size_t>(std::max(1.0, std::ceil(percent / 100 * n)));
    return sorted[k - 1];
}

TEST(Histogram, EmptyIsZero) {
    auto h = std::make_unique<Histogram>();
    EXPECT_EQ(h->count(), 0u);
    EXPECT_EQ(h->percentile(99), 0u);
    EXPECT_EQ(h->max(), 0u);
}

TEST(Histogram, SmallValuesAreExact) {
    auto h = std::make_unique<Histogram>();
    for (std::uint64_t v = 1; v <= 100; ++v)
        h->record(v);
    EXPECT_EQ(h->percentile(50), 50u);
    EXPECT_EQ(h->percentile(99), 99u);
    EXPECT_EQ(h->percentile(100), 100u);
    EXPECT_EQ(h->percentile(0), 1u);
    EXPECT_EQ(h->max(), 100u);
}

// Values spread over seven powers of ten, heavy-tailed: each percentile is the exact one or above
// it by less than a thousandth, and never below it.
TEST(Histogram, PercentilesWithinATenthOfAPerCent) {
    std::mt19937_64 rng(5);
    std::lognormal_distribution<double> dist(8.0, 2.5);
    std::vector<std::uint64_t> values;
    auto h = std::make_unique<Histogram>();
    for (int i = 0; i < 200000; ++i) {
        const auto v = std::min<std::uint64_t>(static_cast<std::uint64_t>(dist(rng)), Histogram::kHighest);
        values.push_back(v);
        h->record(v);
    }
    std::sort(values.begin(), values.end());
    for (double p : {1.0, 10.0, 50.0, 90.0, 99.0, 99.9, 99.99, 100.0}) {
        const std::uint64_t want = exact(values, p), got = h->percentile(p);
        EXPECT_GE(got, want) << p;
        EXPECT_LE(static_cast<double>(got - want), static_cast<double>(want) / 1024 + 1) << p;
    }
    EXPECT_EQ(h->max(), values.back());
    EXPECT_EQ(h->count(), values.size());
}

TEST(Histogram, ValuesPastTheRangeCountAtItsTop) {
    auto h = std::make_unique<Histogram>();
    h->record(1);
    h->record(UINT64_MAX);
    EXPECT_EQ(h->count(), 2u);
    EXPECT_EQ(h->max(), UINT64_MAX);
    EXPECT_GE(h->percentile(100), Histogram::kHighest - Histogram::kHighest / 1024);
    EXPECT_EQ(h->percentile(50), 1u);
}

} // namespace
} // namespace qv::hdr
