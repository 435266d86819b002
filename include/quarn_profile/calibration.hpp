// Calibration: per-kernel cycle measurements across profiles of one build.
#pragma once

#include "quarn_package/profile.hpp"

namespace quarn_profile {}  // namespace quarn_profile
