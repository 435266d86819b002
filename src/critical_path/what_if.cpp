#include "critical_path/what_if.hpp"

#include <algorithm>

#include "quarn_profile/statistics.hpp"
#include "select_rank.hpp"

namespace quarn_profile::detail {

template <typename Cycles>
std::uint64_t release_at_median(std::span<const Cycles> cycles, std::size_t stride,
                                std::span<const TileArrival> arrivals, std::uint64_t late,
                                std::uint64_t start, std::uint64_t release,
                                std::uint64_t second_latest, std::vector<Cycles>& scratch) {
    if (scratch.size() < arrivals.size()) {
        scratch.resize(arrivals.size());
    }
    std::size_t ran = 0;
    std::size_t below_late = 0;
    for (std::size_t slot = 0; slot < arrivals.size(); ++slot) {
        const Cycles own = cycles[slot * stride];
        scratch[ran] = own;
        ran += own > 0 ? 1U : 0U;
        below_late += own > 0 && own < late ? 1U : 0U;
    }
    const std::size_t rank = percentile_rank(ran, 50);
    if (ran == 0 || below_late <= rank) {
        // The median is at least the late tile's cycles: the late tile does
        // not move, and no arrival moves past it.
        return release;
    }
    const std::uint64_t median = select_rank(std::span<Cycles>(scratch.data(), ran), rank);
    // No other tile arrives later than it did: when the late tile still
    // arrives at or after the second latest arrival, it alone releases.
    const std::uint64_t late_room = release > start ? release - start : 0;
    const std::uint64_t late_arrival = release - std::min(late - median, late_room);
    if (late_arrival >= second_latest) {
        return late_arrival;
    }
    // The late tile's new arrival is one of the arrivals, and a tile never
    // arrives later than it did: only a tile that arrived after it can be
    // latest, and those are few.
    std::uint64_t moved = late_arrival;
    for (std::size_t slot = 0; slot < arrivals.size(); ++slot) {
        const std::uint64_t arrival = arrivals[slot].arrival;
        if (arrival <= moved) {
            continue;
        }
        const std::uint64_t own = cycles[slot * stride];
        const std::uint64_t excess = own > median ? own - median : 0;
        const std::uint64_t room = arrival > start ? arrival - start : 0;
        moved = std::max(moved, arrival - std::min(excess, room));
    }
    return moved;
}

template std::uint64_t release_at_median(std::span<const std::uint32_t>, std::size_t,
                                         std::span<const TileArrival>, std::uint64_t, std::uint64_t,
                                         std::uint64_t, std::uint64_t, std::vector<std::uint32_t>&);
template std::uint64_t release_at_median(std::span<const std::uint64_t>, std::size_t,
                                         std::span<const TileArrival>, std::uint64_t, std::uint64_t,
                                         std::uint64_t, std::uint64_t, std::vector<std::uint64_t>&);

}  // namespace quarn_profile::detail
