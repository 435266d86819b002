#include "critical_path/what_if.hpp"

#include <algorithm>

#include "quarn_profile/statistics.hpp"

namespace quarn_profile::detail {

std::uint64_t release_at_median(std::span<const std::uint64_t> cycles, std::size_t stride,
                                std::span<const TileArrival> arrivals, std::uint64_t start,
                                std::vector<std::uint64_t>& scratch) {
    scratch.clear();
    for (std::size_t slot = 0; slot < arrivals.size(); ++slot) {
        if (cycles[slot * stride] > 0) {
            scratch.push_back(cycles[slot * stride]);
        }
    }
    std::uint64_t median = 0;
    if (!scratch.empty()) {
        // The element a sorted list would hold there, found by selection.
        const auto rank = static_cast<std::ptrdiff_t>(percentile_rank(scratch.size(), 50));
        std::nth_element(scratch.begin(), scratch.begin() + rank, scratch.end());
        median = scratch[static_cast<std::size_t>(rank)];
    }
    std::uint64_t release = 0;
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
