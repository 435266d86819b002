// Calibration: per-kernel cycle measurements across profiles of one build.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/result.hpp"

namespace quarn_profile {

// What one measurement is about: a kernel and the configuration it ran in
// (metadata name to value, by name). Keys order by `kernel`, then by the
// (name, value) pairs of `dimensions` in name order, pair by pair, a shorter
// sequence that is a prefix of a longer one first. Strings compare byte-wise.
struct CalibrationKey {
    std::string kernel;
    std::map<std::string, std::string> dimensions;

    friend bool operator==(const CalibrationKey&, const CalibrationKey&) = default;
    friend std::strong_ordering operator<=>(const CalibrationKey&, const CalibrationKey&) = default;
};

// The cycles of one invocation of a key's kernel, over every profile and tile.
// Percentiles are those of `percentile` (nearest rank below), so the median of
// an even count is the lower middle value.
//
// Invariants: `samples` >= 1; `minimum_cycles` <= `median_cycles` <=
// `p95_cycles` <= `maximum_cycles`.
struct CalibrationMeasurement {
    CalibrationKey key;
    std::uint64_t samples = 0;
    std::uint32_t minimum_cycles = 0;
    std::uint32_t median_cycles = 0;
    std::uint32_t p95_cycles = 0;
    std::uint32_t maximum_cycles = 0;

    friend bool operator==(const CalibrationMeasurement&, const CalibrationMeasurement&) = default;
};

// Kernel cycle statistics of one build on one target at one clock frequency.
// `measurements` holds one entry per key, in ascending key order; it is empty
// when no sample qualified.
struct CalibrationDatabase {
    std::uint32_t schema_version = 1;  // layout of this record; always 1
    std::string target;
    std::string build_id;
    std::uint64_t clock_hz = 0;
    std::vector<CalibrationMeasurement> measurements;

    friend bool operator==(const CalibrationDatabase&, const CalibrationDatabase&) = default;
};

// Why no database could be built.
enum class CalibrationErrorCode : std::uint8_t {
    NoProfiles = 0,              // "at least one profile is required"
    ClockFrequenciesDiffer = 1,  // "profile clock frequencies differ"
};

// `message` is the fixed text of `code`.
struct CalibrationError {
    CalibrationErrorCode code = CalibrationErrorCode::NoProfiles;
    std::string message;

    friend bool operator==(const CalibrationError&, const CalibrationError&) = default;
};

using CalibrationResult = Result<CalibrationDatabase, CalibrationError>;

// Measures every `Compute` sample with a non-empty kernel, in every report,
// keyed by kernel and its metadata less "reason", "value", "invocations",
// "uniformInvocations", "usefulCycles", "physicalWorkCycles" and
// "workEstimateBasis" (the last entry of a repeated name wins).
//
// A sample whose first "invocations" entry is a decimal number above 1 (digits
// with an optional leading "+", within 32 bits; anything else counts as one
// invocation) stands for that many merged calls: it counts with its duration
// divided by the number, rounded up, when an entry "uniformInvocations" =
// "true" states the calls were uniform, and is left out otherwise.
//
// Fails with `NoProfiles` for an empty `reports`, then with
// `ClockFrequenciesDiffer` when some report's `clock_hz` differs from the
// first's; nothing is measured in either case.
CalibrationResult calibrate_profiles(std::span<const quarn_package::profile::ProfileReport> reports,
                                     std::string_view target, std::string_view build_id);

// The same for profiles in the compact form: equal to `calibrate_profiles` of
// their expansions. After the two checks above, throws std::out_of_range, as
// `expand` does, when a sample's step index is out of range.
CalibrationResult calibrate_profiles(
    std::span<const quarn_package::profile::CompactProfile> profiles, std::string_view target,
    std::string_view build_id);

}  // namespace quarn_profile
