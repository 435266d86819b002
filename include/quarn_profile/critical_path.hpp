// Critical path and barrier delays: why the barriers of a bulk-synchronous
// run wait, on which tiles, and what fixing a kernel would gain.
//
// A barrier is the set of barrier samples (see `is_exchange_boundary`) of one
// (epoch, phase). Every figure is in cycles on one timeline: the profile's
// time base (`analysis_timeline`, cropped unless `shared_clock`) or the one a
// caller passes. docs/critical-path.md works an example through every figure.
//
// - A tile takes part in a barrier when it holds one of its samples; its
//   arrival is the start of the first of them in its sample list. Tiles
//   without such a sample take no part in that barrier.
// - A barrier's release is its latest arrival, and the tile that made it is
//   its late tile (of equal arrivals, the tile listed first in the profile).
//   Barriers are ordered by release, then epoch, then phase.
// - A superstep runs from the previous barrier's release (the first from
//   `timeline_start`) to each tile's own arrival; a tile that arrived before
//   that has an empty superstep. The cycles a tile spent in its superstep are
//   split into categories: each kernel (compute samples that the phase walk
//   counts as work, by kernel name), exchange (exchange samples), and other
//   (idle, synchronization, compute marked inactive or "repeat-remainder",
//   and unrecorded gaps: what the superstep holds beyond the kernels and
//   exchange, 0 when a tile's samples overlap and cover more).
// - A tile's slack is the release less its arrival; a barrier's total wait
//   the sum of its tiles' slack; its delay the release less the second
//   latest arrival (0 with one tile).
// - Delay costs: each waiting tile's slack is split over the categories in
//   proportion to how far the late tile's cycles in each exceed its own (all
//   to other when they nowhere exceed it), in whole cycles by largest
//   remainder (ties to the category first in category order). A barrier's
//   costs add up to its total wait.
// - The critical path is the late tiles' supersteps end to end; its length is
//   the last release less `timeline_start` (0 without barriers).
//
// Results depend only on the input and are equal on both profile forms.
// Time: one pass to find the arrivals and one over the samples inside
// supersteps, plus, per barrier, its tiles times the late tile's categories;
// a tile whose samples overlap or run out of order is sorted first.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile {

// What a tile spent superstep cycles on. The codes are fixed.
enum class DelayCategoryKind : std::uint8_t {
    Kernel = 0,
    Exchange = 1,
    Other = 2,
};

// One category: a kernel by name (the name may be empty), exchange, or
// other. Category order: kernels by name, byte by byte, then exchange, then
// other; it breaks every tie between categories.
struct DelayCategory {
    DelayCategoryKind kind = DelayCategoryKind::Other;
    // The kernel's name; empty for exchange and other.
    std::string kernel;

    friend auto operator<=>(const DelayCategory&, const DelayCategory&) = default;
};

// Cycles of a barrier's total wait put down to one category.
struct DelayCost {
    DelayCategory category;
    std::uint64_t cycles = 0;

    friend bool operator==(const DelayCost&, const DelayCost&) = default;
};

// One barrier and the superstep it closes.
//
// Invariants: `superstep_start` <= `release` (unless the barrier released
// before `timeline_start`); `first_arrival` <= `release`;
// `barrier_delay_cycles` <= `release` - `first_arrival`; the `delay_costs`
// add up to `total_wait_cycles`.
struct BarrierDelay {
    std::uint32_t epoch = 0;
    std::uint32_t phase = 0;
    // The previous barrier's release, or `timeline_start` for the first.
    std::uint64_t superstep_start = 0;
    std::uint64_t first_arrival = 0;
    std::uint64_t release = 0;  // the latest arrival
    // Physical tile of the latest arrival; of equal arrivals, the tile listed
    // first in the profile.
    std::uint32_t late_tile = 0;
    std::uint64_t tiles = 0;  // tiles that took part, at least 1
    std::uint64_t total_wait_cycles = 0;
    std::uint64_t barrier_delay_cycles = 0;
    // The categories with a share of the wait (none of 0 cycles), costliest
    // first, ties in category order.
    std::vector<DelayCost> delay_costs;

    friend bool operator==(const BarrierDelay&, const BarrierDelay&) = default;
};

// One category over the whole run.
struct CategoryDelay {
    DelayCategory category;
    // Its delay costs summed over the barriers.
    std::uint64_t delay_cost_cycles = 0;
    // The late tiles' cycles in it, summed over the supersteps.
    std::uint64_t critical_path_cycles = 0;
    // Over the supersteps, the cycles per taking-part tile spent in it (its
    // mean in each superstep, summed).
    double mean_cycles_per_tile = 0.0;
    // `critical_path_cycles` less `mean_cycles_per_tile`: how much more the
    // late tiles spent in it than the average tile; negative when less.
    double imbalance_cycles = 0.0;
    // Kernels only (absent for exchange and other): the cycles the run would
    // save if in every superstep the kernel took no longer than its median
    // over the tiles that ran it there (`percentile_rank`, 50), each barrier
    // then released at its new latest arrival (never before the superstep's
    // start) and every later superstep keeping its length.
    std::optional<std::uint64_t> what_if_saving_cycles;

    friend bool operator==(const CategoryDelay&, const CategoryDelay&) = default;
};

// One tile of the profile as a straggler.
struct TileDelay {
    std::uint32_t physical_tile = 0;
    std::uint64_t barriers = 0;    // barriers it took part in
    std::uint64_t times_last = 0;  // barriers it was the late tile of
    // The total wait and the delay of the barriers it was late at.
    std::uint64_t caused_wait_cycles = 0;
    std::uint64_t caused_delay_cycles = 0;
    std::uint64_t slack_cycles = 0;  // its slack summed over its barriers
    // `slack_cycles` / `barriers`; absent when it took part in none.
    std::optional<double> mean_slack_cycles;

    friend bool operator==(const TileDelay&, const TileDelay&) = default;
};

// Where each tile arrived at each barrier, for pictures: one row per barrier
// in the order of `CriticalPathReport::barriers`, each listing the tiles that
// took part in profile order. Sparse, so that a profile whose tiles meet
// few of the barriers stays small, and in 32 bits: an arrival is a sample's
// start, which lies less than 2^32 cycles after the origin.
struct TileArrival {
    std::uint32_t tile = 0;  // index into the profile's `tiles`
    std::uint32_t arrival = 0;
    std::uint32_t lateness_cycles = 0;  // arrival less the barrier's first arrival

    friend bool operator==(const TileArrival&, const TileArrival&) = default;
};

struct ArrivalTable {
    // Row b is `entries[row_begin[b]]` up to `entries[row_begin[b + 1]]`;
    // `row_begin` has one element more than there are barriers (just {0}
    // without barriers).
    std::vector<std::size_t> row_begin{0};
    std::vector<TileArrival> entries;

    friend bool operator==(const ArrivalTable&, const ArrivalTable&) = default;
};

// The whole run.
struct RunDelay {
    std::uint64_t barriers = 0;
    std::uint64_t tiles = 0;  // tiles that took part in at least one barrier
    std::uint64_t critical_path_cycles = 0;
    // `critical_path_cycles` times `tiles`: the tile-time of the supersteps.
    std::uint64_t tile_cycles = 0;
    std::uint64_t total_wait_cycles = 0;  // over every barrier
    // `total_wait_cycles` / `tile_cycles`; 0.0 when `tile_cycles` is 0.
    double wait_share = 0.0;

    friend bool operator==(const RunDelay&, const RunDelay&) = default;
};

struct CriticalPathReport {
    RunDelay run;
    // In release order (ties by epoch, then phase).
    std::vector<BarrierDelay> barriers;
    // Every category some tile spent superstep cycles in, and other when a
    // wait went there, costliest first (`delay_cost_cycles`), ties in
    // category order.
    std::vector<CategoryDelay> categories;
    // Every tile of the profile, in profile order; a physical tile listed
    // twice has two rows.
    std::vector<TileDelay> tiles;
    ArrivalTable arrivals;

    friend bool operator==(const CriticalPathReport&, const CriticalPathReport&) = default;
};

struct CriticalPathOptions {
    // Without `timeline`: true keeps the skew between the tiles' first
    // samples, false (the default) crops the initial entry span.
    bool shared_clock = false;
    // The timeline to use instead of the profile's own; for analysing a part
    // of a profile on the whole profile's timeline. `shared_clock` is then
    // not read.
    std::optional<Timeline> timeline;
    // Where the first superstep starts, on that timeline.
    std::uint64_t timeline_start = 0;
};

// The critical path and barrier delays of `report`. A report without barrier
// samples gives no barriers, no categories, zeros in `run`, and its tiles
// with zero figures. `clock_hz` is not used.
CriticalPathReport critical_path(const quarn_package::profile::ProfileReport& report,
                                 const CriticalPathOptions& options = {});

// The same for the compact form: equal to `critical_path(expand(profile),
// options)`. Throws std::out_of_range, as `expand` does, when a sample's step
// index is out of range.
CriticalPathReport critical_path(const quarn_package::profile::CompactProfile& profile,
                                 const CriticalPathOptions& options = {});

// "kernel", "exchange" or "other"; "unknown" for a code outside the
// enumeration.
const char* category_kind_name(DelayCategoryKind kind) noexcept;

}  // namespace quarn_profile
