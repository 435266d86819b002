// A candidate run derived from a base run: what the base would have recorded
// had some kernels run slower or faster and some tiles arrived late at every
// barrier. For trying the analyses on a known change, and for comparing runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarn_package/profile.hpp"

namespace quarn_synth {

// Every compute sample of `kernel` (by name) takes `percent` per cent longer:
// 10 slows it by a tenth, -25 speeds it up by a quarter. Below -100 reads as
// -100 (the samples take no time).
struct KernelChange {
    std::string kernel;
    std::int32_t percent = 0;
};

// Every tile listed as `physical_tile` arrives `cycles` later at each barrier
// it takes part in, as if held up just before it: the time shows as a gap
// before its first barrier sample there.
struct LateTile {
    std::uint32_t physical_tile = 0;
    std::uint32_t cycles = 0;
};

struct CandidateChanges {
    // Decides how scaled lengths round: a length whose scaled value has a
    // fraction f rounds up with probability f, so that a change holds on
    // average even for short samples.
    std::uint64_t seed = 1;
    // A kernel named twice takes its last change.
    std::vector<KernelChange> kernels;
    // A tile named twice is late by the sum.
    std::vector<LateTile> late_tiles;
};

// The base run with `changes` applied as a bulk-synchronous machine would
// have run it. Barriers are those of the analyses (`is_exchange_boundary`),
// a tile arriving with its first sample of a barrier. In the order barriers
// released in the base, each releases at its new latest arrival: a tile's
// samples after its arrival move by what the release moved, its wait
// stretching or shrinking to fill the difference, and every sample keeps its
// length but scaled kernels. Samples before a tile's first barrier move only
// by the changes on that tile. A tile whose barrier samples come in another
// order than the barriers released keeps the arrival its samples' changes
// give it and does not wait. Steps, tiles and sample order are the base's;
// readings are written modulo 2^32 from the base's cycle origin. The same
// base and changes always give the same candidate; no changes give the base.
// Throws std::out_of_range, as `expand` does, when a sample's step index is
// out of range.
quarn_package::profile::CompactProfile candidate_run(
    const quarn_package::profile::CompactProfile& base, const CandidateChanges& changes);

// The changes that `base` gives nothing to act on, as positions in
// `changes.kernels` and `changes.late_tiles`, ascending: kernels that no
// compute step of the base runs, and tiles the base does not list.
// `candidate_run` passes over them, so that a misspelt name gives the base
// unchanged; a caller taking the changes from a person refuses them instead.
// Both empty when every change applies.
struct UnmatchedChanges {
    std::vector<std::size_t> kernels;
    std::vector<std::size_t> late_tiles;
};

UnmatchedChanges unmatched_changes(const quarn_package::profile::CompactProfile& base,
                                   const CandidateChanges& changes);

}  // namespace quarn_synth
