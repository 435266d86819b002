#include "critical_path/barrier_arrivals.hpp"

#include <utility>

namespace quarn_profile::detail {

void order_barriers(BarrierArrivals& arrivals, std::vector<ArrivalTally> found,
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
        return std::tuple(arrival_offset(found[id].tally.arrival_key), names.barrier(id).first,
                          names.barrier(id).second);
    };
    // (epoch, phase) names one barrier, so the order is total.
    std::sort(ids.begin(), ids.end(),
              [&](std::uint32_t left, std::uint32_t right) { return key(left) < key(right); });

    std::vector<std::uint32_t> rank_of(found.size(), no_slot);
    arrivals.table.row_begin.assign(1, 0);
    std::uint64_t previous_release = timeline_start;
    for (std::uint32_t rank = 0; rank < ids.size(); ++rank) {
        const std::uint32_t id = ids[rank];
        rank_of[id] = rank;
        arrivals.epoch.push_back(names.barrier(id).first);
        arrivals.phase.push_back(names.barrier(id).second);
        arrivals.start.push_back(previous_release);
        arrivals.tallies.push_back(found[id]);
        previous_release = std::max(previous_release, arrivals.release(rank));
        arrivals.table.row_begin.push_back(arrivals.table.row_begin.back() + found[id].tiles);
    }

    arrivals.table.entries.resize(arrivals.table.row_begin.back());
    for (std::size_t visit = 0; visit + 1 < arrivals.tile_begin.size(); ++visit) {
        for (std::size_t r = arrivals.tile_begin[visit]; r < arrivals.tile_begin[visit + 1]; ++r) {
            ArrivalRecord& record = arrivals.records[r];
            record.rank = rank_of[record.rank];
            const std::uint64_t first = arrivals.tallies[record.rank].tally.first_entry;
            arrivals.table.entries[arrivals.table.row_begin[record.rank] + record.slot] =
                TileArrival{static_cast<std::uint32_t>(visit), record.arrival,
                            record.arrival - first};
        }
    }
}

}  // namespace quarn_profile::detail
