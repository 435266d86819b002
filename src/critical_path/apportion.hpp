// Splitting a whole number of cycles in proportion to weights, so that the
// parts are whole cycles that add up to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_profile::detail {

// Sets `parts[i]` to the part of `total` that `weights[i]` earns, by largest
// remainder: every weight first gets total * weight / sum, rounded down; the
// cycles left (fewer than there are weights) go one each to the weights with
// the largest remainders, of equal remainders to the one listed first. The
// parts add up to `total`. `sum` is the sum of the weights, above 0 and
// below 2^64; `parts` is as long as `weights`. `remainders` is scratch space.
void apportion_any(std::uint64_t total, std::span<const std::uint64_t> weights, std::uint64_t sum,
                   std::span<std::uint64_t> parts, std::vector<std::uint64_t>& remainders);

// The same for two weights, both above 0, the common case of a barrier's
// waits (a kernel and exchange or other, mostly): one division decides it.
// The remainders of the two add up to `sum` unless both are 0, so the first
// takes the cycle left when its remainder is at least half of `sum`.
inline void apportion_two(std::uint64_t total, std::uint64_t first, std::uint64_t sum,
                          std::uint64_t parts[2], std::vector<std::uint64_t>& remainders) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(total, sum, &product)) [[unlikely]] {
        const std::uint64_t weights[2] = {first, sum - first};
        apportion_any(total, weights, sum, std::span<std::uint64_t>(parts, 2), remainders);
        return;
    }
    // total * first is at most total * sum, so it fits.
    const std::uint64_t share = total * first;
    const std::uint64_t part = share / sum;
    const std::uint64_t remainder = share % sum;
    // remainder < sum < 2^64, so twice it is compared without overflow as
    // remainder >= sum - remainder.
    const std::uint64_t taken = remainder != 0 && remainder >= sum - remainder ? 1U : 0U;
    parts[0] = part + taken;
    parts[1] = total - parts[0];
}

// The same for `Count` weights, all above 0, for a few weights: a division
// each, and the cycles left placed by counting each weight's place among the
// remainders, without a branch on the values.
template <std::size_t Count>
inline void apportion_few(std::uint64_t total, const std::uint64_t* weights, std::uint64_t sum,
                          std::uint64_t* parts, std::vector<std::uint64_t>& remainders) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(total, sum, &product)) [[unlikely]] {
        apportion_any(total, std::span<const std::uint64_t>(weights, Count), sum,
                      std::span<std::uint64_t>(parts, Count), remainders);
        return;
    }
    std::uint64_t remainder[Count];
    std::uint64_t left = total;
    for (std::size_t i = 0; i < Count; ++i) {
        // At most total * sum, so it fits.
        const std::uint64_t share = total * weights[i];
        parts[i] = share / sum;
        remainder[i] = share % sum;
        left -= parts[i];
    }
    // The remainders add up to `left` * `sum`, each below `sum`: more than
    // `left` of them are above 0. The cycles left go to the first `left` in
    // the order of remainders, largest first, ties to the weight listed
    // first.
    for (std::size_t i = 0; i < Count; ++i) {
        std::uint64_t place = 0;
        for (std::size_t j = 0; j < i; ++j) {
            place += remainder[j] >= remainder[i] ? 1U : 0U;
        }
        for (std::size_t j = i + 1; j < Count; ++j) {
            place += remainder[j] > remainder[i] ? 1U : 0U;
        }
        parts[i] += place < left ? 1U : 0U;
    }
}

}  // namespace quarn_profile::detail
