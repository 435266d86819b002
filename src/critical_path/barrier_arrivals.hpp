// The first pass of the critical path: every tile's arrival at every barrier
// it takes part in, and the barriers in release order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "barrier_arrival.hpp"
#include "barrier_tally.hpp"
#include "critical_path/path_facts.hpp"
#include "prefetch.hpp"
#include "profile_form.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile::detail {

// The start of a sample `raw_offset` cycles after the origin, on the
// cropped timeline: an arrival, less than 2^32 cycles after the origin.
constexpr std::uint32_t cropped_arrival(std::uint64_t raw_offset, std::uint64_t crop) noexcept {
    return static_cast<std::uint32_t>(raw_offset > crop ? raw_offset - crop : 0);
}

// One tile's arrival at a barrier: the barrier (its id during the pass, its
// rank in release order after it) and where the tile's first sample of the
// barrier sits in its list. Small, because there is one per tile and
// barrier: the arrival itself is that sample's start, read again when the
// tile is walked (`arrival_at`). A tile with more samples than 32 bits
// number is treated as out of order, so that its positions go unread.
struct ArrivalRecord {
    std::uint32_t rank = 0;
    std::uint32_t position = 0;
};

// The arrival of an ordered tile (`BarrierArrivals::ordered`) that `record`
// holds.
template <typename Tile>
std::uint32_t arrival_at(const Tile& tile, const ArrivalRecord& record, const Timeline& base) {
    return cropped_arrival(counter_distance(base.origin, tile.samples[record.position].start_cycle),
                           base.crop);
}

// The arrivals at one barrier, as the pass meets them in profile order.
struct BarrierArrivalTally {
    // The first and latest arrival and the tile of the latest, in the
    // barrier tally's terms (arrivals stand in for its offsets and ends).
    BarrierTally tally;
    std::uint64_t second_latest = 0;  // meaningful from the second tile on
    std::uint32_t late_position = 0;  // of the latest arrival in its tile
    std::uint32_t tiles = 0;

    void add(std::uint64_t inverted_visit, std::uint32_t position, std::uint32_t arrival) {
        const bool reached = tally.reached();
        const std::uint64_t latest = reached ? arrival_offset(tally.arrival_key) : 0;
        if (tally.add(arrival, arrival, inverted_visit)) {
            second_latest = reached ? latest : second_latest;
            late_position = position;
        } else {
            second_latest = std::max<std::uint64_t>(second_latest, arrival);
        }
        ++tiles;
    }

    // The tally `add` leaves after `tiles` arrivals, added in profile
    // order, of which the first is `first`, the latest `latest`, first
    // reached by tile `late_visit`, and the latest of the others
    // `second_latest` (0 for one arrival). For a pass that keeps those
    // figures in registers.
    static BarrierArrivalTally of(std::uint32_t tiles, std::uint32_t first, std::uint32_t latest,
                                  std::uint32_t late_visit, std::uint32_t second_latest) {
        BarrierArrivalTally result;
        result.tally.first_entry = first;
        result.tally.arrival_key = arrival_key(latest, inverted_visit(late_visit));
        result.tally.last_exit = latest;
        result.second_latest = second_latest;
        result.tiles = tiles;
        return result;
    }

    std::uint64_t release() const noexcept { return arrival_offset(tally.arrival_key); }
    std::size_t late_visit() const noexcept {
        return static_cast<std::size_t>(tally.latest_visit());
    }
};

// The barriers of a profile, ordered by release, then epoch, then phase.
struct BarrierArrivals {
    // By rank.
    std::vector<std::uint32_t> epoch;
    std::vector<std::uint32_t> phase;
    // Where the superstep the barrier closes starts: the previous release,
    // or the timeline start.
    std::vector<std::uint64_t> start;
    std::vector<BarrierArrivalTally> tallies;
    // The rank of each barrier id (`no_slot` for an id that no sample is an
    // occurrence of).
    std::vector<std::uint32_t> rank_of_id;
    // Every tile's arrivals, by rank: tile `visit`'s are `records[tile_begin
    // [visit]]` up to `records[tile_begin[visit + 1]]`.
    std::vector<ArrivalRecord> records;
    std::vector<std::size_t> tile_begin;
    // Tiles whose placed samples each start where the previous one ended or
    // later: a superstep's samples are then those just before its arrival.
    std::vector<bool> ordered;

    std::size_t size() const noexcept { return tallies.size(); }
};

// Orders the barriers of `found` (indexed by barrier id) into `arrivals`, and
// every tile's records by rank.
void order_barriers(BarrierArrivals& arrivals, std::vector<BarrierArrivalTally> found,
                    const PathNames& names, std::uint64_t timeline_start);

// The arrivals of tile `tile`, which need not be ordered, one for each of
// its records `records` (after `order_barriers`): found again as the first
// pass found them, since its positions may not be read. `barrier_of` and
// `base` as there.
template <typename Tile, typename Barriers>
std::vector<std::uint32_t> tile_arrivals(const Tile& tile, Barriers barrier_of,
                                         const BarrierArrivals& arrivals,
                                         std::span<const ArrivalRecord> records,
                                         const Timeline& base) {
    std::vector<std::uint32_t> by_rank(arrivals.size(), 0);
    std::vector<bool> seen(arrivals.rank_of_id.size(), false);
    for (const auto& sample : tile.samples) {
        const std::uint32_t barrier = barrier_of(sample);
        if (barrier == no_slot || seen[barrier]) {
            continue;
        }
        seen[barrier] = true;
        by_rank[arrivals.rank_of_id[barrier]] =
            cropped_arrival(counter_distance(base.origin, sample.start_cycle), base.crop);
    }
    std::vector<std::uint32_t> arrived;
    arrived.reserve(records.size());
    for (const ArrivalRecord& record : records) {
        arrived.push_back(by_rank[record.rank]);
    }
    return arrived;
}

// The first pass over `profile`, on `base`'s timeline; `barrier_of(sample)`
// gives a sample's barrier id (`sample_barriers`).
template <typename Profile, typename Barriers>
BarrierArrivals find_barrier_arrivals(const Profile& profile, Barriers barrier_of, PathNames& names,
                                      const Timeline& base, std::uint64_t timeline_start) {
    BarrierArrivals arrivals;
    std::vector<BarrierArrivalTally> found(names.barrier_count());
    // The last tile that arrived at each barrier, so that a tile counts its
    // first sample of a barrier only.
    std::vector<std::uint32_t> seen(names.barrier_count(), no_slot);
    arrivals.tile_begin.reserve(profile.tiles.size() + 1);
    arrivals.ordered.reserve(profile.tiles.size());
    // At most one record per barrier sample and one per tile and barrier:
    // reserved, since growing the list copies it (tens of megabytes). The
    // report form numbers its barriers during the pass and so grows it.
    std::size_t sample_count = 0;
    for (const auto& tile : profile.tiles) {
        sample_count += tile.samples.size();
    }
    arrivals.records.reserve(std::min(sample_count, profile.tiles.size() * names.barrier_count()));
    const std::uint32_t origin = base.origin;
    const std::uint64_t crop = base.crop;
    for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
        arrivals.tile_begin.push_back(arrivals.records.size());
        const auto visit = static_cast<std::uint32_t>(index);
        const std::uint64_t inverted = inverted_visit(visit);
        const auto* const samples = profile.tiles[index].samples.data();
        const std::size_t count = profile.tiles[index].samples.size();
        bool ordered = count <= std::numeric_limits<std::uint32_t>::max();
        std::uint64_t previous_end = 0;
        std::size_t i = 0;
        while (true) {
            // Most samples mark no barrier: a loop of their own keeps its few
            // figures in registers, which the work on a barrier sample
            // otherwise pushed to the stack for every sample.
            std::uint32_t barrier = no_slot;
            std::uint64_t raw_offset = 0;
            for (; i < count; ++i) {
                const auto& sample = samples[i];
                prefetch_ahead<+1>(&sample);
                // Judged before the crop, which can only put samples in
                // order: a tile it would have is merely measured the slower
                // way.
                raw_offset = counter_distance(origin, sample.start_cycle);
                ordered &= raw_offset >= previous_end;
                previous_end = raw_offset + duration(sample);
                barrier = barrier_of(sample);
                if (barrier != no_slot) {
                    break;
                }
            }
            if (i == count) {
                break;
            }
            if (barrier >= found.size()) [[unlikely]] {
                // On the report form barriers are numbered as samples meet them.
                found.resize(names.barrier_count());
                seen.resize(names.barrier_count(), no_slot);
            }
            if (seen[barrier] != visit) {
                seen[barrier] = visit;
                const auto position = static_cast<std::uint32_t>(i);
                found[barrier].add(inverted, position, cropped_arrival(raw_offset, crop));
                arrivals.records.push_back(ArrivalRecord{barrier, position});
            }
            ++i;
        }
        arrivals.ordered.push_back(ordered);
    }
    arrivals.tile_begin.push_back(arrivals.records.size());
    order_barriers(arrivals, std::move(found), names, timeline_start);
    return arrivals;
}

}  // namespace quarn_profile::detail
