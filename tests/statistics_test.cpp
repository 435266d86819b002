/*
 * Checks the statistics helpers of quarn_profile against slow references. union_length is checked
 * against a set of covered cycles. percentile and percentile_rank are checked against a
 * nearest-rank-below index computed in 128 bits. The running structures (IntervalUnion,
 * CycleMultiset, cycle_buckets, describe_cycles, CycleLists, AscendingUnion) are checked against
 * union_length or a sorted copy. Every random round comes from a fixed-seed mt19937_64, so a
 * failure reproduces from the round number printed with it. value_shapes supplies the value
 * distributions shared by the percentile tests, and described_by_sorting builds the
 * CycleDescription they must match.
 */
#include "quarn_profile/statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "query/cycle_lists.hpp"
#include "running_stats.hpp"

namespace {

using quarn_profile::CycleInterval;
using quarn_profile::percentile;
using quarn_profile::union_length;

// Intervals are half-open, so touching ones add up without double counting, and an empty one such
// as {15, 15} or {7, 7} adds nothing. Case four, once sorted, is [0,8) [0,10) [8,16) [10,20),
// which merges into [0,20) and gives 20.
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
    // Each case is copied because union_length must leave its argument sorted, as the next check
    // requires. The last case is given out of order, so it only passes if the call sorts it in
    // place.
    for (auto c : cases) {
        EXPECT_EQ(union_length(c.intervals), c.expected);
        EXPECT_TRUE(std::is_sorted(c.intervals.begin(), c.intervals.end()));
    }
}

TEST(UnionLength, MatchesANaiveCoverCount) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 2000; ++round) {
        // Up to 11 intervals that start below 200 and last under 30 cycles, so overlaps are
        // common.
        std::vector<CycleInterval> intervals(rng() % 12);
        std::set<std::uint64_t> covered;
        for (auto& interval : intervals) {
            interval.start = rng() % 200;
            interval.end = interval.start + rng() % 30;
            // The reference marks every integer cycle c with start <= c < end. A cycle covered by
            // several intervals is counted once, and a zero-length interval adds none.
            for (auto c = interval.start; c < interval.end; ++c) {
                covered.insert(c);
            }
        }
        // Shuffled after counting, so union_length sees the intervals in no particular order.
        std::shuffle(intervals.begin(), intervals.end(), rng);
        ASSERT_EQ(union_length(intervals), covered.size()) << "round " << round;
    }
}

// The values i * 3 + 1 are distinct, so matching a value pins the index, which is floor((length -
// 1) * p / 100). For length 10 at 95 that is floor(8.55) = 8, and for length 2 at 95 it is
// floor(0.95) = 0. At 0 the index is the first and at 100 the last.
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

TEST(Percentile, RankIsExactForEveryCount) {
    // Counts of merged calibration partials can exceed 2^64 / 100.
    std::mt19937_64 random(12);
    // Both large counts make (count - 1) * 100 exceed 2^64, so a rank built from a 64-bit product
    // would wrap there.
    std::vector<std::uint64_t> counts = {1, 2, 101, std::numeric_limits<std::uint64_t>::max(),
                                         std::numeric_limits<std::uint64_t>::max() / 100 + 2};
    for (int i = 0; i < 2000; ++i) {
        // Shifting right by a random 0 to 63 bits spreads the counts over every magnitude, down to
        // 0 and 1.
        counts.push_back(random() >> (random() % 64));
    }
    for (const std::uint64_t count : counts) {
        for (const std::uint32_t percentage : {0U, 1U, 50U, 95U, 99U, 100U}) {
            // __extension__ keeps pedantic builds quiet about the unsigned __int128 type of GCC
            // and Clang.
            __extension__ using Wide = unsigned __int128;
            // The product is formed in 128 bits so it cannot wrap. For count 0 the subtraction
            // wraps, which is why the expectation below uses 0 for it instead of the model.
            const auto model = static_cast<std::uint64_t>(Wide{count - 1} * percentage / 100);
            EXPECT_EQ(quarn_profile::percentile_rank(count, percentage), count == 0 ? 0 : model)
                << count << " at " << percentage;
        }
    }
}

TEST(Percentile, SmallLists) {
    // An empty list gives 0. With two values at 95 the rank is floor(1 * 95 / 100) = 0, so the
    // lower value comes back. With ten values, 50 gives index 4 (value 5) and 95 gives index 8
    // (value 9).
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

using quarn_profile::detail::AscendingUnion;
using quarn_profile::detail::CycleDescription;
using quarn_profile::detail::CycleMultiset;
using quarn_profile::detail::CyclePieces;
using quarn_profile::detail::describe_cycles;
using quarn_profile::detail::EntryCounts;
using quarn_profile::detail::IntervalUnion;
using quarn_profile::detail::query_pass::CycleLists;
namespace cycle_buckets = quarn_profile::detail::cycle_buckets;

TEST(IntervalUnion, MatchesUnionLengthWhateverTheOrder) {
    std::mt19937_64 rng(12);
    for (int round = 0; round < 400; ++round) {
        // Runs of ascending intervals (as one tile's samples), overlapping
        // other runs or not, with now and then a step back in time, an empty
        // or reversed interval, or a run out of order altogether.
        IntervalUnion running;
        std::vector<CycleInterval> all;
        const std::uint64_t runs = 1 + rng() % 12;
        // In a quarter of the rounds every run is shuffled, so add meets intervals out of order
        // within a run as well as across runs.
        const bool shuffled = rng() % 4 == 0;
        // Runs begin within 40 cycles of 0, which makes them overlap, or in a third of the rounds
        // within 5000, so they may also lie apart.
        const std::uint64_t drift = rng() % 3 == 0 ? 5000 : 40;
        for (std::uint64_t run = 0; run < runs; ++run) {
            std::uint64_t cursor = rng() % drift;
            std::vector<CycleInterval> intervals(rng() % 150);
            for (auto& interval : intervals) {
                // One step in 20 moves the cursor back by up to 99 cycles, clamped at 0 so the
                // unsigned cursor never wraps below zero.
                cursor = rng() % 20 == 0 ? cursor - std::min<std::uint64_t>(cursor, rng() % 100)
                                         : cursor + rng() % 60;
                interval.start = cursor;
                // One interval in 25 ends up to 3 cycles before its start. This gives a reversed
                // interval, or an empty one when the cursor is 0.
                interval.end = rng() % 25 == 0 ? cursor - std::min<std::uint64_t>(cursor, 3)
                                               : cursor + rng() % 50;
            }
            if (shuffled) {
                std::shuffle(intervals.begin(), intervals.end(), rng);
            }
            for (const auto& interval : intervals) {
                running.add(run, interval.start, interval.end);
                // Reversed and empty intervals still go to add but stay out of the reference, so
                // add must let them contribute nothing.
                if (interval.end > interval.start) {
                    all.push_back(interval);
                }
            }
        }
        ASSERT_EQ(running.length(), union_length(all)) << "round " << round;
    }
}

// Lists of cycle counts of many shapes, for the percentile structures: the
// value at index i of n.
using ValueShape = std::function<std::uint32_t(std::uint64_t, std::uint64_t)>;

// Each shape draws from the caller's generator by reference. The generator must outlive the
// returned functions, and every call advances it. Tests that pick a shape by round % size reach
// each of the eleven in turn.
std::vector<ValueShape> value_shapes(std::mt19937_64& rng) {
    constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    // Narrow and wide, creeping outwards either way, sparse then dense,
    // clustered with outliers, and pressed against either end of the range.
    return {
        [&](std::uint64_t, std::uint64_t) { return static_cast<std::uint32_t>(500 + rng() % 40); },
        [&](std::uint64_t, std::uint64_t) { return static_cast<std::uint32_t>(rng()); },
        [&](std::uint64_t i, std::uint64_t) { return static_cast<std::uint32_t>(1000 + 3 * i); },
        [&](std::uint64_t i, std::uint64_t n) { return static_cast<std::uint32_t>(9 * (n - i)); },
        [&](std::uint64_t i, std::uint64_t) {
            // Only the first three values can reach 100,000; all later ones stay below 2000, so
            // the outliers come first.
            return static_cast<std::uint32_t>(i < 3 ? rng() % 100'000 : rng() % 2000);
        },
        [&](std::uint64_t, std::uint64_t) {
            // About one value in 50 is an outlier of up to 3,000,000, set against a cluster from
            // 700 to 789.
            return static_cast<std::uint32_t>(rng() % 50 == 0 ? rng() % 3'000'000
                                                              : 700 + rng() % 90);
        },
        [&](std::uint64_t, std::uint64_t) {
            // Every value lies within 3000 of the largest uint32, probing the top of the range.
            return static_cast<std::uint32_t>(top - rng() % 3000);
        },
        [&](std::uint64_t, std::uint64_t) {
            // Half the values fall in 0 to 9 and half in the ten values just below the top, with
            // nothing between.
            return static_cast<std::uint32_t>(rng() % 2 == 0 ? rng() % 10 : top - rng() % 10);
        },
        // A cluster that moves far away half-way, and one that spreads
        // wider than any count table.
        [&](std::uint64_t i, std::uint64_t n) {
            // Indices below n / 2 cluster under 4000 and the rest near 5,000,000. The median index
            // floor((n - 1) / 2) is always the last of the low half, so the median sits right at
            // the jump.
            return static_cast<std::uint32_t>((2 * i < n ? 1000 : 5'000'000) + rng() % 3000);
        },
        [&](std::uint64_t, std::uint64_t) {
            // A quarter of the values scatter up to 400,000 around a tight cluster from 9000 to
            // 9049.
            return static_cast<std::uint32_t>(rng() % 4 == 0 ? rng() % 400'000 : 9000 + rng() % 50);
        },
        // Many equal values.
        [&](std::uint64_t i, std::uint64_t) {
            // Index 0 and every 97th index after it are random below 100,000, and all others are
            // 777, so one value repeats thousands of times.
            return static_cast<std::uint32_t>(i % 97 == 0 ? rng() % 100'000 : 777);
        },
    };
}

TEST(CycleMultiset, PercentilesMatchASortedList) {
    std::mt19937_64 rng(13);
    const std::vector<ValueShape> shapes = value_shapes(rng);
    std::vector<std::uint32_t> scratch;
    for (int round = 0; round < 300; ++round) {
        const auto& shape = shapes[static_cast<std::size_t>(round) % shapes.size()];
        // A third of the rounds use fewer than 20 values, possibly none, to reach the empty and
        // tiny cases; the rest go up to 149,999.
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
        // The same scratch vector is passed in every round, so the result must not depend on what
        // it held before.
        const auto ranks = multiset.median_and_p95(scratch);
        EXPECT_EQ(ranks.median, percentile(values, 50));
        EXPECT_EQ(ranks.p95, percentile(values, 95));
        // An empty multiset must report 0 for both lowest and highest.
        EXPECT_EQ(multiset.lowest(), values.empty() ? 0 : values.front());
        EXPECT_EQ(multiset.highest(), values.empty() ? 0 : values.back());
        // Compared with a 64-bit accumulation, since 150,000 values near the uint32 top would
        // overflow 32 bits.
        EXPECT_EQ(multiset.sum(), std::accumulate(values.begin(), values.end(), std::uint64_t{0}));
    }
}

// What `describe_cycles` and the histograms must give for `values`.
CycleDescription described_by_sorting(std::vector<std::uint32_t> values) {
    // Takes values by copy so that sorting leaves the caller's list alone. For an empty list,
    // highest stays at its default and percentile returns 0.
    std::sort(values.begin(), values.end());
    CycleDescription description;
    description.size = values.size();
    description.sum = std::accumulate(values.begin(), values.end(), std::uint64_t{0});
    if (!values.empty()) {
        description.highest = values.back();
    }
    description.ranks.median = percentile(values, 50);
    description.ranks.p95 = percentile(values, 95);
    return description;
}

TEST(CycleBuckets, CoverEveryValueOnceInOrder) {
    // The width is 2 raised to the bucket's shift, kept in 64 bits so the running total can reach
    // 2^32.
    const auto width = [](std::uint32_t bucket) {
        return std::uint64_t{1} << cycle_buckets::shift_of_bucket(bucket);
    };
    // The buckets tile the 32-bit range in ascending order.
    std::uint64_t next = 0;
    // Each bucket must begin where the previous one ended, starting from 0, so the buckets leave
    // no gap and never overlap.
    for (std::uint32_t bucket = 0; bucket < cycle_buckets::count; ++bucket) {
        ASSERT_EQ(cycle_buckets::low_of_bucket(bucket), next) << "bucket " << bucket;
        next += width(bucket);
    }
    EXPECT_EQ(next, std::uint64_t{1} << 32U);
    // Every value lands in the bucket that spans it.
    std::mt19937_64 rng(31);
    std::vector<std::uint32_t> values;
    for (std::uint32_t value = 0; value < 5000; ++value) {
        values.push_back(value);
    }
    for (unsigned bit = 0; bit < 32; ++bit) {
        const std::uint32_t power = 1U << bit;
        // Values just below, at and just above each power of two probe the edges between buckets.
        values.insert(values.end(), {power - 1, power, power + 1});
    }
    for (int i = 0; i < 10000; ++i) {
        values.push_back(static_cast<std::uint32_t>(rng()));
    }
    values.push_back(std::numeric_limits<std::uint32_t>::max());
    for (const std::uint32_t value : values) {
        const std::uint32_t bucket = cycle_buckets::bucket_of(value);
        ASSERT_LT(bucket, cycle_buckets::count) << value;
        // The sixteenth rule below forces width 1 at low 0, and width 2 cannot appear before a low
        // of 16, so small values fall in buckets of their own.
        const std::uint64_t low = cycle_buckets::low_of_bucket(bucket);
        EXPECT_LE(low, value);
        EXPECT_LT(value, low + width(bucket));
        // A bucket spans at most a sixteenth of its least value.
        EXPECT_LE(16 * (width(bucket) - 1), low) << value;
    }
}

TEST(DescribeCycles, MatchesASortedList) {
    std::mt19937_64 rng(14);
    const std::vector<ValueShape> shapes = value_shapes(rng);
    std::vector<std::uint32_t> scratch;
    for (int round = 0; round < 300; ++round) {
        const auto& shape = shapes[static_cast<std::size_t>(round) % shapes.size()];
        // A third of the rounds use under 20 values, the rest up to 19,999.
        const std::uint64_t n = rng() % 3 == 0 ? rng() % 20 : rng() % 20'000;
        std::vector<std::uint32_t> values;
        for (std::uint64_t i = 0; i < n; ++i) {
            values.push_back(shape(i, n));
        }
        // A copy is kept to check that describe_cycles leaves its input in the order given.
        const std::vector<std::uint32_t> unchanged = values;
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " values");
        EXPECT_EQ(describe_cycles(values, scratch), described_by_sorting(values));
        EXPECT_EQ(values, unchanged);
    }
}

// Lists filled in turn, as a pass over the samples fills them, give back
// every value, and describe as the whole list does.
TEST(CycleLists, KeepEveryValueAndDescribeFromPieces) {
    // One PieceSpace, one EntryCounts table and one scratch vector serve every round and every
    // list, so each call must cope with whatever earlier calls left in them.
    std::mt19937_64 rng(15);
    const std::vector<ValueShape> shapes = value_shapes(rng);
    std::vector<std::uint32_t> scratch;
    CycleLists::PieceSpace space;
    EntryCounts counts;
    for (int round = 0; round < 40; ++round) {
        const std::size_t lists = 1 + rng() % 40;
        std::vector<std::vector<std::uint32_t>> values(lists);
        // order holds one entry per value, naming its list. Once shuffled, it interleaves the
        // lists as a pass over samples would fill them.
        std::vector<std::uint32_t> order;
        for (std::uint32_t list = 0; list < lists; ++list) {
            const auto& shape = shapes[rng() % shapes.size()];
            // Around the staging line's and the chunks' sizes, and far past.
            const std::uint64_t n = rng() % 3 == 0 ? rng() % 140 : rng() % 20'000;
            for (std::uint64_t i = 0; i < n; ++i) {
                values[list].push_back(shape(i, n));
                order.push_back(list);
            }
        }
        std::shuffle(order.begin(), order.end(), rng);
        CycleLists kept;
        std::vector<std::size_t> next(lists, 0);
        for (const std::uint32_t list : order) {
            // kept grows only when a higher list index first arrives. The resize after the loop
            // adds lists that received no values.
            if (list >= kept.lists()) {
                kept.resize(list + 1);
            }
            // next[list] walks each list's values in their original order.
            kept.add(list, values[list][next[list]++]);
        }
        kept.resize(lists);
        for (std::uint32_t list = 0; list < lists; ++list) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", list " << list << ", "
                                            << values[list].size() << " values");
            const CyclePieces pieces = kept.pieces(list, space);
            std::vector<std::uint32_t> joined;
            // Narrow pieces store 16-bit entries relative to narrow_base, and wide pieces store
            // whole values. Both sides are sorted before comparing, so neither the order of pieces
            // nor of entries matters.
            for (const auto piece : pieces.narrow) {
                for (const std::uint16_t entry : piece) {
                    joined.push_back(pieces.narrow_base + entry);
                }
            }
            for (const auto piece : pieces.wide) {
                joined.insert(joined.end(), piece.begin(), piece.end());
            }
            std::vector<std::uint32_t> expected = values[list];
            std::sort(joined.begin(), joined.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(joined, expected);
            const CycleDescription expected_description = described_by_sorting(values[list]);
            // The overloads taking pieces must give what sorting the whole list gives.
            EXPECT_EQ(describe_cycles(pieces, scratch), expected_description);
            // Counted per entry, in one table for every list: it must be left
            // as it was found.
            EXPECT_EQ(describe_cycles(pieces, counts, scratch), expected_description);
        }
    }
}

// Buckets holding more values than a 16-bit count, one value many times or
// many values a few times each (selected by counting them per value).
TEST(DescribeCycles, ManyValuesInOneBucket) {
    // 777 appears 70,000 times, past what 16 bits can count. The second list holds 140,000 copies
    // of 100,000 plus 70,000 values spread over 100,000 to 103,999. The third has 80,000 sixes and
    // one 5, which sorts to index 0, so both the median (index 40,000) and p95 (index 76,000) are
    // 6.
    std::vector<std::vector<std::uint32_t>> lists(3);
    lists[0].assign(70'000, 777);
    lists[0].insert(lists[0].end(), 1000, 3);
    lists[1].assign(140'000, 100'000);
    for (std::uint32_t i = 0; i < 70'000; ++i) {
        lists[1].push_back(100'000 + i % 4000);
    }
    lists[2].assign(80'000, 6);
    lists[2].push_back(5);
    std::vector<std::uint32_t> scratch;
    for (auto& values : lists) {
        // Seeding with the list's size makes each shuffle repeatable.
        std::mt19937_64 rng(values.size());
        std::shuffle(values.begin(), values.end(), rng);
        EXPECT_EQ(describe_cycles(values, scratch), described_by_sorting(values))
            << values.size() << " values";
    }
}

TEST(AscendingUnion, MeasuresAscendingIntervalsAndTellsWhenTheyWereNot) {
    std::mt19937_64 rng(16);
    for (int round = 0; round < 400; ++round) {
        // Touching, overlapping, nested and apart, starts never going back.
        std::vector<CycleInterval> intervals(rng() % 200);
        std::uint64_t cursor = rng() % 100;
        for (auto& interval : intervals) {
            // A third of the steps add nothing, so equal starts occur. Ends are free, so intervals
            // touch, overlap, nest or stand apart.
            cursor += rng() % 3 == 0 ? 0 : rng() % 40;
            interval.start = cursor;
            interval.end = cursor + rng() % 60;
        }
        AscendingUnion running;
        for (const auto& interval : intervals) {
            running.add(interval.start, interval.end);
        }
        // With starts that never go down, the structure must report ascending and agree with
        // union_length.
        ASSERT_TRUE(running.ascending());
        EXPECT_EQ(running.length(), union_length(intervals)) << "round " << round;
        // Re-adding the first interval is a step back only when its start is below the last one.
        // When every start is equal, there is no step back to detect.
        if (intervals.size() > 1 && intervals.front().start < intervals.back().start) {
            running.add(intervals.front().start, intervals.front().end);
            EXPECT_FALSE(running.ascending()) << "round " << round;
        }
    }
}

}  // namespace
