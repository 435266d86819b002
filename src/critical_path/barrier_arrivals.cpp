#include "critical_path/barrier_arrivals.hpp"

#include <tuple>
#include <utility>

namespace quarn_profile::detail {

void order_barriers(BarrierArrivals& arrivals, std::vector<BarrierArrivalTally> found,
                    const PathNames& names, std::uint64_t timeline_start) {
    // A barrier numbered from a step that no sample is an occurrence of
    // never took place.
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 0; id < found.size(); ++id) {
        if (found[id].tiles > 0) {
            ids.push_back(id);
        }
    }
    const auto key = [&](std::uint32_t id) {
        return std::tuple(found[id].release(), names.barrier(id).first, names.barrier(id).second);
    };
    // (epoch, phase) names one barrier, so the order is total.
    std::sort(ids.begin(), ids.end(),
              [&](std::uint32_t left, std::uint32_t right) { return key(left) < key(right); });

    arrivals.rank_of_id.assign(found.size(), no_slot);
    std::uint64_t previous_release = timeline_start;
    for (std::uint32_t rank = 0; rank < ids.size(); ++rank) {
        const std::uint32_t id = ids[rank];
        arrivals.rank_of_id[id] = rank;
        arrivals.epoch.push_back(names.barrier(id).first);
        arrivals.phase.push_back(names.barrier(id).second);
        arrivals.start.push_back(previous_release);
        previous_release = std::max(previous_release, found[id].release());
        arrivals.tallies.push_back(found[id]);
    }
    // A tile meets the barriers in the order they released unless its
    // barriers overlap in time; only such a tile's records need sorting.
    for (std::size_t visit = 0; visit + 1 < arrivals.tile_begin.size(); ++visit) {
        const auto first =
            arrivals.records.begin() + static_cast<std::ptrdiff_t>(arrivals.tile_begin[visit]);
        const auto last =
            arrivals.records.begin() + static_cast<std::ptrdiff_t>(arrivals.tile_begin[visit + 1]);
        bool sorted = true;
        for (auto record = first; record != last; ++record) {
            record->rank = arrivals.rank_of_id[record->rank];
            sorted = sorted && (record == first || (record - 1)->rank < record->rank);
        }
        if (!sorted) {
            std::sort(first, last, [](const ArrivalRecord& left, const ArrivalRecord& right) {
                return left.rank < right.rank;
            });
        }
    }
}

}  // namespace quarn_profile::detail
