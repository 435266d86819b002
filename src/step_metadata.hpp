// Finding a step's metadata entry by name, the same way in every analysis.
#pragma once

#include <string_view>

#include "quarn_package/profile.hpp"

namespace quarn_profile::detail {

// The first entry of `step` named exactly `name`, or null. Later entries of
// the same name never stand in for the first.
inline const quarn_package::profile::ProfileMetadata* first_metadata_entry(
    const quarn_package::profile::ProfileStep& step, std::string_view name) noexcept {
    for (const auto& entry : step.metadata) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace quarn_profile::detail
