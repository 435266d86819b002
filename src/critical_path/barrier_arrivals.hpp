// The first pass of the critical path: every tile's arrival at every barrier
// it takes part in, the barriers in release order, and the arrival table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <tuple>
#include <vector>

#include "barrier_arrival.hpp"
#include "barrier_tally.hpp"
#include "critical_path/path_facts.hpp"
#include "prefetch.hpp"
#include "profile_form.hpp"
#include "quarn_profile/critical_path.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile::detail {

// One tile's arrival at one barrier: the barrier's rank in release order
// (its barrier id until the barriers are ordered), the tile's place among the
// barrier's tiles (profile order), and where its first barrier sample sits in
// its list.
struct ArrivalRecord {
    std::uint32_t rank = 0;
    std::uint32_t slot = 0;
    std::uint64_t position = 0;
    std::uint64_t arrival = 0;
};

// The arrivals at one barrier so far.
struct ArrivalTally {
    // The first and latest arrival, and the tile of the latest (uncropped
    // offsets are not needed: `last_exit` goes unused).
    BarrierTally tally;
    std::uint64_t second_latest = 0;  // meaningful from the second tile on
    std::uint64_t late_position = 0;  // of the latest arrival in its tile
    std::uint32_t tiles = 0;

    // Adds the arrival of the visit `inverted` names, whose first barrier
    // sample sits at `position`; returns its slot.
    std::uint32_t add(std::uint64_t arrival, std::uint64_t inverted, std::uint64_t position) {
        const bool reached = tally.reached();
        const std::uint64_t latest = reached ? arrival_offset(tally.arrival_key) : 0;
        if (tally.add(arrival, arrival, inverted)) {
            second_latest = reached ? latest : second_latest;
            late_position = position;
        } else {
            second_latest = std::max(second_latest, arrival);
        }
        return tiles++;
    }
};

// The barriers of a profile, ordered by release, then epoch, then phase.
struct BarrierArrivals {
    // By rank.
    std::vector<std::uint32_t> epoch;
    std::vector<std::uint32_t> phase;
    std::vector<std::uint64_t> start;  // of the superstep the barrier closes
    std::vector<ArrivalTally> tallies;
    // Every tile's records in its sample-list order: tile `visit`'s are
    // `records[tile_begin[visit]]` up to `records[tile_begin[visit + 1]]`.
    std::vector<ArrivalRecord> records;
    std::vector<std::size_t> tile_begin;
    // Tiles whose samples, placed, each start where the previous ended or
    // later: their superstep's samples are those just before the arrival.
    std::vector<bool> well_ordered;
    // Rows by rank; `tile` is the visit.
    ArrivalTable table;

    std::size_t size() const noexcept { return tallies.size(); }
    std::uint64_t release(std::size_t rank) const noexcept {
        return arrival_offset(tallies[rank].tally.arrival_key);
    }
    std::uint64_t late_visit(std::size_t rank) const noexcept {
        return tallies[rank].tally.latest_visit();
    }
};

// Orders the barriers of `found` (indexed by barrier id) into `arrivals` and
// builds the arrival table.
void order_barriers(BarrierArrivals& arrivals, std::vector<ArrivalTally> found,
                    const PathNames& names, std::uint64_t timeline_start);

// The first pass over `profile`, on `base`'s timeline.
template <typename Profile, typename Facts>
BarrierArrivals find_barrier_arrivals(const Profile& profile, Facts& facts, PathNames& names,
                                      const TimeBase& base, std::uint64_t timeline_start) {
    BarrierArrivals arrivals;
    std::vector<ArrivalTally> found;
    // The last visit that arrived at each barrier, so that a tile counts
    // its first sample of a barrier only.
    std::vector<std::uint32_t> seen;
    arrivals.tile_begin.reserve(profile.tiles.size() + 1);
    arrivals.well_ordered.reserve(profile.tiles.size());
    for (std::size_t visit = 0; visit < profile.tiles.size(); ++visit) {
        arrivals.tile_begin.push_back(arrivals.records.size());
        const auto& samples = profile.tiles[visit].samples;
        const std::uint64_t inverted = inverted_visit(visit);
        bool ordered = true;
        std::uint64_t previous_end = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto& sample = samples[i];
            prefetch_ahead<+1>(&sample);
            const SamplePlacement placed =
                place_interval(sample.start_cycle, duration(sample), base.origin, base.crop);
            ordered = ordered && placed.offset >= previous_end;
            previous_end = placed.end;
            auto&& step = facts(sample);
            if (step.barrier == no_slot) {
                continue;
            }
            if (step.barrier >= found.size()) {
                // On the report form barriers are numbered as samples meet them.
                found.resize(names.barrier_count());
                seen.resize(names.barrier_count(), no_slot);
            }
            if (seen[step.barrier] == visit) {
                continue;
            }
            seen[step.barrier] = static_cast<std::uint32_t>(visit);
            const std::uint32_t slot = found[step.barrier].add(placed.offset, inverted, i);
            arrivals.records.push_back(ArrivalRecord{step.barrier, slot, i, placed.offset});
        }
        arrivals.well_ordered.push_back(ordered);
    }
    arrivals.tile_begin.push_back(arrivals.records.size());
    order_barriers(arrivals, std::move(found), names, timeline_start);
    return arrivals;
}

}  // namespace quarn_profile::detail
