// What a step means to the analyses that cut a tile's timeline at its
// barriers: the phase walk and the critical path read a step the same way, so
// that the compute one counts as work is the compute the other counts as a
// kernel's.
#pragma once

#include <cstdint>

#include "quarn_package/profile.hpp"

namespace quarn_profile::detail {

enum class StepRole : std::uint8_t {
    // A compute step that counts as work.
    Compute = 0,
    // An exchange barrier sample (`is_exchange_boundary`), whatever its kernel.
    Barrier = 1,
    // A step whose kernel is "repeat-remainder": an opaque repeat that cuts
    // the compute before it off from the barrier after it.
    RepeatBoundary = 2,
    // Everything else: idle, synchronization that marks no barrier, and
    // compute marked "active" = "false".
    Ignored = 3,
};

// The role of `step`; a barrier stays a barrier whatever kernel it names.
StepRole step_role(const quarn_package::profile::ProfileStep& step);

}  // namespace quarn_profile::detail
