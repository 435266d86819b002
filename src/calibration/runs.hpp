// The one pass of calibration over profiles of either form: which samples are
// measured, their cycles per invocation, and the table of every key's cycle
// counts. Shared by the whole calibration and its per-profile partials, so
// that both measure exactly the same runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "calibration_key.hpp"
#include "number_text.hpp"
#include "profile_form.hpp"
#include "quarn_package/metadata_names.hpp"
#include "quarn_profile/calibration.hpp"
#include "quarn_profile/time_base.hpp"
#include "running_stats.hpp"

namespace quarn_profile::detail {

// The number of merged calls one sample of `step` stands for: at least 1. A
// count that does not read (see `detail::parse_count`) or reads as 0 counts 1.
inline std::uint32_t invocation_count(const quarn_package::profile::ProfileStep& step) {
    namespace metadata = quarn_package::profile::metadata;
    const auto entry = std::find_if(step.metadata.begin(), step.metadata.end(),
                                    [](const auto& m) { return m.name == metadata::invocations; });
    if (entry == step.metadata.end()) {
        return 1;
    }
    return std::max<std::uint32_t>(parse_count(entry->value).value_or(1), 1);
}

inline bool states_uniform_invocations(const quarn_package::profile::ProfileStep& step) {
    namespace metadata = quarn_package::profile::metadata;
    return std::any_of(step.metadata.begin(), step.metadata.end(), [](const auto& m) {
        return m.name == metadata::uniform_invocations && m.value == metadata::uniform_value;
    });
}

// How many calls one sample of `step` is divided into, or nothing when its
// samples are not measured at all. Depends on the step alone.
inline std::optional<std::uint32_t> measured_invocations(
    const quarn_package::profile::ProfileStep& step) {
    if (step.kind != quarn_package::profile::StepKind::Compute || step.kernel.empty()) {
        return std::nullopt;
    }
    const std::uint32_t invocations = invocation_count(step);
    // Dividing merged calls is only sound when they are known to be alike.
    if (invocations > 1 && !states_uniform_invocations(step)) {
        return std::nullopt;
    }
    return invocations;
}

inline std::uint32_t cycles_per_invocation(std::uint32_t cycles, std::uint32_t invocations) {
    // Most samples stand for one call: spare them the division.
    if (invocations == 1) {
        return cycles;
    }
    return cycles / invocations + (cycles % invocations != 0 ? 1U : 0U);
}

// The cycle counts of every key, found by key; listed in key order at the end.
struct RunTable {
    std::map<CalibrationKey, std::uint32_t, CalibrationKeyLess> index;
    std::vector<CycleMultiset> runs;

    std::uint32_t run_of(const CalibrationKeyView& view) {
        const auto found = index.lower_bound(view);
        if (found != index.end() && compare_keys(found->first, view) == 0) {
            return found->second;
        }
        const auto next = static_cast<std::uint32_t>(runs.size());
        runs.emplace_back();
        index.emplace_hint(found, owned_key(view), next);
        return next;
    }
};

// The errors of calibration, with their fixed texts.
inline CalibrationError no_profiles_error() {
    return CalibrationError{CalibrationErrorCode::NoProfiles, "at least one profile is required"};
}
inline CalibrationError clocks_differ_error() {
    return CalibrationError{CalibrationErrorCode::ClockFrequenciesDiffer,
                            "profile clock frequencies differ"};
}

// Adds the measured runs of `profiles`, in order, to `table`. Throws
// std::out_of_range for a compact sample whose step index is out of range.
template <typename Profile>
void collect_runs(std::span<const Profile> profiles, RunTable& table) {
    // What calibration needs of a step, and its key's run once known.
    struct StepFacts {
        std::optional<std::uint32_t> invocations;
        std::uint32_t run = no_slot;
    };
    std::vector<DimensionView> dimensions;
    for (const Profile& profile : profiles) {
        auto facts =
            step_facts<StepFacts>(profile, [](const quarn_package::profile::ProfileStep& step) {
                return StepFacts{measured_invocations(step)};
            });
        for (const auto& tile : profile.tiles) {
            for (const auto& sample : tile.samples) {
                auto&& step = facts(sample);
                if (!step.invocations) {
                    continue;
                }
                if (step.run == no_slot) {
                    const auto& described = step_of(profile, sample);
                    collect_dimensions(described, dimensions);
                    step.run = table.run_of({described.kernel, dimensions});
                }
                table.runs[step.run].add(
                    cycles_per_invocation(duration(sample), *step.invocations));
            }
        }
    }
}

}  // namespace quarn_profile::detail
