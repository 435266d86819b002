// A stretch of a run chosen for analysis: some epochs, a range of timeline
// positions, or both.
//
// The analyses look at a window by being given the profile cut down to the
// window's samples together with the whole profile's timeline, so that every
// position they report is the position the whole run gives.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile {

// Epochs `first` to `last`, both included; empty when `first > last`.
struct EpochRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    friend bool operator==(const EpochRange&, const EpochRange&) = default;
};

// Which samples an analysis of part of a run looks at.
//
// A sample belongs to the window when both hold:
// - its step's epoch lies in one of `epochs` (any epoch when the list is
//   empty);
// - its placed interval [offset, end) on the timeline overlaps [`from_cycle`,
//   `to_cycle`), an absent bound leaving that side open. A sample of no length
//   on the timeline (zero cycles, or cut away by the crop) belongs when its
//   offset lies in that range.
//
// Samples are kept whole: one that reaches past either bound still counts
// with all of its cycles, so that a sample's kernel, work annotations and
// barrier role stay what the run recorded.
struct TimeWindow {
    std::vector<EpochRange> epochs;
    std::optional<std::uint64_t> from_cycle;
    std::optional<std::uint64_t> to_cycle;

    friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

// True when `window` selects every sample of every profile: no epoch list and
// no bound (a `from_cycle` of 0 alone is also open).
bool selects_everything(const TimeWindow& window) noexcept;

// The samples of `report` that belong to `window`, placed on `timeline` (take
// `analysis_timeline` of the whole profile). Every tile is kept, in order and
// with its physical tile number, even when none of its samples is left, so
// tile counts stay those of the run; samples keep their order; `clock_hz` is
// kept.
quarn_package::profile::ProfileReport window_samples(
    const quarn_package::profile::ProfileReport& report, const TimeWindow& window,
    const Timeline& timeline);

// The same for the compact form. The step table is kept whole, so step indices
// stay valid. Throws std::out_of_range, as `expand` does, when a sample's step
// index is out of range.
quarn_package::profile::CompactProfile window_samples(
    const quarn_package::profile::CompactProfile& profile, const TimeWindow& window,
    const Timeline& timeline);

}  // namespace quarn_profile
