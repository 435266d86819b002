/*
 * Sorts a step into one of four roles by testing, in order, for an exchange boundary, a
 * "repeat-remainder" kernel, and compute that is not marked inactive; anything left is Ignored.
 */
#include "step_role.hpp"

#include <algorithm>

#include "quarn_package/metadata_names.hpp"
#include "quarn_profile/exchange.hpp"

namespace quarn_profile::detail {

namespace {

namespace metadata = quarn_package::profile::metadata;

// True when any entry pairs the active name with the inactive value, not only the first entry of
// that name.
bool marked_inactive(const quarn_package::profile::ProfileStep& step) {
    return std::any_of(step.metadata.begin(), step.metadata.end(), [](const auto& entry) {
        return entry.name == metadata::active && entry.value == metadata::inactive_value;
    });
}

}  // namespace

StepRole step_role(const quarn_package::profile::ProfileStep& step) {
    if (is_exchange_boundary(step)) {
        return StepRole::Barrier;
    }
    if (step.kernel == "repeat-remainder") {
        return StepRole::RepeatBoundary;
    }
    // Only compute kinds can count as work.
    if (step.kind == quarn_package::profile::StepKind::Compute && !marked_inactive(step)) {
        return StepRole::Compute;
    }
    return StepRole::Ignored;
}

}  // namespace quarn_profile::detail
