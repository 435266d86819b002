#include "quarn_profile/calibration.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "calibration_key.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/statistics.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_profile {

using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;

namespace {

using Runs = std::map<CalibrationKey, std::vector<std::uint32_t>, detail::CalibrationKeyLess>;

// A whole decimal number within 32 bits, optionally with one leading "+".
std::optional<std::uint32_t> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // from_chars itself accepts neither a sign nor blanks.
    std::uint32_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return count;
}

// The number of merged calls one sample of `step` stands for: at least 1.
std::uint32_t invocation_count(const ProfileStep& step) {
    const auto entry = std::find_if(step.metadata.begin(), step.metadata.end(),
                                    [](const auto& m) { return m.name == "invocations"; });
    if (entry == step.metadata.end()) {
        return 1;
    }
    return std::max<std::uint32_t>(parse_count(entry->value).value_or(1), 1);
}

bool states_uniform_invocations(const ProfileStep& step) {
    return std::any_of(step.metadata.begin(), step.metadata.end(), [](const auto& m) {
        return m.name == "uniformInvocations" && m.value == "true";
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
    return cycles / invocations + (cycles % invocations != 0 ? 1U : 0U);
}

std::vector<std::uint32_t>& runs_of(Runs& runs, const detail::CalibrationKeyView& view) {
    const auto found = runs.lower_bound(view);
    if (found != runs.end() && detail::compare_keys(found->first, view) == 0) {
        return found->second;
    }
    return runs.emplace_hint(found, detail::owned_key(view), std::vector<std::uint32_t>{})->second;
}

CalibrationMeasurement measure(const CalibrationKey& key, std::vector<std::uint32_t>& cycles) {
    std::sort(cycles.begin(), cycles.end());
    CalibrationMeasurement measurement;
    measurement.key = key;
    measurement.samples = cycles.size();
    measurement.minimum_cycles = cycles.front();
    measurement.median_cycles = percentile(cycles, 50);
    measurement.p95_cycles = percentile(cycles, 95);
    measurement.maximum_cycles = cycles.back();
    return measurement;
}

std::optional<CalibrationError> validate(std::span<const ProfileReport> reports) {
    if (reports.empty()) {
        return CalibrationError{CalibrationErrorCode::NoProfiles,
                                "at least one profile is required"};
    }
    const bool one_clock = std::all_of(reports.begin(), reports.end(), [&](const auto& report) {
        return report.clock_hz == reports.front().clock_hz;
    });
    if (!one_clock) {
        return CalibrationError{CalibrationErrorCode::ClockFrequenciesDiffer,
                                "profile clock frequencies differ"};
    }
    return std::nullopt;
}

}  // namespace

CalibrationResult calibrate_profiles(std::span<const ProfileReport> reports,
                                     std::string_view target, std::string_view build_id) {
    if (auto error = validate(reports)) {
        return std::move(*error);
    }
    Runs runs;
    std::vector<detail::DimensionView> dimensions;
    for (const ProfileReport& report : reports) {
        for (const auto& tile : report.tiles) {
            for (const auto& sample : tile.samples) {
                const auto invocations = measured_invocations(sample.step);
                if (!invocations) {
                    continue;
                }
                detail::collect_dimensions(sample.step, dimensions);
                runs_of(runs, {sample.step.kernel, dimensions})
                    .push_back(cycles_per_invocation(duration(sample), *invocations));
            }
        }
    }

    CalibrationDatabase database;
    database.target = target;
    database.build_id = build_id;
    database.clock_hz = reports.front().clock_hz;
    database.measurements.reserve(runs.size());
    for (auto& [key, cycles] : runs) {
        database.measurements.push_back(measure(key, cycles));
    }
    return database;
}

CalibrationResult calibrate_profiles(
    std::span<const quarn_package::profile::CompactProfile> profiles, std::string_view target,
    std::string_view build_id) {
    std::vector<ProfileReport> reports;
    if (!profiles.empty() && std::all_of(profiles.begin(), profiles.end(), [&](const auto& p) {
            return p.clock_hz == profiles.front().clock_hz;
        })) {
        for (const auto& profile : profiles) {
            reports.push_back(expand(profile));
        }
    } else {
        for (const auto& profile : profiles) {
            reports.push_back(ProfileReport{profile.clock_hz, {}});
        }
    }
    return calibrate_profiles(std::span<const ProfileReport>(reports), target, build_id);
}

}  // namespace quarn_profile
