/*
 * Draws 5000 names from one seeded generator and checks that each has lower-case letters, exactly
 * one underscore and 8 to 27 characters, then that two generators with the same seed begin alike.
 */
#include "pkg/namegen/namegen.h"

#include <gtest/gtest.h>
#include <set>

namespace qv::namegen {
namespace {

TEST(NameGenerator, ShapeOfEveryName) {
    Generator g(42);
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        std::string n = g.name();
        seen.insert(n);
        ASSERT_GE(n.size(), 8u) << n;
        ASSERT_LE(n.size(), 27u) << n;
        auto us = n.find('_');
        ASSERT_NE(us, std::string::npos) << n;
        // Searching on from the first underscore rules out a second.
        ASSERT_EQ(n.find('_', us + 1), std::string::npos) << n;
        for (char c : n)
            ASSERT_TRUE(c == '_' || (c >= 'a' && c <= 'z')) << n;
    }
    EXPECT_GT(seen.size(), 1000u); // names vary
}

TEST(NameGenerator, SeededRunsRepeat) {
    EXPECT_EQ(Generator(7).name(), Generator(7).name());
}

} // namespace
} // namespace qv::namegen
