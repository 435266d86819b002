#include "quarn_profile/calibration.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_package/metadata_names.hpp"

#include "calibration_key.hpp"
#include "number_text.hpp"
#include "profile_form.hpp"
#include "quarn_profile/statistics.hpp"
#include "quarn_profile/time_base.hpp"
#include "running_stats.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;
namespace metadata = quarn_package::profile::metadata;

namespace {

// The number of merged calls one sample of `step` stands for: at least 1. A
// count that does not read (see `detail::parse_count`) or reads as 0 counts 1.
std::uint32_t invocation_count(const ProfileStep& step) {
    const auto entry = std::find_if(step.metadata.begin(), step.metadata.end(),
                                    [](const auto& m) { return m.name == metadata::invocations; });
    if (entry == step.metadata.end()) {
        return 1;
    }
    return std::max<std::uint32_t>(detail::parse_count(entry->value).value_or(1), 1);
}

bool states_uniform_invocations(const ProfileStep& step) {
    return std::any_of(step.metadata.begin(), step.metadata.end(), [](const auto& m) {
        return m.name == metadata::uniform_invocations && m.value == metadata::uniform_value;
    });
}

// How many calls one sample of `step` is divided into, or nothing when its
// samples are not measured at all. Depends on the step alone.
std::optional<std::uint32_t> measured_invocations(const ProfileStep& step) {
    if (step.kind != StepKind::Compute || step.kernel.empty()) {
        return std::nullopt;
    }
    const std::uint32_t invocations = invocation_count(step);
    // Dividing merged calls is only sound when they are known to be alike.
    if (invocations > 1 && !states_uniform_invocations(step)) {
        return std::nullopt;
    }
    return invocations;
}

std::uint32_t cycles_per_invocation(std::uint32_t cycles, std::uint32_t invocations) {
    // Most samples stand for one call: spare them the division.
    if (invocations == 1) {
        return cycles;
    }
    return cycles / invocations + (cycles % invocations != 0 ? 1U : 0U);
}

// The cycle counts of every key, found by key; listed in key order at the end.
struct RunTable {
    std::map<CalibrationKey, std::uint32_t, detail::CalibrationKeyLess> index;
    std::vector<detail::CycleMultiset> runs;

    std::uint32_t run_of(const detail::CalibrationKeyView& view) {
        const auto found = index.lower_bound(view);
        if (found != index.end() && detail::compare_keys(found->first, view) == 0) {
            return found->second;
        }
        const auto next = static_cast<std::uint32_t>(runs.size());
        runs.emplace_back();
        index.emplace_hint(found, detail::owned_key(view), next);
        return next;
    }
};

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

template <typename Profile>
std::optional<CalibrationError> validate(std::span<const Profile> profiles) {
    if (profiles.empty()) {
        return CalibrationError{CalibrationErrorCode::NoProfiles,
                                "at least one profile is required"};
    }
    const bool one_clock = std::all_of(profiles.begin(), profiles.end(), [&](const auto& profile) {
        return profile.clock_hz == profiles.front().clock_hz;
    });
    if (!one_clock) {
        return CalibrationError{CalibrationErrorCode::ClockFrequenciesDiffer,
                                "profile clock frequencies differ"};
    }
    return std::nullopt;
}

// What calibration needs of a step, and its key's run once known.
struct StepFacts {
    std::optional<std::uint32_t> invocations;
    std::uint32_t run = detail::no_slot;
};

// The calibration over profiles of either form.
template <typename Profile>
CalibrationResult calibrate(std::span<const Profile> profiles, std::string_view target,
                            std::string_view build_id) {
    if (auto error = validate(profiles)) {
        return std::move(*error);
    }
    RunTable table;
    std::vector<detail::DimensionView> dimensions;
    for (const Profile& profile : profiles) {
        auto facts = detail::step_facts<StepFacts>(
            profile, [](const ProfileStep& step) { return StepFacts{measured_invocations(step)}; });
        for (const auto& tile : profile.tiles) {
            for (const auto& sample : tile.samples) {
                auto&& step = facts(sample);
                if (!step.invocations) {
                    continue;
                }
                if (step.run == detail::no_slot) {
                    const ProfileStep& described = detail::step_of(profile, sample);
                    detail::collect_dimensions(described, dimensions);
                    step.run = table.run_of({described.kernel, dimensions});
                }
                table.runs[step.run].add(
                    cycles_per_invocation(duration(sample), *step.invocations));
            }
        }
    }

    CalibrationDatabase database;
    database.target = target;
    database.build_id = build_id;
    database.clock_hz = profiles.front().clock_hz;
    database.measurements.reserve(table.runs.size());
    std::vector<std::uint32_t> scratch;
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
