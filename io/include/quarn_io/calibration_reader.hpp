// Reading calibration database documents: what `calibrate --format json`
// writes, back into a `CalibrationDatabase`.
//
//   {"schema_version": 1, "target": "board-a", "build_id": "4f2a",
//    "clock_hz": 1330000000,
//    "measurements": [{"key": {"kernel": "gemm", "dimensions": {"block": "0"}},
//                      "samples": 2, "minimum_cycles": 20, "median_cycles": 20,
//                      "p95_cycles": 20, "maximum_cycles": 30}]}
//
// The reader is as strict as the profile reader: valid JSON and UTF-8 with
// nothing after the top-level value; every member present (all are
// required), none unknown to its object or given twice; integers as plain
// unsigned decimals within their field's range; `schema_version` 1;
// dimension values strings. It also holds the database to what `calibrate`
// guarantees, so that a comparison can trust it: `samples` at least 1, the
// four cycle figures in non-decreasing order (minimum, median, p95,
// maximum), and the measurements in ascending key order with no key twice.
// Anything else throws `ProfileReadError` (the library's one error for a
// rejected document) naming the place as a JSON pointer with the line and
// column, and what was expected.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "quarn_io/profile_reader.hpp"
#include "quarn_profile/calibration.hpp"

namespace quarn_io {

// Reads a calibration database document held in memory.
quarn_profile::CalibrationDatabase parse_calibration_database(std::string_view document);

// Reads the document in the file at `path`; an unreadable file throws
// ProfileReadError naming the path and the system's reason.
quarn_profile::CalibrationDatabase read_calibration_database_file(
    const std::filesystem::path& path);

// Reads the document from `in` up to its end (for standard input).
quarn_profile::CalibrationDatabase read_calibration_database_stream(std::istream& in);

}  // namespace quarn_io
