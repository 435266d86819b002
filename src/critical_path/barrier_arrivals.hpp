// The first pass of the critical path: every tile's arrival at every barrier
// it takes part in, and the barriers in release order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "barrier_arrival.hpp"
#include "barrier_tally.hpp"
#include "critical_path/path_facts.hpp"
#include "prefetch.hpp"
#include "profile_form.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile::detail {

// One tile's arrival at a barrier: the tile (its index in the profile),
// where its first sample of the barrier sits in its list, and its start. An
// arrival is a sample's start, less than 2^32 cycles after the origin; a
// tile with more samples than 32 bits number is treated as out of order, so
// its positions go unread. Small, because there is one per tile and barrier.
struct BarrierEntry {
    std::uint32_t visit = 0;
    std::uint32_t position = 0;
    std::uint32_t arrival = 0;
};

// The arrivals at one barrier, in profile order, and what a pass keeps of
// them as they come.
struct BarrierArrivalList {
    // The first and latest arrival and the tile of the latest, in the
    // barrier tally's terms (arrivals stand in for its offsets and ends).
    BarrierTally tally;
    std::uint64_t second_latest = 0;  // meaningful from the second tile on
    std::uint32_t late_slot = 0;      // the latest arrival's index in `entries`
    std::vector<BarrierEntry> entries;

    // Adds the arrival of tile `visit`; returns its slot.
    std::uint32_t add(std::uint32_t visit, std::uint32_t position, std::uint32_t arrival) {
        const bool reached = tally.reached();
        const std::uint64_t latest = reached ? arrival_offset(tally.arrival_key) : 0;
        const auto slot = static_cast<std::uint32_t>(entries.size());
        if (tally.add(arrival, arrival, inverted_visit(visit))) {
            second_latest = reached ? latest : second_latest;
            late_slot = slot;
        } else {
            second_latest = std::max<std::uint64_t>(second_latest, arrival);
        }
        entries.push_back(BarrierEntry{visit, position, arrival});
        return slot;
    }

    std::uint64_t release() const noexcept { return arrival_offset(tally.arrival_key); }
};

// A tile whose placed samples do not each start where the previous one ended
// or later: its supersteps are found by sorting its samples, so its arrivals
// are kept by tile as well.
struct UnorderedTile {
    std::uint32_t visit = 0;
    // (barrier, slot) of its arrivals: barrier ids until the barriers are
    // ordered, ranks after, then sorted by rank.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> arrivals;
};

// The barriers of a profile, ordered by release, then epoch, then phase.
struct BarrierArrivals {
    // By rank.
    std::vector<std::uint32_t> epoch;
    std::vector<std::uint32_t> phase;
    // Where the superstep the barrier closes starts: the previous release,
    // or the timeline start.
    std::vector<std::uint64_t> start;
    std::vector<BarrierArrivalList> lists;
    // By tile: the index of its entry in `unordered`, `no_slot` for a tile
    // whose samples are in order.
    std::vector<std::uint32_t> unordered_index;
    std::vector<UnorderedTile> unordered;

    std::size_t size() const noexcept { return lists.size(); }
};

// Orders the barriers of `found` (indexed by barrier id) into `arrivals`.
void order_barriers(BarrierArrivals& arrivals, std::vector<BarrierArrivalList> found,
                    const PathNames& names, std::uint64_t timeline_start);

// The first pass over `profile`, on `base`'s timeline.
template <typename Profile, typename Facts>
BarrierArrivals find_barrier_arrivals(const Profile& profile, Facts& facts, PathNames& names,
                                      const TimeBase& base, std::uint64_t timeline_start) {
    BarrierArrivals arrivals;
    std::vector<BarrierArrivalList> found;
    // The last tile that arrived at each barrier, so that a tile counts its
    // first sample of a barrier only.
    std::vector<std::uint32_t> seen;
    arrivals.unordered_index.assign(profile.tiles.size(), no_slot);
    UnorderedTile tile_arrivals;
    for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
        const auto visit = static_cast<std::uint32_t>(index);
        const auto& samples = profile.tiles[index].samples;
        tile_arrivals.arrivals.clear();
        bool ordered = samples.size() <= std::numeric_limits<std::uint32_t>::max();
        std::uint64_t previous_end = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto& sample = samples[i];
            prefetch_ahead<+1>(&sample);
            // Judged before the crop, which can only put samples in order:
            // a tile it would have is merely walked the slower way.
            const std::uint64_t raw_offset = counter_distance(base.origin, sample.start_cycle);
            ordered = ordered && raw_offset >= previous_end;
            previous_end = raw_offset + duration(sample);
            auto&& step = facts(sample);
            if (step.barrier == no_slot) {
                continue;
            }
            const auto arrival =
                static_cast<std::uint32_t>(raw_offset > base.crop ? raw_offset - base.crop : 0);
            if (step.barrier >= found.size()) {
                // On the report form barriers are numbered as samples meet them.
                found.resize(names.barrier_count());
                seen.resize(names.barrier_count(), no_slot);
            }
            if (seen[step.barrier] == visit) {
                continue;
            }
            seen[step.barrier] = visit;
            const std::uint32_t slot =
                found[step.barrier].add(visit, static_cast<std::uint32_t>(i), arrival);
            tile_arrivals.arrivals.emplace_back(step.barrier, slot);
        }
        if (!ordered) {
            arrivals.unordered_index[index] = static_cast<std::uint32_t>(arrivals.unordered.size());
            tile_arrivals.visit = visit;
            arrivals.unordered.push_back(tile_arrivals);
        }
    }
    order_barriers(arrivals, std::move(found), names, timeline_start);
    return arrivals;
}

}  // namespace quarn_profile::detail
