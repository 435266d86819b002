// The value at a given place of a list in ascending order, without sorting
// it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn_profile::detail {

// Below this many values a selection by comparisons is quicker than
// another round of counting.
inline constexpr std::size_t few_values = 48;

// The value a sorted copy of `values` would hold at `rank` (below their
// number); reorders `values`. The lists selected from hold a value per tile,
// and the tiles' cycles of one step lie close together: each round counts
// the values left by their next eight bits below the highest in which they
// differ, and keeps those of the bucket that holds the rank. Quicker than
// `std::nth_element` on such lists, and the same value.
template <typename Cycles>
inline Cycles select_rank(std::span<Cycles> values, std::size_t rank) {
    std::size_t count = values.size();
    while (count > few_values) {
        Cycles low = values[0];
        Cycles high = values[0];
        for (std::size_t i = 1; i < count; ++i) {
            low = std::min(low, values[i]);
            high = std::max(high, values[i]);
        }
        if (low == high) {
            return low;
        }
        // Every value between the two shares their bits above `width`.
        const auto width = static_cast<int>(std::bit_width(low ^ high));
        const int shift = width > 8 ? width - 8 : 0;
        std::array<std::uint32_t, 256> counts{};
        for (std::size_t i = 0; i < count; ++i) {
            ++counts[(values[i] >> shift) & 255U];
        }
        std::size_t digit = 0;
        while (rank >= counts[digit]) {
            rank -= counts[digit];
            ++digit;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            values[kept] = values[i];
            kept += ((values[i] >> shift) & 255U) == digit ? 1U : 0U;
        }
        count = kept;
    }
    const auto first = values.begin();
    std::nth_element(first, first + static_cast<std::ptrdiff_t>(rank),
                     first + static_cast<std::ptrdiff_t>(count));
    return values[rank];
}

}  // namespace quarn_profile::detail
