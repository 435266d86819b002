// The Mann-Whitney U test: do two sets of cycle counts come from one
// distribution? The comparison of runs asks it of every kernel's samples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quarn_profile {

// The U statistic of `base` against `candidate` and its two-sided p-value.
//
// U counts the pairs (b, c) with b > c, ties counting one half: the rank sum
// of `base` (tied values sharing their mean rank) less n_b (n_b + 1) / 2.
// Under the hypothesis that both sets come from one distribution U has mean
// n_b n_c / 2, and the p-value is the probability of a U at least as far
// from it as the one seen, doubled and capped at 1:
// - exact, from the distribution of U over all orderings, when no value is
//   tied and the smaller set holds at most `exact_limit` values;
// - otherwise from the normal approximation with the variance corrected for
//   ties and a continuity correction of 1/2 (Mann and Whitney 1947; the tie
//   correction as in Lehmann, Nonparametrics, 1975).
// These are the rules of widely used statistics libraries, so figures can
// be checked against them. `p_value` is absent when either set is empty.
struct RankTest {
    double u = 0.0;
    std::optional<double> p_value;
    bool exact = false;

    friend bool operator==(const RankTest&, const RankTest&) = default;
};

inline constexpr std::size_t exact_limit = 8;

// Sorts copies of the two sets: O((n_b + n_c) log(n_b + n_c)), plus
// O(m^2 (n_b + n_c)) for an exact p-value with m the smaller size.
RankTest mann_whitney_u(std::span<const std::uint64_t> base,
                        std::span<const std::uint64_t> candidate);

// The same for 32-bit values, such as one sample's cycles: the same figures
// as for the values widened, from half the memory.
RankTest mann_whitney_u(std::span<const std::uint32_t> base,
                        std::span<const std::uint32_t> candidate);

}  // namespace quarn_profile
