// Candidate runs made by the generator with known changes, against another
// run of the same program: the comparison must find what was injected and
// call nothing else significant. scripts/false_alarms.py runs the same
// scenarios over hundreds of seeds and reports the rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quarn_profile/compare.hpp"
#include "quarn_synth/candidate_run.hpp"
#include "quarn_synth/synthetic_profile.hpp"

namespace {

using quarn_package::profile::CompactProfile;
using quarn_profile::Verdict;
using quarn_synth::KernelChange;
using quarn_synth::LateTile;

constexpr std::string_view no_kernel = "(no kernel)";

CompactProfile run_of(std::uint64_t seed, std::uint64_t run) {
    return quarn_synth::synthetic_profile({.seed = seed, .tiles = 64, .samples = 40'000}, run);
}

struct Injection {
    const char* name;
    std::vector<KernelChange> kernels;
    std::vector<LateTile> late_tiles;
};

// Late tiles are late by far more than the run's own spread of arrivals.
const std::vector<Injection>& injections() {
    static const std::vector<Injection> all{
        {"nothing", {}, {}},
        {"one kernel slower", {{"gemm_block", 10}}, {}},
        {"one kernel faster", {{"reduce_sum", -10}}, {}},
        {"a late tile", {}, {{5, 30'000}}},
        {"mixed", {{"softmax_rows", 5}, {"transpose_tile", -8}}, {{3, 30'000}, {17, 35'000}}},
    };
    return all;
}

// A second run of the program, not the base itself, so that every sample
// differs by the run's own noise as well as by what was injected. The group
// without a kernel holds the barrier samples: it must be slower exactly when
// a tile was made late (the others wait for it), and otherwise unchanged
// however the run's own stragglers fell on its barriers.
TEST(CompareInjected, FindsExactlyWhatWasInjected) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        const CompactProfile base = run_of(seed, 1);
        const CompactProfile rerun = run_of(seed, 2);
        for (const Injection& injection : injections()) {
            SCOPED_TRACE(std::string(injection.name) + ", seed " + std::to_string(seed));
            const CompactProfile candidate = quarn_synth::candidate_run(
                rerun,
                {.seed = seed, .kernels = injection.kernels, .late_tiles = injection.late_tiles});
            const auto result = quarn_profile::compare_profiles(base, candidate, {});

            std::map<std::string, Verdict, std::less<>> expected;
            for (const auto& change : injection.kernels) {
                expected[change.kernel] = change.percent > 0 ? Verdict::Slower : Verdict::Faster;
            }
            std::map<std::string, Verdict, std::less<>> found;
            for (const auto& group : result.groups) {
                EXPECT_TRUE(group.p_value) << group.name;
                if (group.name == no_kernel) {
                    EXPECT_EQ(group.verdict,
                              injection.late_tiles.empty() ? Verdict::Unchanged : Verdict::Slower);
                } else if (group.verdict != Verdict::Unchanged) {
                    found[group.name] = group.verdict;
                }
            }
            EXPECT_EQ(found, expected);

            std::size_t barriers = 0;
            std::size_t latest_last = 0;
            for (const auto& step : result.supersteps) {
                ASSERT_TRUE(step.in_base && step.in_candidate);
                if (step.candidate_last_arriving_tile) {
                    ++barriers;
                    latest_last += !injection.late_tiles.empty() &&
                                   *step.candidate_last_arriving_tile ==
                                       injection.late_tiles.back().physical_tile;
                }
            }
            ASSERT_GT(barriers, 100U);
            if (!injection.late_tiles.empty()) {
                // The latest of the late tiles is last nearly everywhere: a
                // natural straggler (a call up to four times its cost) now and
                // then arrives later still.
                EXPECT_GE(latest_last * 100, barriers * 95) << latest_last << " of " << barriers;
                EXPECT_GT(*result.barrier_wait_cycles.relative, 0.5);
            }
        }
    }
}

// Grouped by kind, the barrier and exchange samples are whole groups of
// their own; with nothing injected no group may move.
TEST(CompareInjected, KindsOfTwoRunsOfOneProgramDoNotDiffer) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        quarn_profile::CompareOptions options;
        options.group_by = quarn_profile::GroupBy::Kind;
        const auto result =
            quarn_profile::compare_profiles(run_of(seed, 1), run_of(seed, 2), options);
        ASSERT_GE(result.groups.size(), 3U);
        for (const auto& group : result.groups) {
            EXPECT_EQ(group.verdict, Verdict::Unchanged) << group.name << " p " << *group.p_value;
        }
    }
}

}  // namespace
