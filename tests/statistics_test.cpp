#include "quarn_profile/statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "running_stats.hpp"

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

// ---------------------------------------------------------------------------
// Running statistics of the analyses' hot passes

using quarn_profile::detail::CycleMultiset;
using quarn_profile::detail::IntervalUnion;

TEST(IntervalUnion, MatchesUnionLengthWhateverTheOrder) {
    std::mt19937_64 rng(12);
    for (int round = 0; round < 400; ++round) {
        // Runs of ascending intervals (as one tile's samples), overlapping
        // other runs or not, with now and then a step back in time, an empty
        // or reversed interval, or a run out of order altogether.
        IntervalUnion running;
        std::vector<CycleInterval> all;
        const std::uint64_t runs = 1 + rng() % 12;
        const bool shuffled = rng() % 4 == 0;
        const std::uint64_t drift = rng() % 3 == 0 ? 5000 : 40;
        for (std::uint64_t run = 0; run < runs; ++run) {
            std::uint64_t cursor = rng() % drift;
            std::vector<CycleInterval> intervals(rng() % 150);
            for (auto& interval : intervals) {
                cursor = rng() % 20 == 0 ? cursor - std::min<std::uint64_t>(cursor, rng() % 100)
                                         : cursor + rng() % 60;
                interval.start = cursor;
                interval.end = rng() % 25 == 0 ? cursor - std::min<std::uint64_t>(cursor, 3)
                                               : cursor + rng() % 50;
            }
            if (shuffled) {
                std::shuffle(intervals.begin(), intervals.end(), rng);
            }
            for (const auto& interval : intervals) {
                running.add(run, interval.start, interval.end);
                if (interval.end > interval.start) {
                    all.push_back(interval);
                }
            }
        }
        ASSERT_EQ(running.length(), union_length(all)) << "round " << round;
    }
}

TEST(CycleMultiset, PercentilesMatchASortedList) {
    std::mt19937_64 rng(13);
    constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    // Narrow and wide, creeping outwards either way, sparse then dense,
    // clustered with outliers, and pressed against either end of the range.
    const std::vector<std::function<std::uint32_t(std::uint64_t, std::uint64_t)>> shapes = {
        [&](std::uint64_t, std::uint64_t) { return static_cast<std::uint32_t>(500 + rng() % 40); },
        [&](std::uint64_t, std::uint64_t) { return static_cast<std::uint32_t>(rng()); },
        [&](std::uint64_t i, std::uint64_t) { return static_cast<std::uint32_t>(1000 + 3 * i); },
        [&](std::uint64_t i, std::uint64_t n) { return static_cast<std::uint32_t>(9 * (n - i)); },
        [&](std::uint64_t i, std::uint64_t) {
            return static_cast<std::uint32_t>(i < 3 ? rng() % 100'000 : rng() % 2000);
        },
        [&](std::uint64_t, std::uint64_t) {
            return static_cast<std::uint32_t>(rng() % 50 == 0 ? rng() % 3'000'000
                                                              : 700 + rng() % 90);
        },
        [&](std::uint64_t, std::uint64_t) {
            return static_cast<std::uint32_t>(top - rng() % 3000);
        },
        [&](std::uint64_t, std::uint64_t) {
            return static_cast<std::uint32_t>(rng() % 2 == 0 ? rng() % 10 : top - rng() % 10);
        },
        // A cluster that moves far away half-way, and one that spreads
        // wider than any count table.
        [&](std::uint64_t i, std::uint64_t n) {
            return static_cast<std::uint32_t>((2 * i < n ? 1000 : 5'000'000) + rng() % 3000);
        },
        [&](std::uint64_t, std::uint64_t) {
            return static_cast<std::uint32_t>(rng() % 4 == 0 ? rng() % 400'000 : 9000 + rng() % 50);
        },
        // Many equal values.
        [&](std::uint64_t i, std::uint64_t) {
            return static_cast<std::uint32_t>(i % 97 == 0 ? rng() % 100'000 : 777);
        },
    };
    std::vector<std::uint32_t> scratch;
    for (int round = 0; round < 300; ++round) {
        const auto& shape = shapes[static_cast<std::size_t>(round) % shapes.size()];
        const std::uint64_t n = rng() % 3 == 0 ? rng() % 20 : rng() % 150'000;
        CycleMultiset multiset;
        std::vector<std::uint32_t> values;
        for (std::uint64_t i = 0; i < n; ++i) {
            values.push_back(shape(i, n));
            multiset.add(values.back());
        }
        std::sort(values.begin(), values.end());
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " values");
        ASSERT_EQ(multiset.size(), n);
        const auto ranks = multiset.median_and_p95(scratch);
        EXPECT_EQ(ranks.median, percentile(values, 50));
        EXPECT_EQ(ranks.p95, percentile(values, 95));
        EXPECT_EQ(multiset.lowest(), values.empty() ? 0 : values.front());
        EXPECT_EQ(multiset.highest(), values.empty() ? 0 : values.back());
        EXPECT_EQ(multiset.sum(), std::accumulate(values.begin(), values.end(), std::uint64_t{0}));
    }
}

}  // namespace
