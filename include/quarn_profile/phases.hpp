// Phase analysis: per-phase and per-kernel work with barrier attribution.
#pragma once

#include "quarn_package/profile.hpp"

namespace quarn_profile::phases {}  // namespace quarn_profile::phases
