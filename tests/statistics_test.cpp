#include "quarn_profile/statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

using quarn_profile::CycleInterval;
using quarn_profile::percentile;
using quarn_profile::union_length;

TEST(UnionLength, WorkedCases) {
    struct Case {
        std::vector<CycleInterval> intervals;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{{0, 10}, {10, 20}}, 20},
        {{{0, 20}, {0, 30}}, 30},
        {{{0, 10}, {10, 20}, {0, 8}, {8, 16}}, 20},
        {{{0, 20}, {10, 50}}, 50},
        {{{0, 100}, {10, 20}}, 100},
        {{{0, 10}, {20, 25}}, 15},
        {{{0, 10}, {15, 15}, {20, 25}}, 15},
        {{{7, 7}}, 0},
        {{{20, 25}, {0, 10}, {5, 6}}, 15},
    };
    for (auto c : cases) {
        EXPECT_EQ(union_length(c.intervals), c.expected);
        EXPECT_TRUE(std::is_sorted(c.intervals.begin(), c.intervals.end()));
    }
}

TEST(UnionLength, MatchesANaiveCoverCount) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::vector<CycleInterval> intervals(rng() % 12);
        std::set<std::uint64_t> covered;
        for (auto& interval : intervals) {
            interval.start = rng() % 200;
            interval.end = interval.start + rng() % 30;
            for (auto c = interval.start; c < interval.end; ++c) {
                covered.insert(c);
            }
        }
        std::shuffle(intervals.begin(), intervals.end(), rng);
        ASSERT_EQ(union_length(intervals), covered.size()) << "round " << round;
    }
}

TEST(Percentile, NearestRankBelow) {
    struct Case {
        std::size_t length;
        std::size_t p50_index, p95_index;
    };
    for (const Case c : {Case{1, 0, 0}, Case{2, 0, 0}, Case{3, 1, 1}, Case{10, 4, 8},
                         Case{20, 9, 18}, Case{21, 10, 19}, Case{100, 49, 94}}) {
        std::vector<std::uint32_t> sorted(c.length);
        for (std::size_t i = 0; i < c.length; ++i) {
            sorted[i] = static_cast<std::uint32_t>(i * 3 + 1);
        }
        EXPECT_EQ(percentile(sorted, 50), sorted[c.p50_index]) << c.length;
        EXPECT_EQ(percentile(sorted, 95), sorted[c.p95_index]) << c.length;
        EXPECT_EQ(percentile(sorted, 0), sorted.front());
        EXPECT_EQ(percentile(sorted, 100), sorted.back());
    }
}

TEST(Percentile, SmallLists) {
    EXPECT_EQ(percentile({}, 50), 0U);
    const std::vector<std::uint32_t> one = {7};
    EXPECT_EQ(percentile(one, 0), 7U);
    EXPECT_EQ(percentile(one, 95), 7U);
    const std::vector<std::uint32_t> two = {10, 20};
    EXPECT_EQ(percentile(two, 50), 10U);
    EXPECT_EQ(percentile(two, 95), 10U);
    const std::vector<std::uint32_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(percentile(ten, 50), 5U);
    EXPECT_EQ(percentile(ten, 95), 9U);
    // Out of range reads the largest rather than past the end.
    EXPECT_EQ(percentile(ten, 250), 10U);
}

}  // namespace
