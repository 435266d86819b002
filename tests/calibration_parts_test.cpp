// Calibration in parts against the whole calibration: partials of single
// profiles merged along random trees must finish to exactly what
// `calibrate_profiles` gives for the same profiles in the same order.
#include "quarn_profile/calibration_parts.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "profile_builder.hpp"
#include "quarn_profile/compact.hpp"
#include "random_profile.hpp"

namespace {

using namespace quarn_test;
using quarn_profile::CalibrationPartial;
using quarn_profile::CalibrationResult;
using quarn_profile::finish_calibration;
using quarn_profile::merge_partials;
using quarn_profile::partial_calibration;

// Random profiles whose compute steps also merge calls (stated uniform or
// not), with cycle counts spread wide enough to leave the multiset's counting
// window, and clocks that now and then differ.
ProfileReport random_calibration_profile(std::mt19937_64& rng) {
    RandomProfileShape shape;
    shape.max_tiles = 3;
    shape.max_samples_per_tile = 30;
    shape.step_pool = 6;
    shape.max_sample_length = pick(rng, 0, 1) == 0 ? 40 : 200'000;
    ProfileReport report = random_report(rng, shape);
    report.clock_hz = pick(rng, 0, 9) == 0 ? 7 : 1'000'000'000;
    for (auto& tile : report.tiles) {
        for (auto& s : tile.samples) {
            if (s.step.kind == StepKind::Compute && pick(rng, 0, 2) == 0) {
                s.step.metadata.push_back({"invocations", std::to_string(pick(rng, 0, 4))});
                if (pick(rng, 0, 1) == 0) {
                    s.step.metadata.push_back({"uniformInvocations", "true"});
                }
            }
        }
    }
    return report;
}

// The partial of profiles [first, last) merged along a random tree that
// keeps their order.
CalibrationPartial merged_along_random_tree(const std::vector<CalibrationPartial>& leaves,
                                            std::size_t first, std::size_t last,
                                            std::mt19937_64& rng) {
    if (last - first == 0) {
        return {};
    }
    if (last - first == 1) {
        return leaves[first];
    }
    const std::size_t split =
        first + pick(rng, 0, static_cast<std::uint32_t>(last - first));  // may be empty
    return merge_partials(merged_along_random_tree(leaves, first, split, rng),
                          merged_along_random_tree(leaves, split, last, rng));
}

void expect_same(const CalibrationResult& whole, const CalibrationResult& parts) {
    ASSERT_EQ(whole.has_value(), parts.has_value());
    if (whole.has_value()) {
        EXPECT_EQ(whole.value(), parts.value());
    } else {
        EXPECT_EQ(whole.error(), parts.error());
    }
}

TEST(CalibrationParts, RandomMergeTreesFinishAsOnePass) {
    std::mt19937_64 rng(20261213);
    for (int round = 0; round < 600; ++round) {
        std::vector<ProfileReport> reports(pick(rng, 0, 7));
        for (auto& report : reports) {
            report = random_calibration_profile(rng);
        }
        std::vector<CalibrationPartial> leaves;
        for (const auto& report : reports) {
            leaves.push_back(partial_calibration(std::span<const ProfileReport>(&report, 1)));
        }
        const auto whole = quarn_profile::calibrate_profiles(reports, "target", "build");
        const CalibrationPartial tree = merged_along_random_tree(leaves, 0, leaves.size(), rng);
        expect_same(whole, finish_calibration(tree, "target", "build"));
        // One pass over all of them, and the compact form, give the same
        // partial as the tree.
        EXPECT_EQ(partial_calibration(reports), tree);
        std::vector<quarn_package::profile::CompactProfile> compact;
        for (const auto& report : reports) {
            compact.push_back(quarn_profile::compact(report));
        }
        EXPECT_EQ(partial_calibration(compact), tree);
    }
}

TEST(CalibrationParts, HistogramsAreSortedRunLengthsOfExactCounts) {
    // 70000 runs of one value overflow a 16-bit count; the rest are far
    // apart, outside any counting window.
    std::vector<CycleSample> samples;
    for (int i = 0; i < 70000; ++i) {
        samples.push_back(with_kernel(sample(StepKind::Compute, 0, 12), "k"));
    }
    for (const std::uint32_t cycles : {4'000'000U, 9U, 4'000'000U}) {
        samples.push_back(with_kernel(sample(StepKind::Compute, 0, cycles), "k"));
    }
    const std::vector<ProfileReport> reports{report(5, {tile(0, samples)})};
    const CalibrationPartial partial = partial_calibration(reports);
    ASSERT_EQ(partial.measurements.size(), 1U);
    EXPECT_EQ(partial.measurements[0].cycles,
              (std::vector<quarn_profile::CycleCount>{{9, 1}, {12, 70000}, {4'000'000, 2}}));
    EXPECT_EQ(partial.profiles, 1U);
    EXPECT_EQ(partial.clock_hz, 5U);
}

TEST(CalibrationParts, FinishingFailsAsTheWholeCalibrationDoes) {
    const auto none = finish_calibration(CalibrationPartial{}, "t", "b");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "at least one profile is required");

    const std::vector<ProfileReport> first{report(1000, {})};
    const std::vector<ProfileReport> second{report(1500, {})};
    // Differing clocks are found whichever side of a merge they come from.
    const auto merged =
        merge_partials(merge_partials(partial_calibration(first), CalibrationPartial{}),
                       merge_partials(partial_calibration(first), partial_calibration(second)));
    const auto mixed = finish_calibration(merged, "t", "b");
    ASSERT_FALSE(mixed.has_value());
    EXPECT_EQ(mixed.error().message, "profile clock frequencies differ");
}

}  // namespace
