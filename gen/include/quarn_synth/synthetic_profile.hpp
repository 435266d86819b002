// Synthetic profiles that look like captures of a bulk-synchronous program,
// for tests and benchmarks.
#pragma once

#include <cstdint>

#include "quarn_package/profile.hpp"

namespace quarn_synth {

// The size and seed of a synthetic profile.
//
// `samples` is the exact total number of samples, spread as evenly as
// possible over `tiles` tiles (the first `samples % tiles` tiles get one
// more). With no tiles the profile is empty whatever `samples` says.
struct SyntheticShape {
    std::uint64_t seed = 1;
    std::uint32_t tiles = 1472;
    std::uint64_t samples = 100'000;
    std::uint64_t clock_hz = 1'330'000'000;
};

// A deterministic synthetic profile: the same shape gives the same profile
// on every platform and library.
//
// Every tile starts with an entry sample, its counter reading a little before
// the 32-bit wrap and skewed against the other tiles, then runs supersteps
// over several epochs (phase numbers recur in each epoch): one to three
// compute samples of several operations with per-tile jitter and occasional
// stragglers (an idle sample where a tile has nothing to run), then the
// barrier: each tile enters the exchange as it arrives, all leave the wait
// together once the last has arrived, and the exchange has a scheduled length
// and send, receive and partner-busy activities (now and then an undescribed
// exchange with neither). About one phase in five has nothing to exchange and
// ends at a barrier synchronization ("reason" = "ExchangeBarrier") instead. Compute steps carry
// "usefulCycles" and "physicalWorkCycles"; some stand for merged calls
// ("invocations", "uniformInvocations") and matrix kernels carry "rows" and
// "cols". Samples run out mid-superstep when the budget ends there.
//
// The timeline of every tile stays below 2^31 cycles: when a tile has very
// many samples, step lengths shrink (to no less than one cycle) to fit. The
// steps table holds about eight steps per superstep, so its size follows the
// samples per tile (about 14 000 steps for 10 million samples on 1472 tiles).
quarn_package::profile::CompactProfile synthetic_profile(const SyntheticShape& shape);

// Run number `run` of the program `shape.seed` describes. The seed still
// decides the program (its phases, kernels, costs and so the steps table, as
// above); `run` decides what varies between runs of it: every call's
// jitter, the stragglers, the gaps, the exchange overheads and where the
// counters and recordings start. Two runs of one program are then
// independent draws of the same timing, with equal steps and equal sample
// counts per tile, which is what comparing runs is tried on. Not equal to
// `synthetic_profile(shape)` for any `run`.
quarn_package::profile::CompactProfile synthetic_profile(const SyntheticShape& shape,
                                                         std::uint64_t run);

}  // namespace quarn_synth
