// The entries a query's pass keeps per step (see `step_facts` in
// profile_form.hpp): whether the step's samples can match, what the pass needs
// of a matching step, and, on the compact form, the totals of the step's
// matched samples.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "profile_form.hpp"
#include "quarn_package/profile.hpp"
#include "quarn_profile/time_base.hpp"
#include "query/phase_pairs.hpp"
#include "query/useful_work.hpp"

namespace quarn_profile::detail::query_pass {

// Whether a step's samples can match at all. Kept apart from the rest of
// the facts, in a table small enough to stay in cache, because every sample
// is tested and most samples of a narrow query fail.
struct StepFilter {
    bool passes = false;
};

// What the query needs of a matching step, and the slots it fills on first
// use.
struct StepFacts {
    std::optional<UsefulWork> useful;
    std::uint32_t phase_pair = 0;
    // The step's group, under a grouping that depends on the step alone.
    std::uint32_t group = no_slot;
    // The group this step's phase pair was last recorded for.
    std::uint32_t pair_group = no_slot;
};

// The facts of `step`, numbering its phase pair in `pairs`.
inline StepFacts step_facts_of(const quarn_package::profile::ProfileStep& step, PhasePairs& pairs) {
    StepFacts facts;
    facts.useful = useful_work(step);
    facts.phase_pair = pairs.number_of(step);
    return facts;
}

// Where a matched sample's count, work, useful work and covered time are
// gathered: in its group's accumulator as the sample is met; first in its
// step's entry of the compact form's step table, folded into the groups at
// the end (see `StepTally`); or, where every group is met in one tile visit
// only (tile grouping with unique physical tiles), in the totals of the
// visit, which settle its group at the end of the visit.
enum class Tallying { PerGroup, PerStep, PerVisit };

// The totals of one step's matched samples on the compact form, where every
// sample of the step reaches the same entry; 16 bytes, so that the table of a
// large capture stays in cache next to the groups' cycle counts.
//
// A step runs at about the same time on every tile, so its samples mostly
// overlap one another: [`low`, `high`) is the covered stretch of the samples
// merged so far, each of them overlapping or touching it, and only a sample
// that does not (or that ends beyond 32-bit offsets) goes to its group's
// interval union at once. `group` carries the flag `has_useful_work` in its
// top bit.
struct StepTally {
    static constexpr std::uint32_t has_useful_work = 1U << 31U;

    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::uint32_t count = 0;
    std::uint32_t group = no_slot;
};

// Starts the stretch of `tally` at its step's first matched sample, placed
// at `placed`.
inline void start_stretch(StepTally& tally, const SamplePlacement& placed) noexcept {
    if (placed.end <= std::numeric_limits<std::uint32_t>::max()) {
        tally.low = static_cast<std::uint32_t>(placed.offset);
        tally.high = static_cast<std::uint32_t>(placed.end);
    } else {
        // An empty stretch that only a sample spanning all 32-bit offsets
        // could join; the sample itself stays apart.
        tally.low = std::numeric_limits<std::uint32_t>::max();
        tally.high = 0;
    }
}

// Merges a later sample of the step, placed at `placed`, into the stretch of
// `tally` when it overlaps or touches it and ends within 32-bit offsets;
// false, leaving the stretch alone, when the sample must stay apart.
inline bool join_stretch(StepTally& tally, const SamplePlacement& placed) noexcept {
    if (placed.offset <= tally.high && placed.end >= tally.low &&
        placed.end <= std::numeric_limits<std::uint32_t>::max()) {
        tally.low = static_cast<std::uint32_t>(std::min<std::uint64_t>(tally.low, placed.offset));
        tally.high = static_cast<std::uint32_t>(std::max<std::uint64_t>(tally.high, placed.end));
        return true;
    }
    return false;
}

// The tallies of a pass that tallies per group: none.
struct NoTallies {};

}  // namespace quarn_profile::detail::query_pass
