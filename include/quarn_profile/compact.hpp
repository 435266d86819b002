// Conversion between the two profile forms. Every analysis takes either form
// and gives equal results on `profile` and on `expand(profile)`.
#pragma once

#include <cstddef>
#include <optional>

#include "quarn_package/profile.hpp"

namespace quarn_profile {

// Where a sample sits in a compact profile: index of its tile in `tiles` and
// of the sample in that tile's `samples`.
struct CompactSamplePosition {
    std::size_t tile = 0;
    std::size_t sample = 0;

    friend bool operator==(const CompactSamplePosition&, const CompactSamplePosition&) = default;
};

// The first sample, in tile then capture order, whose step index is not below
// `profile.steps.size()`; nullopt when every index names a step (always so for
// a profile produced by a reader).
std::optional<CompactSamplePosition> find_bad_step_index(
    const quarn_package::profile::CompactProfile& profile) noexcept;

// The report with every sample carrying a full copy of its step, tiles and
// samples in the same order. Throws std::out_of_range, before building
// anything, when a step index is out of range (`find_bad_step_index` names
// the sample).
quarn_package::profile::ProfileReport expand(const quarn_package::profile::CompactProfile& profile);

// The compact form of `report`: equal steps (all fields, `local_index`
// included) are stored once, in the order of their first occurrence in tile
// then capture order, and every sample names its step's entry. Tiles and
// samples keep their order, so `expand(compact(report)) == report`; an empty
// report gives an empty step table.
quarn_package::profile::CompactProfile compact(const quarn_package::profile::ProfileReport& report);

}  // namespace quarn_profile
