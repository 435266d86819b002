// Query engine: filter, group, summarise and list samples.
#pragma once

#include "quarn_package/profile.hpp"

namespace quarn_profile {}  // namespace quarn_profile
