// The comparison of two runs as JSON values, field names as in the records.
#pragma once

#include "quarn_output/json_value.hpp"
#include "quarn_profile/compare.hpp"

namespace quarn_io {

JsonValue to_json(const quarn_profile::FigureChange& change);
JsonValue to_json(const quarn_profile::GroupChange& group);
JsonValue to_json(const quarn_profile::SuperstepChange& superstep);
JsonValue to_json(const quarn_profile::Contribution& contribution);
JsonValue to_json(const quarn_profile::RunComparison& comparison);

}  // namespace quarn_io
