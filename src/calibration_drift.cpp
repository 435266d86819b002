/*
 * Compares two calibration databases key by key. Each key's measurements in base and candidate are
 * paired, and each pair gets a verdict from the relative change of its median cycles. The p95
 * change is consulted only when the median stays within the threshold. Keys found only in the
 * candidate are Added, and those only in the base are Removed. The result counts each verdict and
 * marks drift when any key is not Unchanged.
 */
#include "quarn_profile/calibration_drift.hpp"

#include <cmath>
#include <map>
#include <utility>

namespace quarn_profile {

namespace {

// The change as a fraction of the base: base 200 and candidate 230 give 0.15. A zero base has no
// ratio, so 0 to 0 counts as no change and 0 to more yields nothing.
std::optional<double> relative_change(std::uint32_t base, std::uint32_t candidate) {
    if (base == 0) {
        return candidate == 0 ? std::optional<double>(0.0) : std::nullopt;
    }
    return (static_cast<double>(candidate) - static_cast<double>(base)) / static_cast<double>(base);
}

// +1 when the figure rose beyond the threshold, -1 when it fell beyond it,
// 0 otherwise. An absent change (from 0 to more) rose beyond any threshold.
int moved(const std::optional<double>& change, double threshold) {
    if (!change) {
        return 1;
    }
    // A change exactly at the threshold does not count as movement.
    if (std::abs(*change) <= threshold) {
        return 0;
    }
    return *change > 0.0 ? 1 : -1;
}

// Points into the databases' measurement vectors; a null pointer means the key is absent on that
// side.
struct Pair {
    const CalibrationMeasurement* base = nullptr;
    const CalibrationMeasurement* candidate = nullptr;
};

KeyDrift drift_of(const CalibrationKey& key, const Pair& pair, double threshold) {
    KeyDrift drift;
    drift.key = key;
    // Figures are copied from whichever sides exist; an absent side keeps its defaults.
    if (pair.base != nullptr) {
        drift.base_samples = pair.base->samples;
        drift.base_median_cycles = pair.base->median_cycles;
        drift.base_p95_cycles = pair.base->p95_cycles;
    }
    if (pair.candidate != nullptr) {
        drift.candidate_samples = pair.candidate->samples;
        drift.candidate_median_cycles = pair.candidate->median_cycles;
        drift.candidate_p95_cycles = pair.candidate->p95_cycles;
    }
    if (pair.base == nullptr) {
        drift.verdict = DriftVerdict::Added;
        return drift;
    }
    if (pair.candidate == nullptr) {
        drift.verdict = DriftVerdict::Removed;
        return drift;
    }
    drift.median_change = relative_change(pair.base->median_cycles, pair.candidate->median_cycles);
    drift.p95_change = relative_change(pair.base->p95_cycles, pair.candidate->p95_cycles);
    // The median decides first. With threshold 0.05, a median of +0.02 and a p95 of +0.10 give
    // Slower through the p95, while a median of -0.08 gives Faster whatever the p95 did.
    int direction = moved(drift.median_change, threshold);
    if (direction == 0) {
        direction = moved(drift.p95_change, threshold);
    }
    drift.verdict = direction > 0   ? DriftVerdict::Slower
                    : direction < 0 ? DriftVerdict::Faster
                                    : DriftVerdict::Unchanged;
    return drift;
}

}  // namespace

std::string_view drift_verdict_name(DriftVerdict verdict) {
    switch (verdict) {
        case DriftVerdict::Unchanged:
            return "unchanged";
        case DriftVerdict::Slower:
            return "slower";
        case DriftVerdict::Faster:
            return "faster";
        case DriftVerdict::Added:
            return "added";
        case DriftVerdict::Removed:
            return "removed";
    }
    // Reached only for a value outside the listed enumerators.
    return "unchanged";
}

CalibrationComparison compare_calibrations(const CalibrationDatabase& base,
                                           const CalibrationDatabase& candidate,
                                           const CalibrationDriftOptions& options) {
    // Keys are aligned in an ordered map, so the result's order is the keys'
    // whatever order the databases list them in.
    std::map<CalibrationKey, Pair> pairs;
    for (const auto& measurement : base.measurements) {
        Pair& pair = pairs[measurement.key];
        // When a database lists a key twice, only its first measurement is paired.
        if (pair.base == nullptr) {
            pair.base = &measurement;
        }
    }
    for (const auto& measurement : candidate.measurements) {
        Pair& pair = pairs[measurement.key];
        if (pair.candidate == nullptr) {
            pair.candidate = &measurement;
        }
    }

    CalibrationComparison comparison;
    comparison.base_target = base.target;
    comparison.candidate_target = candidate.target;
    comparison.base_build_id = base.build_id;
    comparison.candidate_build_id = candidate.build_id;
    comparison.base_clock_hz = base.clock_hz;
    comparison.candidate_clock_hz = candidate.clock_hz;
    // This only records whether the clocks match; the ratios are computed either way.
    comparison.same_clock = base.clock_hz == candidate.clock_hz;
    comparison.threshold = options.threshold;
    comparison.keys.reserve(pairs.size());
    for (const auto& [key, pair] : pairs) {
        KeyDrift drift = drift_of(key, pair, options.threshold);
        switch (drift.verdict) {
            case DriftVerdict::Unchanged:
                ++comparison.unchanged;
                break;
            case DriftVerdict::Slower:
                ++comparison.slower;
                break;
            case DriftVerdict::Faster:
                ++comparison.faster;
                break;
            case DriftVerdict::Added:
                ++comparison.added;
                break;
            case DriftVerdict::Removed:
                ++comparison.removed;
                break;
        }
        comparison.keys.push_back(std::move(drift));
    }
    // Added and Removed keys count as drift, just as Slower and Faster keys do.
    comparison.drifted = comparison.unchanged != comparison.keys.size();
    return comparison;
}

}  // namespace quarn_profile
