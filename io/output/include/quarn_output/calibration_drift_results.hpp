// The comparison of two calibration databases as JSON values, field names as
// in the records.
#pragma once

#include "quarn_output/json_value.hpp"
#include "quarn_profile/calibration_drift.hpp"

namespace quarn_io {

JsonValue to_json(const quarn_profile::KeyDrift& drift);
JsonValue to_json(const quarn_profile::CalibrationComparison& comparison);

}  // namespace quarn_io
