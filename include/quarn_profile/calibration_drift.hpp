// Calibration drift: how the kernel cycle figures of one calibration
// database moved against another's, key by key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_profile/calibration.hpp"

namespace quarn_profile {

// How two databases are compared.
struct CalibrationDriftOptions {
    // A key drifts when its median, or its 95th percentile, moved by more
    // than this fraction of the base's figure (0.02 is 2 %); a move of
    // exactly the threshold is no drift.
    double threshold = 0.02;

    friend bool operator==(const CalibrationDriftOptions&,
                           const CalibrationDriftOptions&) = default;
};

// What became of a key. Fixed codes: they are written in result documents
// as their names (`drift_verdict_name`).
enum class DriftVerdict : std::uint8_t {
    Unchanged = 0,  // in both, neither figure moved beyond the threshold
    Slower = 1,     // in both, more cycles
    Faster = 2,     // in both, fewer cycles
    Added = 3,      // in the candidate only
    Removed = 4,    // in the base only
};

// "unchanged", "slower", "faster", "added", "removed".
std::string_view drift_verdict_name(DriftVerdict verdict);

// One key in either database or both. The figures of a database that lacks
// the key are absent. A change is relative, (candidate - base) / base: 0.0
// when both are 0, absent when only the base is 0 (an infinite change, which
// counts as beyond any threshold) or when the key is in one database only.
//
// The verdict of a key in both: the median decides when it moved beyond the
// threshold (up: `Slower`, down: `Faster`); otherwise the 95th percentile
// decides the same way; otherwise `Unchanged`.
struct KeyDrift {
    CalibrationKey key;
    DriftVerdict verdict = DriftVerdict::Unchanged;
    std::optional<std::uint64_t> base_samples;
    std::optional<std::uint64_t> candidate_samples;
    std::optional<std::uint32_t> base_median_cycles;
    std::optional<std::uint32_t> candidate_median_cycles;
    std::optional<double> median_change;
    std::optional<std::uint32_t> base_p95_cycles;
    std::optional<std::uint32_t> candidate_p95_cycles;
    std::optional<double> p95_change;

    friend bool operator==(const KeyDrift&, const KeyDrift&) = default;
};

// The comparison of two databases: their labels and clocks, the threshold
// applied, how many keys got each verdict, and every key of either, in
// ascending key order (`CalibrationKey`'s order). Cycles are compared as
// they are, whether or not the clocks agree (`same_clock` says).
struct CalibrationComparison {
    std::string base_target;
    std::string candidate_target;
    std::string base_build_id;
    std::string candidate_build_id;
    std::uint64_t base_clock_hz = 0;
    std::uint64_t candidate_clock_hz = 0;
    bool same_clock = true;
    double threshold = 0.0;
    std::uint64_t unchanged = 0;
    std::uint64_t slower = 0;
    std::uint64_t faster = 0;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    // Whether any key is other than `Unchanged`: a key added or removed is
    // drift too, as a model built on the database would change.
    bool drifted = false;
    std::vector<KeyDrift> keys;

    friend bool operator==(const CalibrationComparison&, const CalibrationComparison&) = default;
};

// Compares `candidate` against `base`, aligned by key. A key listed twice in
// one database counts with its first measurement. Two empty databases give
// no keys and no drift.
CalibrationComparison compare_calibrations(const CalibrationDatabase& base,
                                           const CalibrationDatabase& candidate,
                                           const CalibrationDriftOptions& options = {});

}  // namespace quarn_profile
