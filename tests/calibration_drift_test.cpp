/*
 * Tests compare_calibrations on small databases that share a fixed header and differ in their
 * measurements. A table drives single-key cases through the threshold's edges, a median of 0, and
 * the case where only the p95 moves. A second test aligns several keys given in different orders.
 * It checks each key's verdict and its one-sided fields, the per-verdict counts and the clock and
 * build fields. It also checks that an addition alone counts as drift and that two empty databases
 * do not.
 */
#include "quarn_profile/calibration_drift.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using quarn_profile::CalibrationDatabase;
using quarn_profile::CalibrationMeasurement;
using quarn_profile::compare_calibrations;
using quarn_profile::DriftVerdict;

// Each measurement has one "block" dimension and 3 samples; its minimum is the lower of median and
// p95, and its maximum equals the p95.
CalibrationMeasurement measured(std::string kernel, std::string block, std::uint32_t median,
                                std::uint32_t p95) {
    return CalibrationMeasurement{{std::move(kernel), {{"block", std::move(block)}}},
                                  3,
                                  std::min(median, p95),
                                  median,
                                  p95,
                                  p95};
}

// Both sides share this header unless a test overrides a field afterwards.
CalibrationDatabase database(std::vector<CalibrationMeasurement> measurements) {
    CalibrationDatabase d;
    d.target = "t";
    d.build_id = "b";
    d.clock_hz = 1000;
    d.measurements = std::move(measurements);
    return d;
}

// `median_change` is the expected relative median change; when the base median is 0, no change is
// expected.
struct VerdictCase {
    const char* name;
    std::uint32_t base_median, base_p95, candidate_median, candidate_p95;
    double threshold;
    DriftVerdict verdict;
    std::optional<double> median_change;
};

// The change is (candidate - base) / base, so 100 to 112 gives 0.12; a change exactly at the
// threshold stays Unchanged, and either median or p95 passing it decides the verdict.
TEST(CompareCalibrations, VerdictOfOneKeyInBoth) {
    const VerdictCase cases[] = {
        {"identical", 100, 120, 100, 120, 0.02, DriftVerdict::Unchanged, 0.0},
        {"median up beyond", 100, 120, 112, 120, 0.02, DriftVerdict::Slower, 0.12},
        {"median down beyond", 100, 120, 90, 120, 0.02, DriftVerdict::Faster, -0.1},
        {"exactly the threshold is no drift", 100, 120, 110, 132, 0.1, DriftVerdict::Unchanged,
         0.1},
        {"just past the threshold", 1000, 1000, 1101, 1101, 0.1, DriftVerdict::Slower, 0.101},
        {"exactly the threshold down", 100, 100, 90, 90, 0.1, DriftVerdict::Unchanged, -0.1},
        {"p95 alone decides when the median holds", 100, 120, 100, 150, 0.02, DriftVerdict::Slower,
         0.0},
        {"p95 down alone", 100, 120, 101, 100, 0.02, DriftVerdict::Faster, 0.01},
        {"the median decides over the p95", 100, 200, 110, 100, 0.05, DriftVerdict::Slower, 0.1},
        {"from 0 is beyond any threshold", 0, 0, 1, 1, 1e6, DriftVerdict::Slower, std::nullopt},
        {"0 to 0 is no change", 0, 0, 0, 0, 0.0, DriftVerdict::Unchanged, 0.0},
        {"threshold 0: any move", 100, 100, 101, 101, 0.0, DriftVerdict::Slower, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = compare_calibrations(
            database({measured("k", "0", c.base_median, c.base_p95)}),
            database({measured("k", "0", c.candidate_median, c.candidate_p95)}), {c.threshold});
        ASSERT_EQ(result.keys.size(), 1U);
        EXPECT_EQ(result.keys[0].verdict, c.verdict);
        // Presence is asserted before the value, so an empty optional is never dereferenced.
        ASSERT_EQ(result.keys[0].median_change.has_value(), c.median_change.has_value());
        if (c.median_change) {
            EXPECT_DOUBLE_EQ(*result.keys[0].median_change, *c.median_change);
        }
        // With one key, drift is reported exactly when that key's verdict is not Unchanged.
        EXPECT_EQ(result.drifted, c.verdict != DriftVerdict::Unchanged);
    }
}

TEST(CompareCalibrations, AlignsByKeyAndListsAddedAndRemovedInKeyOrder) {
    // The two sides list their keys in different orders; the result comes out in key order
    // regardless.
    auto base = database({measured("add", "0", 10, 10), measured("gemm", "0", 50, 60),
                          measured("gemm", "1", 70, 80)});
    auto candidate = database(
        {measured("gemm", "0", 50, 60), measured("gemm", "2", 5, 5), measured("add", "0", 20, 20)});
    // The differing clock makes `same_clock` false, and the candidate's build id is carried into
    // the result.
    candidate.clock_hz = 2000;
    candidate.build_id = "b2";
    const auto result = compare_calibrations(base, candidate);
    std::vector<std::pair<std::string, DriftVerdict>> seen;
    for (const auto& key : result.keys) {
        seen.emplace_back(key.key.kernel + "/" + key.key.dimensions.at("block"), key.verdict);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, DriftVerdict>>{
                        {"add/0", DriftVerdict::Slower},
                        {"gemm/0", DriftVerdict::Unchanged},
                        {"gemm/1", DriftVerdict::Removed},
                        {"gemm/2", DriftVerdict::Added}}));
    // The removed gemm/1 keeps only its base side; the added gemm/2 keeps only its candidate side.
    EXPECT_EQ(result.keys[2].base_median_cycles, 70U);
    EXPECT_EQ(result.keys[2].candidate_median_cycles, std::nullopt);
    EXPECT_EQ(result.keys[2].median_change, std::nullopt);
    EXPECT_EQ(result.keys[3].candidate_samples, 3U);
    EXPECT_EQ(result.keys[3].base_samples, std::nullopt);
    // The counts are, in order, unchanged, slower, faster, added and removed, matching the four
    // keys seen above.
    EXPECT_EQ((std::vector<std::uint64_t>{result.unchanged, result.slower, result.faster,
                                          result.added, result.removed}),
              (std::vector<std::uint64_t>{1, 1, 0, 1, 1}));
    EXPECT_TRUE(result.drifted);
    EXPECT_FALSE(result.same_clock);
    EXPECT_EQ(result.candidate_build_id, "b2");

    // Only additions are drift too; two empty databases are not.
    EXPECT_TRUE(compare_calibrations(database({}), database({measured("k", "0", 1, 1)})).drifted);
    const auto empty = compare_calibrations(database({}), database({}));
    EXPECT_FALSE(empty.drifted);
    EXPECT_TRUE(empty.keys.empty());
}

}  // namespace
