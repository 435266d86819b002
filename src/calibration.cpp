/*
 * Builds a calibration database from profiles of either form. It first checks that there is at
 * least one profile and that all share one clock. It then gathers every measured sample into a
 * per-key cycle multiset through `collect_runs`, and reduces each multiset to its minimum, median,
 * p95 and maximum. Both public entry points go through one template, so the two forms are measured
 * the same way.
 */
#include "quarn_profile/calibration.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "calibration/runs.hpp"
#include "running_stats.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;

namespace {

// Summarises one key's run; the caller passes the same scratch vector for every key it measures.
CalibrationMeasurement measure(const CalibrationKey& key, const detail::CycleMultiset& cycles,
                               std::vector<std::uint32_t>& scratch) {
    CalibrationMeasurement measurement;
    measurement.key = key;
    measurement.samples = cycles.size();
    measurement.minimum_cycles = cycles.lowest();
    const detail::MedianAndP95 ranks = cycles.median_and_p95(scratch);
    measurement.median_cycles = ranks.median;
    measurement.p95_cycles = ranks.p95;
    measurement.maximum_cycles = cycles.highest();
    return measurement;
}

// Returns an error for an empty span, or when any clock differs from the first profile's;
// otherwise returns nothing.
template <typename Profile>
std::optional<CalibrationError> validate(std::span<const Profile> profiles) {
    if (profiles.empty()) {
        return detail::no_profiles_error();
    }
    const bool one_clock = std::all_of(profiles.begin(), profiles.end(), [&](const auto& profile) {
        return profile.clock_hz == profiles.front().clock_hz;
    });
    if (!one_clock) {
        return detail::clocks_differ_error();
    }
    return std::nullopt;
}

// The calibration over profiles of either form.
template <typename Profile>
CalibrationResult calibrate(std::span<const Profile> profiles, std::string_view target,
                            std::string_view build_id) {
    // The error becomes the result in place of a database.
    if (auto error = validate(profiles)) {
        return std::move(*error);
    }
    detail::RunTable table;
    detail::collect_runs(profiles, table);

    CalibrationDatabase database;
    database.target = target;
    database.build_id = build_id;
    // Validation has ensured a non-empty span with one clock, so the first profile's clock stands
    // for all.
    database.clock_hz = profiles.front().clock_hz;
    database.measurements.reserve(table.runs.size());
    std::vector<std::uint32_t> scratch;
    // The index is ordered by key, so measurements come out in key order; each entry's value is
    // the position of its multiset in `runs`.
    for (const auto& [key, run] : table.index) {
        database.measurements.push_back(measure(key, table.runs[run], scratch));
    }
    return database;
}

}  // namespace

CalibrationResult calibrate_profiles(std::span<const ProfileReport> reports,
                                     std::string_view target, std::string_view build_id) {
    return calibrate(reports, target, build_id);
}

CalibrationResult calibrate_profiles(std::span<const CompactProfile> profiles,
                                     std::string_view target, std::string_view build_id) {
    return calibrate(profiles, target, build_id);
}

}  // namespace quarn_profile
