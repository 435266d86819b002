#include "quarn_profile/rank_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {

using quarn_profile::mann_whitney_u;

// U by its definition: pairs with the base value above, ties counting half.
double pair_count(const std::vector<std::uint64_t>& base, const std::vector<std::uint64_t>& cand) {
    double u = 0.0;
    for (const auto b : base) {
        for (const auto c : cand) {
            u += b > c ? 1.0 : b == c ? 0.5 : 0.0;
        }
    }
    return u;
}

// The exact two-sided p-value by enumerating every way of drawing the base
// set's ranks from all ranks.
double enumerated_p(std::size_t m, std::size_t n, double u) {
    const double mean = static_cast<double>(m * n) / 2.0;
    const double farther = std::max(u, static_cast<double>(m * n) - u);
    std::vector<int> chosen(m + n, 0);
    std::fill(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(m), 1);
    std::sort(chosen.begin(), chosen.end());
    double at_least = 0;
    double total = 0;
    do {
        double rank_sum = 0;
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            rank_sum += chosen[i] ? static_cast<double>(i + 1) : 0.0;
        }
        const double value = rank_sum - static_cast<double>(m * (m + 1)) / 2.0;
        at_least += value >= farther ? 1 : 0;
        total += 1;
    } while (std::next_permutation(chosen.begin(), chosen.end()));
    (void)mean;
    return std::min(1.0, 2.0 * at_least / total);
}

TEST(RankTest, StatisticAndExactPValueAgreeWithEnumeration) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 300; ++round) {
        const std::size_t m = 1 + rng() % 6;
        const std::size_t n = 1 + rng() % 7;
        // Distinct values: a shuffled range, split in two.
        std::vector<std::uint64_t> values(m + n);
        std::iota(values.begin(), values.end(), std::uint64_t{100});
        std::shuffle(values.begin(), values.end(), rng);
        const std::vector<std::uint64_t> base(values.begin(),
                                              values.begin() + static_cast<std::ptrdiff_t>(m));
        const std::vector<std::uint64_t> cand(values.begin() + static_cast<std::ptrdiff_t>(m),
                                              values.end());
        const auto test = mann_whitney_u(base, cand);
        ASSERT_EQ(test.u, pair_count(base, cand));
        ASSERT_TRUE(test.exact);
        ASSERT_NEAR(*test.p_value, enumerated_p(m, n, test.u), 1e-12) << m << " " << n;
    }
}

TEST(RankTest, TiesAndLargeSetsUseTheNormalApproximation) {
    // Heavy ties: U still counts tied pairs as halves.
    const std::vector<std::uint64_t> base = {5, 5, 5, 6, 7, 7};
    const std::vector<std::uint64_t> cand = {5, 6, 6, 7, 8};
    const auto tied = mann_whitney_u(base, cand);
    EXPECT_EQ(tied.u, pair_count(base, cand));
    EXPECT_FALSE(tied.exact);
    ASSERT_TRUE(tied.p_value);
    EXPECT_GT(*tied.p_value, 0.0);
    EXPECT_LE(*tied.p_value, 1.0);

    // Everything equal: no evidence of a difference.
    const std::vector<std::uint64_t> same(20, 9);
    EXPECT_EQ(mann_whitney_u(same, same).p_value, 1.0);
    // Fully separated large sets: overwhelming evidence.
    std::vector<std::uint64_t> low(200);
    std::vector<std::uint64_t> high(200);
    std::iota(low.begin(), low.end(), std::uint64_t{0});
    std::iota(high.begin(), high.end(), std::uint64_t{1000});
    const auto separated = mann_whitney_u(low, high);
    EXPECT_EQ(separated.u, 0.0);
    EXPECT_LT(*separated.p_value, 1e-60);
    // Empty sets have a statistic of 0 and no p-value.
    EXPECT_FALSE(mann_whitney_u({}, high).p_value);
}

// Values spread over a narrow range are counted, spread wide they are
// sorted: the same order and ties, scaled apart, must give the same figures
// bit for bit, and U by its definition, in 32 bits as in 64.
TEST(RankTest, CountedSortedAndNarrowValuesGiveTheSameFigures) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
        const std::size_t m = 1 + rng() % 60;
        const std::size_t n = 1 + rng() % 60;
        const std::uint64_t spread = 1 + rng() % (m + n);
        const std::uint64_t shift = rng() % 5;
        std::vector<std::uint64_t> base(m);
        std::vector<std::uint64_t> cand(n);
        for (auto& value : base) {
            value = 1000 + rng() % spread;
        }
        for (auto& value : cand) {
            value = 1000 + shift + rng() % spread;
        }
        const auto counted = mann_whitney_u(base, cand);
        ASSERT_EQ(counted.u, pair_count(base, cand));
        const auto wide = [](std::vector<std::uint64_t> values) {
            for (auto& value : values) {
                value *= 1'000'003;
            }
            return values;
        };
        ASSERT_EQ(mann_whitney_u(wide(base), wide(cand)), counted) << m << " " << n;
        // Both ways again on 32-bit values (every value here fits).
        const auto narrow = [](const std::vector<std::uint64_t>& values) {
            return std::vector<std::uint32_t>(values.begin(), values.end());
        };
        ASSERT_EQ(mann_whitney_u(narrow(base), narrow(cand)), counted) << m << " " << n;
        ASSERT_EQ(mann_whitney_u(narrow(wide(base)), narrow(wide(cand))), counted) << m << " " << n;
    }
}

}  // namespace
