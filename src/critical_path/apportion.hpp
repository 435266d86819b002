// Splitting a whole number of cycles in proportion to weights, so that the
// parts are whole cycles that add up to it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quarn_profile::detail {

// Adds to `shares[i]` the part of `total` that `weights[i]` earns, by largest
// remainder: every weight first gets total * weight / sum, rounded down; the
// cycles left (fewer than there are weights) go one each to the weights with
// the largest remainders, of equal remainders to the one listed first. The
// parts add up to `total`. `sum` is the sum of the weights, above 0 and
// below 2^64; `shares` is as long as `weights`. `remainders` is scratch
// space.
void add_apportioned(std::uint64_t total, std::span<const std::uint64_t> weights, std::uint64_t sum,
                     std::span<std::uint64_t> shares, std::vector<std::uint64_t>& remainders);

}  // namespace quarn_profile::detail
