// What a step's useful-work annotation means: the declared useful and
// physical work cycles that a query weighs its measured cycles against.
#pragma once

#include <cmath>
#include <optional>
#include <string_view>

#include "number_text.hpp"
#include "quarn_package/metadata_names.hpp"
#include "quarn_package/profile.hpp"
#include "step_metadata.hpp"

namespace quarn_profile::detail {

// A step's declared useful and physical work cycles.
struct UsefulWork {
    double useful_cycles = 0.0;
    double physical_work_cycles = 0.0;

    friend bool operator==(const UsefulWork&, const UsefulWork&) = default;
};

// A metadata number usable as a work figure: the first entry of `step` named
// `name`, read as a decimal (see `parse_decimal`), finite and not negative.
// A later entry never stands in for a malformed first one. Forced inline
// with each constant name, so that the search compares names of a known
// length without calls.
[[gnu::always_inline]] inline std::optional<double> work_figure(
    const quarn_package::profile::ProfileStep& step, std::string_view name) noexcept {
    const quarn_package::profile::ProfileMetadata* entry = first_metadata_entry(step, name);
    if (entry == nullptr) {
        return std::nullopt;
    }
    const std::optional<double> value = parse_decimal(entry->value);
    if (!value || !std::isfinite(*value) || *value < 0.0) {
        return std::nullopt;
    }
    return value;
}

// The first "usefulCycles" and the first "physicalWorkCycles" entry of
// `step`, as work figures; absent when either is missing or not a work
// figure, or when useful exceeds physical. Inline: on the per-sample form
// the query reads it for every sample.
inline std::optional<UsefulWork> useful_work(const quarn_package::profile::ProfileStep& step) {
    namespace metadata = quarn_package::profile::metadata;
    const std::optional<double> useful = work_figure(step, metadata::useful_cycles);
    if (!useful) {
        return std::nullopt;
    }
    const std::optional<double> physical = work_figure(step, metadata::physical_work_cycles);
    if (!physical || *physical < *useful) {
        return std::nullopt;
    }
    return UsefulWork{*useful, *physical};
}

// Visible for testing.
//
// The same for the step of a sample of the per-sample form.
std::optional<UsefulWork> useful_work(const quarn_package::profile::CycleSample& sample);

}  // namespace quarn_profile::detail
