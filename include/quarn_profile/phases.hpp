// Phase analysis: per-phase and per-kernel work with barrier attribution.
//
// Every tile's timeline is cut at its exchange barriers. Compute work belongs
// to the first barrier that follows it in the tile's own sample list; a phase
// is named by (epoch, phase number of that closing barrier), or (epoch, absent)
// for the open phase of compute that no barrier follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile::phases {

// The compute samples of one (operation, kernel) pair. Cycles are sums or
// maxima of `end - start` over the row's entries; `start`/`end` are the window
// they cover on the timeline (gaps between entries are not work).
//
// Invariants: `samples` >= 1; 1 <= `tiles` <= `samples`; `maximum_cycles` <=
// `work_cycles`; `start` <= `end`.
struct KernelWork {
    std::string operation;
    std::string kernel;
    std::uint64_t samples = 0;
    std::uint64_t tiles = 0;  // distinct tile numbers among the entries
    std::uint64_t work_cycles = 0;
    std::uint64_t maximum_cycles = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const KernelWork&, const KernelWork&) = default;
};

// One phase of a profile. Offsets are cycles on the timeline chosen by
// `phase_work`'s `shared_clock`.
struct PhaseWork {
    std::uint32_t epoch = 0;
    // Phase number of the barrier that closes the phase; absent for the open
    // phase of compute that no barrier follows.
    std::optional<std::uint32_t> next_exchange_phase;
    // Window of the phase's compute samples; both are the barrier's
    // `last_entry` when the phase has none (an empty phase).
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t span_cycles = 0;   // end - start
    std::uint64_t work_cycles = 0;   // summed compute cycles over all tiles
    std::uint64_t active_tiles = 0;  // distinct tiles with compute in the phase
    // work_cycles / (span_cycles * tiles in the report); 0.0 when either is 0.
    double occupancy = 0.0;
    // From the last exit of the single barrier that every tile came from to
    // this barrier's last arrival, saturating at 0. Absent for an open phase,
    // when no tile has an earlier barrier, or when tiles came from different
    // barriers.
    std::optional<std::uint64_t> exposed_preparation_cycles;
    std::vector<KernelWork> kernels;
    // The closing barrier with cropped offsets and spreads; present exactly
    // when `next_exchange_phase` is.
    std::optional<ExchangeBoundary> exchange;
    // Fraction of the scheduled exchange time, over all tiles of the report,
    // in which tiles sent or received. Absent without a scheduled length or
    // without tiles.
    std::optional<double> exchange_occupancy;
    // The kernels of the barrier's last arriving tile in this phase; empty for
    // an open phase.
    std::vector<KernelWork> late_tile_kernels;
    // Cycles between the last arriving tile's last compute (or, without any,
    // the end of its preceding barrier sample) and its arrival; 0 for an open
    // phase or when neither exists.
    std::uint64_t unattributed_before_barrier_cycles = 0;

    friend bool operator==(const PhaseWork&, const PhaseWork&) = default;
};

// Every phase of the report, ordered by `start`, then epoch, then closing
// phase number (absent first). Every barrier yields a phase even without
// compute before it. `shared_clock` true keeps the skew between the tiles'
// first samples; false crops the initial entry span. Compute steps marked
// "active" = "false" and samples empty after cropping are left out; a step
// whose kernel is "repeat-remainder" is never counted and cuts the tile's
// compute before it off from the barrier after it. An empty report, or one
// without samples, gives an empty list. `clock_hz` is not used.
std::vector<PhaseWork> phase_work(const quarn_package::profile::ProfileReport& report,
                                  bool shared_clock);

// The same for the compact form: equal to `phase_work(expand(profile),
// shared_clock)`. Throws std::out_of_range, as `expand` does, when a sample's
// step index is out of range.
std::vector<PhaseWork> phase_work(const quarn_package::profile::CompactProfile& profile,
                                  bool shared_clock);

// `phase_work` on the given timeline instead of the one it would choose, so
// that a profile cut down to some of its samples keeps the whole profile's
// positions. With `analysis_timeline(profile, shared_clock)` the result equals
// `phase_work(profile, shared_clock)`.
std::vector<PhaseWork> phase_work(const quarn_package::profile::ProfileReport& report,
                                  const Timeline& timeline);
std::vector<PhaseWork> phase_work(const quarn_package::profile::CompactProfile& profile,
                                  const Timeline& timeline);

}  // namespace quarn_profile::phases
