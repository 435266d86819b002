#include "quarn_profile/compare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quarn_profile/compact.hpp"
#include "quarn_profile/rank_test.hpp"
#include "quarn_synth/synthetic_profile.hpp"

namespace {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactTile;
using quarn_profile::compare_profiles;
using quarn_profile::CompareOptions;
using quarn_profile::Verdict;

CompactProfile synthetic(std::uint64_t seed, std::uint64_t samples = 20'000) {
    return quarn_synth::synthetic_profile({.seed = seed, .tiles = 32, .samples = samples});
}

// `profile` with every sample of `kernel` lengthened by `percent`, the tile's
// later samples moved later by as much, as a slower build would run.
CompactProfile slowed(CompactProfile profile, const std::string& kernel, std::uint32_t percent) {
    for (auto& tile : profile.tiles) {
        std::uint32_t delay = 0;
        for (auto& sample : tile.samples) {
            sample.start_cycle += delay;
            sample.end_cycle += delay;
            if (profile.steps[sample.step].kernel == kernel) {
                const std::uint32_t extra = (sample.end_cycle - sample.start_cycle) * percent / 100;
                sample.end_cycle += extra;
                delay += extra;
            }
        }
    }
    return profile;
}

// `profile` run again: every sample's length moved by a random amount within
// `percent` either way (deterministic from `seed`), later samples moved along,
// as run-to-run noise would.
CompactProfile rerun(CompactProfile profile, std::uint64_t seed, std::uint32_t percent) {
    std::mt19937_64 rng(seed);
    for (auto& tile : profile.tiles) {
        std::int64_t delay = 0;
        for (auto& sample : tile.samples) {
            const std::int64_t length = sample.end_cycle - sample.start_cycle;
            const auto bound = static_cast<std::int64_t>(percent);
            const std::int64_t noise =
                length * std::uniform_int_distribution<std::int64_t>(-bound, bound)(rng) / 100;
            sample.start_cycle = static_cast<std::uint32_t>(sample.start_cycle + delay);
            sample.end_cycle = static_cast<std::uint32_t>(sample.start_cycle + length + noise);
            delay += noise;
        }
    }
    return profile;
}

std::vector<std::string> named(const quarn_profile::RunComparison& result, Verdict verdict) {
    std::vector<std::string> names;
    for (const auto& group : result.groups) {
        if (group.verdict == verdict) {
            names.push_back(group.name);
        }
    }
    return names;
}

TEST(Compare, IdenticalRunsShowNoChange) {
    const CompactProfile run = synthetic(3);
    const auto result = compare_profiles(run, run, {});
    ASSERT_FALSE(result.groups.empty());
    for (const auto& group : result.groups) {
        EXPECT_EQ(group.verdict, Verdict::Unchanged) << group.name;
        ASSERT_TRUE(group.p_value) << group.name;
        EXPECT_EQ(*group.p_value, 1.0) << group.name;
        EXPECT_EQ(group.work_cycles.absolute, 0.0);
    }
    for (const auto& step : result.supersteps) {
        EXPECT_TRUE(step.in_base && step.in_candidate);
        EXPECT_FALSE(step.last_arriving_tile_changed);
    }
    EXPECT_TRUE(result.contributions.empty());
    EXPECT_EQ(result.span_cycles.relative, 0.0);
}

// A kernel made slower on every tile is found, and nothing else is.
TEST(Compare, FindsTheKernelThatWasSlowedAndNothingElse) {
    const CompactProfile base = synthetic(5);
    const auto result = compare_profiles(base, slowed(base, "gemm_block", 20), {});
    EXPECT_EQ(named(result, Verdict::Slower), std::vector<std::string>{"gemm_block"});
    EXPECT_TRUE(named(result, Verdict::Faster).empty());
    EXPECT_EQ(result.groups.front().name, "gemm_block");
    EXPECT_NEAR(*result.groups.front().p50_cycles.relative, 0.20, 0.01);
    EXPECT_LT(*result.groups.front().p_value, 1e-9);
    EXPECT_GT(result.span_cycles.absolute, 0.0);
    ASSERT_FALSE(result.contributions.empty());
    // Faster the other way round.
    const auto back = compare_profiles(slowed(base, "gemm_block", 20), base, {});
    EXPECT_EQ(named(back, Verdict::Faster), std::vector<std::string>{"gemm_block"});
}

// Runs that differ by noise alone: at the default thresholds no group may be
// called slower or faster, while a change hidden in the same noise is found.
TEST(Compare, NoFalseAlarmsBetweenNoisyRunsOfOneProgram) {
    std::size_t alarms = 0;
    std::size_t tested = 0;
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        const CompactProfile base = synthetic(seed);
        const auto found =
            compare_profiles(base, rerun(slowed(base, "gemm_block", 10), seed, 3), {});
        EXPECT_EQ(named(found, Verdict::Slower), std::vector<std::string>{"gemm_block"}) << seed;
        const auto result = compare_profiles(base, rerun(base, seed, 3), {});
        for (const auto& group : result.groups) {
            tested += group.p_value ? 1U : 0U;
            alarms +=
                group.verdict == Verdict::Slower || group.verdict == Verdict::Faster ? 1U : 0U;
        }
    }
    EXPECT_GT(tested, 30U);
    EXPECT_EQ(alarms, 0U);
}

TEST(Compare, StructureChangesRenamesClocksAndEmptyRuns) {
    CompactProfile base = synthetic(7, 5000);
    CompactProfile renamed = base;
    for (auto& step : renamed.steps) {
        if (step.kernel == "reduce_sum") {
            step.kernel = "reduce_sum_v2";
        }
    }
    renamed.clock_hz = base.clock_hz * 2;
    const auto result = compare_profiles(base, renamed, {});
    EXPECT_EQ(named(result, Verdict::Gone), std::vector<std::string>{"reduce_sum"});
    EXPECT_EQ(named(result, Verdict::New), std::vector<std::string>{"reduce_sum_v2"});
    EXPECT_FALSE(result.same_clock);
    EXPECT_FALSE(result.span_ms);

    // A superstep only the candidate has: a later epoch on one tile.
    CompactProfile extended = base;
    auto extra = extended.steps.front();
    extra.epoch = 99;
    extra.phase = 0;
    extra.kind = quarn_package::profile::StepKind::Synchronization;
    extra.metadata = {{"reason", "ExchangeBarrier"}};
    extended.steps.push_back(extra);
    const std::uint32_t last = extended.tiles[0].samples.back().end_cycle;
    extended.tiles[0].samples.push_back(
        {static_cast<std::uint32_t>(extended.steps.size() - 1), last, last + 10});
    const auto added = compare_profiles(base, extended, {});
    const auto only_new = std::count_if(added.supersteps.begin(), added.supersteps.end(),
                                        [](const auto& s) { return !s.in_base && s.in_candidate; });
    EXPECT_EQ(only_new, 1);
    EXPECT_EQ(added.supersteps.back().epoch, 99U);

    const auto empty = compare_profiles(CompactProfile{}, CompactProfile{}, {});
    EXPECT_TRUE(empty.groups.empty() && empty.supersteps.empty() && empty.contributions.empty());
    const auto from_nothing = compare_profiles(CompactProfile{}, base, {});
    EXPECT_EQ(named(from_nothing, Verdict::New).size(), from_nothing.groups.size());
}

// Three tiles meet a barrier four times; each tile's k-th barrier sample
// belongs to the k-th meeting, which the rank test sees once, as the median
// of its samples. Grouped by tile, each tile's samples stay one value each.
TEST(Compare, BarrierSamplesCountOncePerMeeting) {
    using quarn_package::profile::StepKind;
    using Waits = std::vector<std::vector<std::uint32_t>>;  // [tile][meeting]
    const auto run = [](const Waits& waits) {
        CompactProfile profile;
        profile.clock_hz = 1'000'000'000;
        profile.steps.resize(2);
        profile.steps[0].kind = StepKind::Compute;
        profile.steps[0].kernel = "k";
        profile.steps[1].kind = StepKind::Synchronization;
        for (std::uint32_t tile = 0; tile < waits.size(); ++tile) {
            CompactTile& samples = profile.tiles.emplace_back(CompactTile{tile, {}});
            std::uint32_t at = 0;
            for (const std::uint32_t wait : waits[tile]) {
                samples.samples.push_back({0, at, at + 100});
                samples.samples.push_back({1, at + 100, at + 100 + wait});
                at += 1000;
            }
        }
        return profile;
    };
    const Waits base_waits = {{10, 20, 30, 40}, {12, 80, 31, 41}, {90, 21, 32, 42}};
    const Waits candidate_waits = {{50, 60, 70, 5}, {51, 61, 71, 6}, {52, 62, 72, 7}};
    const auto result = compare_profiles(run(base_waits), run(candidate_waits), {});
    const auto barrier = std::find_if(result.groups.begin(), result.groups.end(),
                                      [](const auto& g) { return g.name == "(no kernel)"; });
    ASSERT_NE(barrier, result.groups.end());
    const std::vector<std::uint64_t> base_meetings = {12, 21, 31, 41};
    const std::vector<std::uint64_t> candidate_meetings = {51, 61, 71, 6};
    const auto expected = quarn_profile::mann_whitney_u(base_meetings, candidate_meetings);
    EXPECT_EQ(barrier->u, expected.u);
    EXPECT_EQ(barrier->p_value, expected.p_value);

    CompareOptions by_tile;
    by_tile.group_by = quarn_profile::GroupBy::Tile;
    const auto tiles = compare_profiles(run(base_waits), run(candidate_waits), by_tile);
    ASSERT_EQ(tiles.groups.size(), 3U);
    for (const auto& group : tiles.groups) {
        const auto tile = static_cast<std::size_t>(group.name.back() - '0');
        std::vector<std::uint64_t> base(4, 100);
        std::vector<std::uint64_t> candidate(4, 100);
        base.insert(base.end(), base_waits[tile].begin(), base_waits[tile].end());
        candidate.insert(candidate.end(), candidate_waits[tile].begin(),
                         candidate_waits[tile].end());
        EXPECT_EQ(group.u, quarn_profile::mann_whitney_u(base, candidate).u) << group.name;
    }
}

TEST(Compare, BothFormsAgree) {
    const CompactProfile base = synthetic(9, 3000);
    const CompactProfile candidate = slowed(base, "softmax_rows", 10);
    CompareOptions options;
    options.group_by = quarn_profile::GroupBy::Tile;
    EXPECT_EQ(
        compare_profiles(quarn_profile::expand(base), quarn_profile::expand(candidate), options),
        compare_profiles(base, candidate, options));
}

// A document whose samples carry their steps inline lists a step once per
// sample: its barriers still meet as one step each, and it compares exactly
// as the same run with a shared table. (Counted per table entry, every
// barrier sample was an occurrence of its own, and such a document looked
// significantly different from itself written with a table.)
TEST(Compare, AStepListedOncePerSampleIsStillOneStep) {
    const CompactProfile base = synthetic(9, 6000);
    CompactProfile listed = base;
    listed.steps.clear();
    for (auto& tile : listed.tiles) {
        for (auto& sample : tile.samples) {
            listed.steps.push_back(base.steps[sample.step]);
            sample.step = static_cast<std::uint32_t>(listed.steps.size() - 1);
        }
    }
    const CompactProfile candidate = rerun(base, 4, 5);
    for (const auto group_by : {quarn_profile::GroupBy::Kernel, quarn_profile::GroupBy::Kind}) {
        CompareOptions options;
        options.group_by = group_by;
        const auto result = compare_profiles(base, candidate, options);
        EXPECT_EQ(compare_profiles(listed, candidate, options), result);
        EXPECT_EQ(compare_profiles(candidate, listed, options),
                  compare_profiles(candidate, base, options));
        for (const auto& group : compare_profiles(listed, base, options).groups) {
            EXPECT_EQ(group.p_value, 1.0) << group.name;
        }
    }
}

}  // namespace
