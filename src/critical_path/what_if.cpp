#include "critical_path/what_if.hpp"

#include <algorithm>

#include "quarn_profile/statistics.hpp"

namespace quarn_profile::detail {

std::uint64_t release_at_median(std::span<const std::uint64_t> cycles, std::size_t stride,
                                std::span<const TileArrival> arrivals, std::uint64_t late,
                                std::uint64_t start, std::vector<std::uint64_t>& scratch) {
    scratch.clear();
    std::size_t below_late = 0;
    for (std::size_t slot = 0; slot < arrivals.size(); ++slot) {
        const std::uint64_t own = cycles[slot * stride];
        if (own > 0) {
            scratch.push_back(own);
            below_late += own < late ? 1U : 0U;
        }
    }
    std::uint64_t release = 0;
    const auto rank = static_cast<std::ptrdiff_t>(percentile_rank(scratch.size(), 50));
    if (scratch.empty() || below_late <= static_cast<std::size_t>(rank)) {
        // The median is at least the late tile's cycles: the late tile does
        // not move, and no arrival moves past it.
        for (const TileArrival& arrival : arrivals) {
            release = std::max<std::uint64_t>(release, arrival.arrival);
        }
        return release;
    }
    // The element a sorted list would hold there, found by selection.
    std::nth_element(scratch.begin(), scratch.begin() + rank, scratch.end());
    const std::uint64_t median = scratch[static_cast<std::size_t>(rank)];
    for (std::size_t slot = 0; slot < arrivals.size(); ++slot) {
        const std::uint64_t arrival = arrivals[slot].arrival;
        const std::uint64_t own = cycles[slot * stride];
        const std::uint64_t excess = own > median ? own - median : 0;
        const std::uint64_t room = arrival > start ? arrival - start : 0;
        release = std::max(release, arrival - std::min(excess, room));
    }
    return release;
}

}  // namespace quarn_profile::detail
