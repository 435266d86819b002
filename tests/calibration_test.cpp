/*
 * Checks calibrate_profiles, which folds the compute samples of one or more profile reports into
 * measurements keyed by kernel and metadata dimensions. Each measurement holds a sample count and
 * minimum, median, p95 and maximum cycles. Reports are built with kernel_run and the builder
 * helpers, and results are compared with databases assembled by measurement. The cases cover
 * division of merged calls, which metadata names become dimensions, strict parsing of the call
 * count, both error codes and their result access, and the key order that keeps measurements
 * sorted, including its borrowed view.
 */
#include "quarn_profile/calibration.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "calibration_key.hpp"
#include "profile_builder.hpp"
#include "random_profile.hpp"

// Readable failure output.
namespace quarn_profile {

// Declared in the types' own namespace so that gtest finds them by argument-dependent lookup when
// an EXPECT_EQ on keys or measurements fails.
void PrintTo(const CalibrationKey& key, std::ostream* out) {
    *out << key.kernel << testing::PrintToString(key.dimensions);
}

void PrintTo(const CalibrationMeasurement& m, std::ostream* out) {
    *out << testing::PrintToString(m.key) << " samples " << m.samples << " min " << m.minimum_cycles
         << " median " << m.median_cycles << " p95 " << m.p95_cycles << " max " << m.maximum_cycles;
}

}  // namespace quarn_profile

namespace {

using namespace quarn_test;
using quarn_profile::BadResultAccess;
using quarn_profile::calibrate_profiles;
using quarn_profile::CalibrationDatabase;
using quarn_profile::CalibrationErrorCode;
using quarn_profile::CalibrationKey;
using quarn_profile::CalibrationMeasurement;
using Dimensions = std::map<std::string, std::string>;

// A Compute sample of `kernel` from `start` to `cycles` later, so kernel_run("gemm-f16", 40) spans
// 1000 to 1040; the sum is unsigned 32-bit, so a start near the top wraps the end.
CycleSample kernel_run(std::string kernel, std::uint32_t cycles,
                       std::initializer_list<std::pair<std::string, std::string>> metadata = {},
                       std::uint32_t start = 1000) {
    return with_metadata(with_kernel(sample(StepKind::Compute, start, start + cycles), kernel),
                         metadata);
}

// Arguments follow the aggregate's field order: key (kernel, dimensions), then samples, minimum,
// median, p95 and maximum cycles.
CalibrationMeasurement measurement(std::string kernel, Dimensions dimensions, std::uint64_t samples,
                                   std::uint32_t minimum, std::uint32_t median, std::uint32_t p95,
                                   std::uint32_t maximum) {
    return CalibrationMeasurement{
        {std::move(kernel), std::move(dimensions)}, samples, minimum, median, p95, maximum};
}

// On failure it records a non-fatal error and returns an empty list, so the caller's own
// comparison still runs and shows the mismatch.
std::vector<CalibrationMeasurement> measurements_of(const std::vector<ProfileReport>& reports) {
    auto result = calibrate_profiles(reports, "t", "b");
    if (!result.has_value()) {
        ADD_FAILURE() << result.error().message;
        return {};
    }
    return std::move(result).value().measurements;
}

// Both runs state two uniform calls, so 40 and 60 cycles become 20 and 30: two samples, minimum
// 20, median 20 as the lower of two, p95 20, maximum 30. The invocation, uniformity and reason
// entries leave the key; block and kernelSpec stay.
TEST(CalibrateProfiles, UniformMergedCallsAreNormalisedAndGraphMetadataLeftOut) {
    const std::initializer_list<std::pair<std::string, std::string>> metadata = {
        {"block", "0"},
        {"kernelSpec", "Gemm"},
        {"invocations", "2"},
        {"uniformInvocations", "true"},
        {"reason", "OperatorKernel"}};
    const std::vector<ProfileReport> reports = {report(
        1'500'000'000,
        {tile(0, {kernel_run("gemm-f16", 40, metadata), kernel_run("gemm-f16", 60, metadata)})})};
    const auto result = calibrate_profiles(reports, "quarn21", "test-build");
    ASSERT_TRUE(result.has_value());
    // Fields in the order the JSON databases of the CLI tests show: schema version 1, target,
    // build id, clock in hertz, measurements.
    EXPECT_EQ(result.value(), (CalibrationDatabase{
                                  1,
                                  "quarn21",
                                  "test-build",
                                  1'500'000'000,
                                  {measurement("gemm-f16", {{"block", "0"}, {"kernelSpec", "Gemm"}},
                                               2, 20, 20, 20, 30)}}));
}

// A run stating two calls is kept only with uniformInvocations set to "true"; without it, or with
// "false", it is dropped whole rather than kept undivided.
TEST(CalibrateProfiles, MergedCallsWithoutStatedUniformityAreLeftOut) {
    const std::vector<ProfileReport> reports = {report(
        1, {tile(0, {kernel_run("reduction", 1000, {{"block", "0"}, {"invocations", "2"}}),
                     kernel_run(
                         "reduction", 1000,
                         {{"block", "0"}, {"invocations", "2"}, {"uniformInvocations", "false"}}),
                     kernel_run("reduction", 600, {{"block", "1"}})})})};
    EXPECT_EQ(measurements_of(reports),
              (std::vector{measurement("reduction", {{"block", "1"}}, 1, 600, 600, 600, 600)}));
}

TEST(CalibrateProfiles, RejectsNoProfilesAndMixedClocks) {
    struct Case {
        std::vector<ProfileReport> reports;
        CalibrationErrorCode code;
        const char* message;
    };
    // The third case puts the differing clock last, after two reports agreeing on 7 Hz, so the
    // mismatch must be found beyond the first pair.
    const std::vector<Case> cases = {
        {{}, CalibrationErrorCode::NoProfiles, "at least one profile is required"},
        {{report(1'000'000'000, {}), report(1'500'000'000, {})},
         CalibrationErrorCode::ClockFrequenciesDiffer,
         "profile clock frequencies differ"},
        {{report(7, {tile(0, {kernel_run("k", 5)})}), report(7, {}), report(8, {})},
         CalibrationErrorCode::ClockFrequenciesDiffer,
         "profile clock frequencies differ"},
    };
    for (const auto& c : cases) {
        auto result = calibrate_profiles(c.reports, "t", "b");
        ASSERT_FALSE(result.has_value()) << c.message;
        EXPECT_FALSE(static_cast<bool>(result));
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, c.message);
        // On failure value() throws and the result converts to false; error() on a success is
        // checked below with one report that has no tiles.
        EXPECT_THROW((void)result.value(), BadResultAccess);
    }
    const std::vector<ProfileReport> one = {report(3, {})};
    const auto fine = calibrate_profiles(one, "t", "b");
    EXPECT_THROW((void)fine.error(), BadResultAccess);
}

// Every case measures one 10-cycle run. A stated uniform count divides and rounds up: 10 / 3 gives
// 4, 10 / 4 gives 2.5 and so 3, 10 / 4294967295 gives 1. One leading plus sign parses; uniformity
// must read exactly "true".
TEST(CalibrateProfiles, InvocationsParseStrictly) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> metadata;
        std::optional<std::uint32_t> cycles;  // of a 10-cycle sample; nothing when left out
    };
    const std::pair<std::string, std::string> uniform = {"uniformInvocations", "true"};
    const std::vector<Case> cases = {
        {{{"invocations", "3"}, uniform}, 4},  // rounded up
        {{{"invocations", "+4"}, uniform}, 3},
        {{{"invocations", "5"}, uniform}, 2},
        {{{"invocations", "4294967295"}, uniform}, 1},
        {{{"invocations", "3"}}, std::nullopt},
        {{{"invocations", "+4"}, {"uniformInvocations", "True"}}, std::nullopt},
        {{{"invocations", "1"}, {"invocations", "2"}}, 10},  // the first entry counts
        // Not a number within 32 bits: one invocation, uniform or not.
        {{{"invocations", "0"}}, 10},
        {{{"invocations", "1"}}, 10},
        {{{"invocations", "abc"}}, 10},
        {{{"invocations", "-2"}}, 10},
        {{{"invocations", "4294967296"}}, 10},
        {{{"invocations", " 2"}}, 10},
        {{{"invocations", "2 "}}, 10},
        {{{"invocations", "++2"}}, 10},
        {{{"invocations", "+"}}, 10},
        {{{"invocations", ""}}, 10},
        {{{"invocations", "0x2"}}, 10},
        {{{"invocations", "abc"}, {"uniformInvocations", "false"}}, 10},
    };
    for (const auto& c : cases) {
        // Starts five cycles below the 32-bit wrap; the end set next adds five more past it.
        auto run = kernel_run("k", 0, {}, 4294967291U);
        run.end_cycle = 5;  // 10 cycles across the counter wrap
        for (const auto& [name, value] : c.metadata) {
            run.step.metadata.push_back({name, value});
        }
        const auto measured = measurements_of({report(1, {tile(0, {run})})});
        const std::string label = testing::PrintToString(c.metadata);
        if (!c.cycles) {
            EXPECT_TRUE(measured.empty()) << label;
            continue;
        }
        // A single sample, so minimum and maximum both equal the per-call cycles.
        ASSERT_EQ(measured.size(), 1U) << label;
        EXPECT_EQ(measured[0].minimum_cycles, *c.cycles) << label;
        EXPECT_EQ(measured[0].maximum_cycles, *c.cycles) << label;
    }
}

// Exchange, synchronisation and idle samples are dropped despite their kernel, as is a compute
// sample without one; the empty result still succeeds and keeps the 1 Hz clock.
TEST(CalibrateProfiles, OnlyComputeSamplesWithAKernelCount) {
    const std::vector<ProfileReport> reports = {
        report(1, {tile(0, {with_kernel(sample(StepKind::Exchange, 0, 5), "k"),
                            with_kernel(sample(StepKind::Synchronization, 5, 9), "k"),
                            with_kernel(sample(StepKind::Idle, 9, 12), "k"),
                            sample(StepKind::Compute, 12, 20)}),
                   tile(1)})};
    const auto result = calibrate_profiles(reports, "t", "b");
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result.value().measurements.empty());
    EXPECT_EQ(result.value().clock_hz, 1U);
}

TEST(CalibrateProfiles, FoldsRunsAcrossReportsByKernelAndConfiguration) {
    // Reports and tiles fold together; excluded names and the order of
    // metadata do not split a configuration; the last entry of a name wins.
    const std::vector<ProfileReport> reports = {
        report(5, {tile(0, {kernel_run("add", 40, {{"block", "1"}, {"value", "9"}}),
                            kernel_run("add", 10, {{"block", "1"}, {"workEstimateBasis", "x"}})}),
                   tile(1, {kernel_run("add", 7, {{"block", "0"}}),
                            kernel_run("add", 3, {{"block", "2"}, {"mode", "fast"}})})}),
        report(
            5,
            {tile(0,
                  {kernel_run("add", 30,
                              {{"usefulCycles", "5"}, {"physicalWorkCycles", "9"}, {"block", "1"}}),
                   kernel_run("add", 20, {{"block", "0"}, {"block", "1"}}), kernel_run("Add", 1),
                   kernel_run("add", 2)})})};
    // Key order puts "Add" before "add", compared by byte. Block 1 gathers four runs: 40 beside
    // value, 10 beside workEstimateBasis, 30 beside usefulCycles and physicalWorkCycles, and 20
    // whose later block entry overrides block 0; those names are not dimensions, mode is. For 10,
    // 20, 30, 40 the p95 is 30.
    EXPECT_EQ(
        measurements_of(reports),
        (std::vector{measurement("Add", {}, 1, 1, 1, 1, 1), measurement("add", {}, 1, 2, 2, 2, 2),
                     measurement("add", {{"block", "0"}}, 1, 7, 7, 7, 7),
                     // An even count takes the lower middle value.
                     measurement("add", {{"block", "1"}}, 4, 10, 20, 30, 40),
                     measurement("add", {{"block", "2"}, {"mode", "fast"}}, 1, 3, 3, 3, 3)}));
}

// Every pair is checked both ways, so < must be a strict order matching the index and == hold only
// on the diagonal. Kernels compare first; then dimension pairs in sequence, name before value,
// with a prefix sorting first, as {b=1} before {b=1, c=0}.
TEST(CalibrationKey, OrdersByKernelThenDimensionPairs) {
    const std::vector<CalibrationKey> ascending = {
        {"", {}},
        {"A", {{"z", "z"}}},
        {"a", {}},
        {"a", {{"b", "1"}}},
        {"a", {{"b", "1"}, {"c", "0"}}},
        {"a", {{"b", "2"}}},
        {"a", {{"c", ""}}},
        {"b", {}},
    };
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " vs " << j;
            EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " vs " << j;
        }
    }
}

// The borrowed lookup must agree with the owned order, or folding breaks.
TEST(CalibrationKey, BorrowedViewsOrderLikeOwnedKeys) {
    std::mt19937_64 rng(7);
    const char* const texts[] = {"", "a", "ab", "b", "\xff"};
    const auto random_key = [&] {
        CalibrationKey key{texts[pick(rng, 0, 4)], {}};
        for (std::uint32_t n = pick(rng, 0, 3); n > 0; --n) {
            // Assigning through the map collapses repeated names, so a key may end with fewer
            // dimensions than drawn.
            key.dimensions[texts[pick(rng, 0, 4)]] = texts[pick(rng, 0, 4)];
        }
        return key;
    };
    for (int round = 0; round < 2000; ++round) {
        const CalibrationKey left = random_key();
        const CalibrationKey right = random_key();
        // The view borrows the strings of `right` in the map's sorted order and is valid only
        // while `right` and `dimensions` live.
        std::vector<quarn_profile::detail::DimensionView> dimensions;
        for (const auto& [name, value] : right.dimensions) {
            dimensions.push_back({name, value});
        }
        const quarn_profile::detail::CalibrationKeyView view{right.kernel, dimensions};
        // Agreement with <=> covers less, equal and greater; owned_key must then rebuild exactly
        // `right` from the view.
        EXPECT_EQ(quarn_profile::detail::compare_keys(left, view), left <=> right);
        EXPECT_EQ(quarn_profile::detail::owned_key(view), right);
    }
}

// Recounts the samples that ought to qualify by restating the rule, then checks the measurements
// account for each once, with ordered statistics and ascending keys.
TEST(CalibrateProfiles, RandomProfilesGiveOrderedConsistentMeasurements) {
    std::mt19937_64 rng(99);
    static const char* const invocations[] = {"1", "2", "3", "+2", "0", "x"};
    for (int round = 0; round < 300; ++round) {
        std::vector<ProfileReport> reports;
        std::uint64_t qualifying = 0;
        for (std::uint32_t r = pick(rng, 1, 3); r > 0; --r) {
            ProfileReport profile = random_report(rng);
            // All reports share one clock, since differing clocks fail the whole calibration.
            profile.clock_hz = 1'000'000'000;
            for (auto& t : profile.tiles) {
                for (auto& s : t.samples) {
                    auto& metadata = s.step.metadata;
                    if (pick(rng, 0, 2) == 0) {
                        metadata.push_back({"invocations", invocations[pick(rng, 0, 5)]});
                    }
                    if (pick(rng, 0, 1) == 0) {
                        metadata.push_back({"uniformInvocations", "true"});
                    }
                    // Uniform when any entry reads "true"; the call count comes from the first
                    // invocations entry, where "2" and "+2" mean two, "3" three, and "1", "0" and
                    // "x" one.
                    bool uniform = false;
                    std::uint32_t calls = 1;
                    bool seen = false;
                    for (const auto& m : metadata) {
                        uniform = uniform || (m.name == "uniformInvocations" && m.value == "true");
                        if (m.name == "invocations" && !seen) {
                            seen = true;
                            if (m.value == "2" || m.value == "+2") {
                                calls = 2;
                            } else if (m.value == "3") {
                                calls = 3;
                            }
                        }
                    }
                    // Qualifies as a compute step with a kernel that is either a single call or
                    // stated uniform.
                    if (s.step.kind == StepKind::Compute && !s.step.kernel.empty() &&
                        (calls == 1 || uniform)) {
                        ++qualifying;
                    }
                }
            }
            reports.push_back(std::move(profile));
        }
        const auto measured = measurements_of(reports);
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < measured.size(); ++i) {
            const auto& m = measured[i];
            EXPECT_GE(m.samples, 1U);
            EXPECT_LE(m.minimum_cycles, m.median_cycles);
            EXPECT_LE(m.median_cycles, m.p95_cycles);
            EXPECT_LE(m.p95_cycles, m.maximum_cycles);
            if (i > 0) {
                EXPECT_LT(measured[i - 1].key, m.key);
            }
            total += m.samples;
        }
        // Equal totals show no qualifying sample was lost or counted twice across keys.
        EXPECT_EQ(total, qualifying) << "round " << round;
    }
}

}  // namespace
