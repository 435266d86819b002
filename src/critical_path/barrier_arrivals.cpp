#include "critical_path/barrier_arrivals.hpp"

namespace quarn_profile::detail {

void order_barriers(BarrierArrivals& arrivals, std::vector<BarrierArrivalList> found,
                    const PathNames& names, std::uint64_t timeline_start) {
    // A barrier numbered from a step that no sample is an occurrence of
    // never took place.
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 0; id < found.size(); ++id) {
        if (!found[id].entries.empty()) {
            ids.push_back(id);
        }
    }
    const auto key = [&](std::uint32_t id) {
        return std::tuple(found[id].release(), names.barrier(id).first, names.barrier(id).second);
    };
    // (epoch, phase) names one barrier, so the order is total.
    std::sort(ids.begin(), ids.end(),
              [&](std::uint32_t left, std::uint32_t right) { return key(left) < key(right); });

    std::vector<std::uint32_t> rank_of(found.size(), no_slot);
    std::uint64_t previous_release = timeline_start;
    for (std::uint32_t rank = 0; rank < ids.size(); ++rank) {
        const std::uint32_t id = ids[rank];
        rank_of[id] = rank;
        arrivals.epoch.push_back(names.barrier(id).first);
        arrivals.phase.push_back(names.barrier(id).second);
        arrivals.start.push_back(previous_release);
        previous_release = std::max(previous_release, found[id].release());
        arrivals.lists.push_back(std::move(found[id]));
    }
    for (UnorderedTile& tile : arrivals.unordered) {
        for (auto& arrival : tile.arrivals) {
            arrival.first = rank_of[arrival.first];
        }
        std::sort(tile.arrivals.begin(), tile.arrivals.end());
    }
}

}  // namespace quarn_profile::detail
