// The file form of a calibration partial (`quarn_profile::CalibrationPartial`):
// compact binary, version 1. Partials hold every distinct cycle count of
// every key, so they are mostly integers; binary with delta-coded varints
// keeps them several times smaller than JSON and quick to read, which
// matters when thousands of them are written, sent and merged.
//
// Layout (all integers unsigned LEB128 varints in their shortest form, at
// most 10 bytes; strings a varint byte length and the bytes):
//
//   magic          8 bytes "QCALPART"
//   version        varint, 1
//   profiles       varint
//   flags          1 byte: bit 0 the clock is known (exactly when profiles
//                  > 0), bit 1 the clocks differ (only with bit 0); no other bit
//   clock_hz       varint, only with bit 0
//   measurements   varint count, then per measurement in strictly ascending
//                  key order:
//     kernel       string
//     dimensions   varint count, then (name, value) string pairs, names in
//                  strictly ascending byte order
//     cycles       varint count (at least 1), then per entry: the cycles as
//                  the difference from the entry before (the first as it
//                  is), at least 1 after the first, the total within 32 bits;
//                  and the entry's count, at least 1, all counts of a
//                  measurement summing within 64 bits
//
// and nothing after. The form is canonical: one partial has exactly one
// byte string, and the reader accepts nothing else, throwing
// `ProfileReadError` whose pointer names the field at fault
// (`/measurements/3/cycles/7/count`) and whose detail says what was expected
// and at which byte offset.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "quarn_io/profile_reader.hpp"
#include "quarn_profile/calibration_parts.hpp"

namespace quarn_io {

// The bytes of `partial`, which must hold what `partial_calibration` and
// `merge_partials` make (keys ascending, histograms ascending and non-empty,
// counts at least 1) for the reader to take them back.
std::string calibration_partial_bytes(const quarn_profile::CalibrationPartial& partial);

// Reads the bytes of a partial.
quarn_profile::CalibrationPartial parse_calibration_partial(std::string_view bytes);

// Reads the partial in the file at `path`; an unreadable file throws
// ProfileReadError naming the path and the system's reason.
quarn_profile::CalibrationPartial read_calibration_partial_file(const std::filesystem::path& path);

}  // namespace quarn_io
