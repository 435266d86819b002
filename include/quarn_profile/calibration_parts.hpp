// Calibration in parts: the exact cycle counts of some profiles as a partial,
// partials merged in any grouping, and the database finished from the last
// one. The result equals `calibrate_profiles` over the same profiles in the
// same order, so profiles can be measured one at a time, or far apart, and
// only partials kept or sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/calibration.hpp"

namespace quarn_profile {

// One distinct cycle count of a key and how many runs measured it.
struct CycleCount {
    std::uint32_t cycles = 0;
    std::uint64_t count = 0;  // >= 1

    friend bool operator==(const CycleCount&, const CycleCount&) = default;
};

// Every run of one key so far, as a run-length histogram: distinct cycle
// counts in ascending order, each with its count. Exact, so percentiles of
// the whole can be taken from it; never empty.
struct PartialMeasurement {
    CalibrationKey key;
    std::vector<CycleCount> cycles;

    friend bool operator==(const PartialMeasurement&, const PartialMeasurement&) = default;
};

// What calibration has gathered from some profiles. `clock_hz` is the first
// profile's clock (absent when `profiles` is 0) and `clocks_differ` whether
// any later one had another: both are kept so that finishing fails exactly
// as `calibrate_profiles` does. `measurements` are in ascending key order,
// one per key. Neither target nor build id is recorded: they are given when
// the database is finished.
struct CalibrationPartial {
    std::uint64_t profiles = 0;
    std::optional<std::uint64_t> clock_hz;
    bool clocks_differ = false;
    std::vector<PartialMeasurement> measurements;

    friend bool operator==(const CalibrationPartial&, const CalibrationPartial&) = default;
};

// The partial of `profiles`, in order (none: the empty partial). Runs are
// measured as `calibrate_profiles` measures them, whatever the clocks; the
// compact form throws std::out_of_range, as `expand` does, for a sample
// whose step index is out of range.
CalibrationPartial partial_calibration(
    std::span<const quarn_package::profile::CompactProfile> profiles);
CalibrationPartial partial_calibration(
    std::span<const quarn_package::profile::ProfileReport> reports);

// The partial of `first`'s profiles followed by `second`'s: counts of equal
// cycles of equal keys added. Associative, so any tree of merges over
// partials in order gives the partial of one pass; the empty partial is its
// identity. Counts add without bound checks beyond 64 bits. Taken by value,
// so that a caller folding many partials into one moves its running partial
// in rather than copying it.
CalibrationPartial merge_partials(CalibrationPartial first, CalibrationPartial second);

// The database of the profiles behind `partial`, or the error
// `calibrate_profiles` gives for them: `NoProfiles` when there were none,
// `ClockFrequenciesDiffer` when their clocks differ; the same texts. Each
// measurement takes `percentile` 50 and 95 of its histogram's runs.
CalibrationResult finish_calibration(const CalibrationPartial& partial, std::string_view target,
                                     std::string_view build_id);

}  // namespace quarn_profile
