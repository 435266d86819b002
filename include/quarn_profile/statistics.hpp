// The library's statistics rules: how intervals on the timeline add up to
// covered cycles, and which element of a list a percentile names. The results
// that report covered cycles or percentiles (`query`, `calibrate_profiles`)
// follow them; the analyses apply the rules within their own faster passes,
// and callers use these functions to compute figures that agree with theirs.
#pragma once

#include <compare>
#include <cstdint>
#include <span>

namespace quarn_profile {

// A half-open range [start, end) of timeline offsets; end >= start, and an
// interval with end == start covers nothing.
struct CycleInterval {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend constexpr auto operator<=>(const CycleInterval&, const CycleInterval&) = default;
};

// The number of cycles covered by at least one interval: concurrent intervals
// count once, consecutive ones add up. Sorts `intervals` in place by start,
// then end, and leaves them so. 0 for an empty list.
std::uint64_t union_length(std::span<CycleInterval> intervals) noexcept;

// The index `percentile` reads in an ascending list of `count` elements:
// (count - 1) * percentage / 100, rounded down (nearest rank below, no
// interpolation), exact for every count. A percentage above 100 reads as
// 100; 0 for an empty list.
// For passes that find the element by selection rather than a full sort.
std::uint64_t percentile_rank(std::uint64_t count, std::uint32_t percentage) noexcept;

// The element at `percentile_rank(size, percentage)` of an ascending list;
// 0 for an empty list. The order of `sorted` is not checked.
std::uint32_t percentile(std::span<const std::uint32_t> sorted, std::uint32_t percentage) noexcept;

}  // namespace quarn_profile
