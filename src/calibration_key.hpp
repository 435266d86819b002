// Borrowed views of calibration keys, so that a sample whose key is already
// known is looked up without copying a single string.
#pragma once

#include <algorithm>
#include <compare>
#include <span>
#include <string_view>
#include <vector>

#include "quarn_package/metadata_names.hpp"
#include "quarn_package/profile.hpp"
#include "quarn_profile/calibration.hpp"

namespace quarn_profile::detail {

struct DimensionView {
    std::string_view name;
    std::string_view value;
};

// A `CalibrationKey` whose strings belong to someone else; `dimensions` must
// be sorted by name with no name twice.
struct CalibrationKeyView {
    std::string_view kernel;
    std::span<const DimensionView> dimensions;
};

// Orders an owned key against a borrowed one exactly as two owned keys order.
inline std::strong_ordering compare_keys(const CalibrationKey& key,
                                         const CalibrationKeyView& view) {
    if (const auto order = std::string_view(key.kernel) <=> view.kernel; order != 0) {
        return order;
    }
    return std::lexicographical_compare_three_way(
        key.dimensions.begin(), key.dimensions.end(), view.dimensions.begin(),
        view.dimensions.end(), [](const auto& owned, const DimensionView& borrowed) {
            if (const auto order = std::string_view(owned.first) <=> borrowed.name; order != 0) {
                return order;
            }
            return std::string_view(owned.second) <=> borrowed.value;
        });
}

// Transparent ordering of owned keys, which also finds a key by its view.
struct CalibrationKeyLess {
    using is_transparent = void;

    bool operator()(const CalibrationKey& left, const CalibrationKey& right) const {
        return left < right;
    }
    bool operator()(const CalibrationKey& left, const CalibrationKeyView& right) const {
        return compare_keys(left, right) < 0;
    }
    bool operator()(const CalibrationKeyView& left, const CalibrationKey& right) const {
        return compare_keys(right, left) > 0;
    }
};

// Names that describe call merging, work estimates or why a step exists;
// they never tell configurations apart.
inline bool is_excluded_dimension(std::string_view name) {
    namespace names = quarn_package::profile::metadata;
    return name == names::reason || name == names::value || name == names::invocations ||
           name == names::uniform_invocations || name == names::useful_cycles ||
           name == names::physical_work_cycles || name == names::work_estimate_basis;
}

// Fills `dimensions` (cleared first, its capacity reused) with the step's
// metadata less the excluded names, sorted by name; of several entries with
// one name the last wins.
inline void collect_dimensions(const quarn_package::profile::ProfileStep& step,
                               std::vector<DimensionView>& dimensions) {
    dimensions.clear();
    for (const auto& entry : step.metadata) {
        if (is_excluded_dimension(entry.name)) {
            continue;
        }
        const auto position =
            std::lower_bound(dimensions.begin(), dimensions.end(), std::string_view(entry.name),
                             [](const DimensionView& dimension, std::string_view name) {
                                 return dimension.name < name;
                             });
        if (position != dimensions.end() && position->name == entry.name) {
            position->value = entry.value;
        } else {
            dimensions.insert(position, DimensionView{entry.name, entry.value});
        }
    }
}

// An owned copy of `view`.
inline CalibrationKey owned_key(const CalibrationKeyView& view) {
    CalibrationKey key;
    key.kernel = view.kernel;
    for (const DimensionView& dimension : view.dimensions) {
        key.dimensions.emplace_hint(key.dimensions.end(), dimension.name, dimension.value);
    }
    return key;
}

}  // namespace quarn_profile::detail
