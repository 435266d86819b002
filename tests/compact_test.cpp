/*
 * Checks that compact turns a ProfileReport into one table of distinct steps plus per-tile samples
 * that refer to it by index, and that expand gives the report back. It also checks that every
 * analysis (query, exchange boundaries, activity summary, phase work, calibration) gives the same
 * result on either form. A step index past the table must raise the same out_of_range text from
 * every analysis that reads one. Seeded random rounds then compare the two forms across many
 * shapes and queries.
 */
#include "quarn_profile/compact.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "profile_builder.hpp"
#include "quarn_profile/calibration.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_profile/time_base.hpp"
#include "random_profile.hpp"

namespace {

using namespace quarn_test;
using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactSample;
using quarn_package::profile::CompactTile;
using quarn_profile::calibrate_profiles;
using quarn_profile::CalibrationErrorCode;
using quarn_profile::compact;
using quarn_profile::exchange_activity_summary;
using quarn_profile::exchange_boundaries;
using quarn_profile::expand;
using quarn_profile::GroupBy;
using quarn_profile::MetadataFilter;
using quarn_profile::Query;
using quarn_profile::SortBy;
using quarn_profile::phases::phase_work;

// ---------------------------------------------------------------------------
// compact

TEST(Compact, InternsEqualStepsInOrderOfFirstOccurrence) {
    // First step seen, so it takes index 0 in the table; b comes next and takes index 1.
    const CycleSample a = with_kernel(sample(StepKind::Compute, 0, 10, 1), "gemm", "mm");
    const CycleSample b = barrier_sync(10, 20, 1);
    // Only the cycles differ from a, so this sample reuses index 0 and appears below as {0, 50,
    // 70}.
    CycleSample a_elsewhere = a;
    a_elsewhere.start_cycle = 50;
    a_elsewhere.end_cycle = 70;
    // Equal but for `local_index`: a step of its own.
    CycleSample c = a;
    // c is first met in tile 5, after b and a_elsewhere, so it is the third distinct step and
    // takes index 2.
    c.step.local_index = 4;
    const ProfileReport r =
        report(1'000, {tile(7, {a, b}), tile(3), tile(5, {b, a_elsewhere, c, a})});

    const CompactProfile profile = compact(r);
    EXPECT_EQ(profile.clock_hz, 1'000U);
    EXPECT_EQ(profile.steps, (std::vector<ProfileStep>{a.step, b.step, c.step}));
    // Each compact sample is {step index, start, end}. Tile 3 has no samples but keeps its place
    // and id, so tile order survives the round trip.
    const std::vector<CompactTile> tiles = {
        {7, {{0, 0, 10}, {1, 10, 20}}},
        {3, {}},
        {5, {{1, 10, 20}, {0, 50, 70}, {2, 0, 10}, {0, 0, 10}}},
    };
    EXPECT_EQ(profile.tiles, tiles);
    // Expanding rebuilds the full per-sample steps, which must equal the original report field by
    // field.
    EXPECT_EQ(expand(profile), r);
}

TEST(Compact, EmptyReports) {
    // An empty report compacts to a default CompactProfile, with no clock, steps or tiles.
    EXPECT_EQ(compact(ProfileReport{}), CompactProfile{});
    // Tiles without samples are still listed, but they add nothing to the step table.
    const CompactProfile bare = compact(report(5, {tile(1), tile(2)}));
    EXPECT_TRUE(bare.steps.empty());
    EXPECT_EQ(bare.tiles, (std::vector<CompactTile>{{1, {}}, {2, {}}}));
}

// ---------------------------------------------------------------------------
// A sample naming a step beyond the table

TEST(CompactAnalyses, BadStepIndexThrowsLikeExpand) {
    CompactProfile profile = compact(report(
        1'000, {tile(0, {sample(StepKind::Exchange, 0, 10), sample(StepKind::Compute, 10, 20)}),
                tile(1, {sample(StepKind::Compute, 0, 5)})}));
    // The last sample of all: every pass must reach it before noticing.
    profile.tiles[1].samples[0].step = 9;
    // The message expand gives for the bad index is the reference every other operation must
    // reproduce.
    std::string expected;
    try {
        (void)expand(profile);
    } catch (const std::out_of_range& error) {
        expected = error.what();
    }
    // Guards against expand not throwing: an empty expected text would make the checks below
    // meaningless.
    ASSERT_FALSE(expected.empty());

    // The empty first profile has the same clock, so calibration passes its checks and goes on to
    // read the bad profile.
    const std::vector<CompactProfile> many = {compact(report(1'000, {})), profile};
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"query", [&] { (void)quarn_profile::query(profile, Query{}); }},
        {"query by tile",
         [&] {
             Query q;
             q.group_by = GroupBy::Tile;
             q.kind = StepKind::Idle;  // matches nothing: the index is still checked
             (void)quarn_profile::query(profile, q);
         }},
        {"exchange_boundaries", [&] { (void)exchange_boundaries(profile); }},
        {"exchange_activity_summary", [&] { (void)exchange_activity_summary(profile); }},
        {"phase_work", [&] { (void)phase_work(profile, false); }},
        {"phase_work shared", [&] { (void)phase_work(profile, true); }},
        {"calibrate_profiles",
         [&] { (void)calibrate_profiles(std::span<const CompactProfile>(many), "t", "b"); }},
    };
    for (const auto& [name, run] : operations) {
        try {
            run();
            // Reached only when the operation returned normally instead of throwing.
            ADD_FAILURE() << name << " did not throw";
        } catch (const std::out_of_range& error) {
            // Matching the text, not just the exception type, shows each operation reports the bad
            // index the same way expand does.
            EXPECT_EQ(error.what(), expected) << name;
        }
    }
    // The time base reads no step index.
    EXPECT_EQ(quarn_profile::cycle_origin(profile), 0U);
    // Calibration refuses mismatched input before reading any sample.
    std::vector<CompactProfile> clocks = many;
    // A clock of 1 against 1000 makes calibration return an error value before any sample is read,
    // so no exception is thrown.
    clocks[0].clock_hz = 1;
    const auto refused = calibrate_profiles(std::span<const CompactProfile>(clocks), "t", "b");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, CalibrationErrorCode::ClockFrequenciesDiffer);
}

// ---------------------------------------------------------------------------
// Both forms give equal results

// Calibration annotations as a function of the step alone, so that equal
// steps stay equal.
void annotate_for_calibration(ProfileReport& r) {
    for (auto& t : r.tiles) {
        for (auto& s : t.samples) {
            // h depends on the step's fields alone, so equal steps get equal metadata and compact
            // still interns them together. For example, h = 12 adds invocations "3" (12 % 3 == 0
            // and 12 is even), skips uniformInvocations (12 % 5 is 2), and adds rows "0" (12 % 4
            // == 0).
            const std::size_t h = std::hash<std::string>{}(s.step.kernel + s.step.operation) +
                                  s.step.phase * 7 + s.step.epoch;
            if (h % 3 == 0) {
                s.step.metadata.push_back({"invocations", h % 2 == 0 ? "3" : "2"});
            }
            if (h % 5 < 2) {
                s.step.metadata.push_back({"uniformInvocations", "true"});
            }
            if (h % 4 == 0) {
                s.step.metadata.push_back({"rows", std::to_string(h % 3)});
            }
        }
    }
}

Query random_query(std::mt19937_64& rng) {
    Query q;
    q.group_by = static_cast<GroupBy>(pick(rng, 0, 6));  // 6: unknown, read as Kernel
    q.sort_by = static_cast<SortBy>(pick(rng, 0, 4));
    if (pick(rng, 0, 3) == 0) {
        q.kind = static_cast<StepKind>(pick(rng, 0, 3));
    }
    if (pick(rng, 0, 4) == 0) {
        q.kernel.emplace(pick(rng, 0, 1) == 0 ? "gemm" : "");
    }
    if (pick(rng, 0, 4) == 0) {
        q.operation_contains.emplace("op1");
    }
    if (pick(rng, 0, 4) == 0) {
        q.tiles = {pick(rng, 0, 8), pick(rng, 0, 8)};
    }
    if (pick(rng, 0, 4) == 0) {
        q.phases = {pick(rng, 0, 2)};
    }
    if (pick(rng, 0, 4) == 0) {
        q.metadata.push_back(MetadataFilter{"block", std::nullopt});
    }
    if (pick(rng, 0, 1) == 0) {
        q.metadata_key.emplace("block");
    }
    if (pick(rng, 0, 4) == 0) {
        q.at_offset = pick(rng, 0, 150);
    }
    q.shared_clock = pick(rng, 0, 1) == 0;
    if (pick(rng, 0, 3) == 0) {
        q.limit = pick(rng, 0, 3);
    }
    q.sample_limit = pick(rng, 0, 2) == 0 ? 0 : pick(rng, 1, 40);
    return q;
}

TEST(CompactAnalyses, EveryOperationAgreesWithTheReportForm) {
    // The fixed seed makes every round reproducible, and the trace names the failing round.
    std::mt19937_64 rng(20240612);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RandomProfileShape shape;
        shape.max_tiles = 5;
        shape.max_samples_per_tile = 30;
        // Mostly a small pool, so that steps recur within and across tiles.
        shape.step_pool = pick(rng, 0, 3) == 0 ? 0 : pick(rng, 1, 8);
        ProfileReport r = random_report(rng, shape);
        annotate_for_calibration(r);
        const CompactProfile c = compact(r);
        const ProfileReport round_trip = expand(c);
        // ASSERT ends the round here, because every later check compares the two forms on the
        // assumption that they hold the same data.
        ASSERT_EQ(round_trip, r);

        EXPECT_EQ(exchange_boundaries(c), exchange_boundaries(r));
        EXPECT_EQ(exchange_activity_summary(c), exchange_activity_summary(r));
        for (const bool shared_clock : {false, true}) {
            EXPECT_EQ(phase_work(c, shared_clock), phase_work(r, shared_clock));
        }
        for (int i = 0; i < 6; ++i) {
            const Query q = random_query(rng);
            const auto from_report = quarn_profile::query(r, q);
            EXPECT_EQ(quarn_profile::query(c, q), from_report) << "query " << i;
            // Querying the expanded copy as well catches any difference that expand alone might
            // introduce.
            EXPECT_EQ(quarn_profile::query(round_trip, q), from_report) << "query " << i;
        }

        std::vector<ProfileReport> reports = {r};
        for (std::uint32_t more = pick(rng, 0, 2); more > 0; --more) {
            ProfileReport other = random_report(rng, shape);
            annotate_for_calibration(other);
            // Extra reports take r's clock so that calibration does not stop at
            // ClockFrequenciesDiffer and actually does its work.
            other.clock_hz = r.clock_hz;
            reports.push_back(std::move(other));
        }
        std::vector<CompactProfile> compacts;
        for (const auto& each : reports) {
            compacts.push_back(compact(each));
        }
        // The whole result must match, whether it is a value or an error, between the compact and
        // report spans.
        EXPECT_EQ(calibrate_profiles(std::span<const CompactProfile>(compacts), "t", "b"),
                  calibrate_profiles(std::span<const ProfileReport>(reports), "t", "b"));
    }
}

}  // namespace
