/*
 * Converts a comparison of two calibration databases into one JSON object. Each key's drift
 * becomes an object holding its key, its verdict as a name and its sample and cycle figures. The
 * comparison object lists both databases' targets, build ids and clocks, the threshold and the
 * verdict counts, and then the per-key objects in the comparison's order.
 */
#include "quarn_output/calibration_drift_results.hpp"

#include <string>

#include "quarn_output/results.hpp"

namespace quarn_io {

// The key goes through the calibration key's own overload, so a drifting key reads exactly as it
// does inside a calibration database.
JsonValue to_json(const quarn_profile::KeyDrift& d) {
    return JsonObject{
        {"key", to_json(d.key)},
        {"verdict", std::string(quarn_profile::drift_verdict_name(d.verdict))},
        {"base_samples", d.base_samples},
        {"candidate_samples", d.candidate_samples},
        {"base_median_cycles", d.base_median_cycles},
        {"candidate_median_cycles", d.candidate_median_cycles},
        {"median_change", d.median_change},
        {"base_p95_cycles", d.base_p95_cycles},
        {"candidate_p95_cycles", d.candidate_p95_cycles},
        {"p95_change", d.p95_change},
    };
}

JsonValue to_json(const quarn_profile::CalibrationComparison& c) {
    // Each drift is converted in list order, with room reserved up front; a comparison with no
    // keys still writes `keys` as an empty array.
    JsonArray keys;
    keys.reserve(c.keys.size());
    for (const auto& drift : c.keys) {
        keys.push_back(to_json(drift));
    }
    return JsonObject{
        {"base_target", c.base_target},
        {"candidate_target", c.candidate_target},
        {"base_build_id", c.base_build_id},
        {"candidate_build_id", c.candidate_build_id},
        {"base_clock_hz", c.base_clock_hz},
        {"candidate_clock_hz", c.candidate_clock_hz},
        {"same_clock", c.same_clock},
        {"threshold", c.threshold},
        {"unchanged", c.unchanged},
        {"slower", c.slower},
        {"faster", c.faster},
        {"added", c.added},
        {"removed", c.removed},
        {"drifted", c.drifted},
        {"keys", std::move(keys)},
    };
}

}  // namespace quarn_io
