// Two runs decoded from arbitrary bytes (the second often a candidate made
// from the first) through the analyses that work on pairs of runs or on a
// run's cells: the run comparison, the comparison of the runs' calibration
// databases and the tile-by-superstep work grid. Each must agree on both
// profile forms, keep its verdicts consistent with its own figures, find
// nothing between a run and itself, and refuse a bad step index.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <string_view>

#include "fuzz_check.hpp"
#include "profile_decoder.hpp"
#include "quarn_profile/calibration.hpp"
#include "quarn_profile/calibration_drift.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/compare.hpp"
#include "quarn_profile/tile_work.hpp"
#include "quarn_synth/candidate_run.hpp"

namespace {

using quarn_fuzz::require;
using quarn_fuzz::throws_out_of_range;
using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_profile::CompareOptions;
using quarn_profile::DriftVerdict;
using quarn_profile::RunComparison;
using quarn_profile::Verdict;

// The provider hands out bytes in call order, so reordering these reads changes what every stored
// input decodes to. group_by takes one of six values through its underlying integer, and a
// metadata key is set only when a consumed bool is true.
CompareOptions decode_options(FuzzedDataProvider& in) {
    CompareOptions options;
    options.group_by = static_cast<quarn_profile::GroupBy>(in.ConsumeIntegralInRange(0, 5));
    if (in.ConsumeBool()) {
        options.metadata_key = quarn_fuzz::one_of(in, quarn_fuzz::metadata_names);
    }
    // The tables include the edge cases. With alpha 0.0 no p-value is below it, so no group can
    // pass as Slower or Faster. With 2.0 every p-value is below it. A threshold of 1e6 lets almost
    // no drift count.
    static constexpr std::array<double, 5> alphas{0.0, 0.01, 0.5, 1.0, 2.0};
    static constexpr std::array<double, 4> thresholds{0.0, 0.02, 1.0, 1e6};
    options.alpha = alphas[in.ConsumeIntegralInRange<std::size_t>(0, alphas.size() - 1)];
    options.noise_threshold =
        thresholds[in.ConsumeIntegralInRange<std::size_t>(0, thresholds.size() - 1)];
    options.shared_clock = in.ConsumeBool();
    return options;
}

// An absent value passes; a present one must be neither NaN nor infinite.
bool finite_or_absent(const std::optional<double>& value) {
    return !value || std::isfinite(*value);
}

// What every comparison keeps, whatever the runs.
void check_comparison(const RunComparison& result, const CompareOptions& options) {
    // The views point into result.groups' names, which outlive the set inside this call.
    std::set<std::string_view> names;
    for (const auto& group : result.groups) {
        require(names.insert(group.name).second, "groups are named once");
        const bool in_base = group.samples.base > 0;
        const bool in_candidate = group.samples.candidate > 0;
        require(in_base || in_candidate, "a group has samples in one run at least");
        // New exactly when base has no samples, Gone exactly when candidate has none. A group with
        // base 0 and candidate 3 samples must be New and cannot be Gone.
        require((group.verdict == Verdict::New) == !in_base &&
                    (group.verdict == Verdict::Gone) == !in_candidate,
                "new and gone groups are those of one run");
        require(group.p_value.has_value() == group.u.has_value(),
                "a p-value comes with its statistic");
        if (group.p_value) {
            require(*group.p_value >= 0.0 && *group.p_value <= 1.0, "a p-value is a probability");
            require(*group.u >= 0.0, "the statistic is not negative");
        }
        // A change must have a p-value below alpha, and its direction comes from the medians
        // alone. For example, base p50 100 and candidate p50 120 must be Slower.
        if (group.verdict == Verdict::Slower || group.verdict == Verdict::Faster) {
            require(group.p_value && *group.p_value < options.alpha,
                    "a significant change passed the test");
            require((group.verdict == Verdict::Slower) ==
                        (group.p50_cycles.candidate > group.p50_cycles.base),
                    "a change's direction is its median's");
            require(group.p50_cycles.candidate != group.p50_cycles.base,
                    "a significant change moved the median");
        }
        // For each figure, absolute must equal candidate minus base (base 10, candidate 7 gives
        // -3). relative may be absent, but when present it must be finite.
        for (const auto* figure : {&group.samples, &group.work_cycles, &group.phase_cycles,
                                   &group.p50_cycles, &group.p95_cycles, &group.maximum_cycles}) {
            require(figure->absolute == figure->candidate - figure->base &&
                        finite_or_absent(figure->relative),
                    "a group's change is the difference of its figures");
        }
    }
    for (const auto& step : result.supersteps) {
        require(step.in_base || step.in_candidate, "a superstep is in one run at least");
        require(!step.last_arriving_tile_changed || (step.in_base && step.in_candidate),
                "only a superstep of both runs changes its last tile");
    }
    require(result.contributions.size() <= quarn_profile::contribution_limit,
            "the contributions are cut to their limit");
    // Contributions are sorted by the size of their change, ignoring sign, so a change of -50 may
    // come before one of +40.
    for (std::size_t i = 1; i < result.contributions.size(); ++i) {
        require(std::abs(result.contributions[i - 1].change_cycles) >=
                    std::abs(result.contributions[i].change_cycles),
                "the largest contributions come first");
    }
    require(result.same_clock == (result.base_clock_hz == result.candidate_clock_hz),
            "the clocks are the same when they are equal");
}

// A run against itself: nothing is new, gone or significant, and the
// rank test finds the runs alike wherever it applies.
void check_against_itself(const RunComparison& result) {
    for (const auto& group : result.groups) {
        require(group.verdict == Verdict::Unchanged, "a run does not differ from itself");
        // The p-value is either absent or exactly 1.
        require(!group.p_value || *group.p_value == 1.0, "a run against itself has p = 1");
    }
    for (const auto& step : result.supersteps) {
        require(step.in_base && step.in_candidate && !step.last_arriving_tile_changed,
                "every superstep is in both and ends alike");
    }
    require(result.contributions.empty(), "nothing contributes to no change");
}

void check_drift(const quarn_profile::CalibrationComparison& drift) {
    // The five counts must account for each key exactly once.
    require(drift.unchanged + drift.slower + drift.faster + drift.added + drift.removed ==
                drift.keys.size(),
            "every key has one verdict");
    // A database drifted exactly when the unchanged count falls short of the number of keys.
    require(drift.drifted == (drift.unchanged != drift.keys.size()),
            "a database drifted when any key is not unchanged");
    for (std::size_t i = 0; i < drift.keys.size(); ++i) {
        const auto& key = drift.keys[i];
        // Comparing each key with the previous one using strict < proves both the ascending order
        // and that no key repeats.
        require(i == 0 || drift.keys[i - 1].key < key.key, "keys ascend, each once");
        require(
            (key.verdict == DriftVerdict::Added) == !key.base_median_cycles.has_value() &&
                (key.verdict == DriftVerdict::Removed) == !key.candidate_median_cycles.has_value(),
            "added and removed keys are those of one database");
    }
}

std::uint64_t grid_cycles(const quarn_profile::TileWorkGrid& grid) {
    std::uint64_t sum = 0;
    for (const auto& block : grid.blocks) {
        // Checks each block while summing, so a fold that broke a block's own figures is caught
        // even when the totals agree.
        require(block.minimum_cycles <= block.maximum_cycles &&
                    block.maximum_cycles <= block.work_cycles,
                "a block's least cell is at most its greatest, which is at most its sum");
        sum += block.work_cycles;
    }
    return sum;
}

void check_grid(const CompactProfile& profile, const ProfileReport& report, bool shared_clock,
                FuzzedDataProvider& in) {
    // One timeline serves both forms, so any disagreement comes from the grid rather than from the
    // timeline.
    const quarn_profile::Timeline timeline =
        quarn_profile::analysis_timeline(profile, shared_clock);
    // Limits of 0 to 4 are small enough to force cells to be folded into blocks.
    const quarn_profile::GridLimits limits{in.ConsumeIntegralInRange<std::uint64_t>(0, 4),
                                           in.ConsumeIntegralInRange<std::uint64_t>(0, 4)};
    const auto grid = quarn_profile::tile_superstep_work(profile, timeline, limits);
    require(quarn_profile::tile_superstep_work(report, timeline, limits) == grid,
            "the work grid agrees on both forms");
    // Folding the cells more or less keeps their sum.
    const auto whole = quarn_profile::tile_superstep_work(
        profile, timeline,
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()});
    require(grid_cycles(grid) == grid_cycles(whole), "folding keeps the work");
    // The check is skipped for a grid with no supersteps.
    require(whole.blocks.size() == whole.physical_tiles.size() * whole.supersteps.size() ||
                whole.supersteps.empty(),
            "unfolded, a block is a cell");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // One input in sixteen, the value 0 of 0 to 15, asks decode_profile for a bad step index.
    const bool bad_index = in.ConsumeIntegralInRange(0, 15) == 0;
    const CompactProfile base = quarn_fuzz::decode_profile(in, bad_index);
    const CompareOptions options = decode_options(in);
    // The refusal is checked only when find_bad_step_index actually finds one. The grid gets an
    // empty Timeline, since only the throw is tested.
    if (bad_index && quarn_profile::find_bad_step_index(base)) {
        require(throws_out_of_range(
                    [&] { return quarn_profile::compare_profiles(base, base, options); }),
                "the comparison refuses a bad step index");
        require(throws_out_of_range([&] {
                    return quarn_profile::tile_superstep_work(base, quarn_profile::Timeline{});
                }),
                "the work grid refuses a bad step index");
        return 0;
    }
    CompactProfile candidate;
    // The candidate is either derived from base, with one kernel change of -150 to 300 and one
    // late tile out of 0 to 6, or decoded on its own, without a bad index.
    if (in.ConsumeBool()) {
        quarn_synth::CandidateChanges changes;
        changes.seed = in.ConsumeIntegral<std::uint64_t>();
        changes.kernels.push_back({quarn_fuzz::one_of(in, quarn_fuzz::kernels),
                                   in.ConsumeIntegralInRange<std::int32_t>(-150, 300)});
        changes.late_tiles.push_back(
            {in.ConsumeIntegralInRange<std::uint32_t>(0, 6), quarn_fuzz::cycles(in, 100)});
        candidate = quarn_synth::candidate_run(base, changes);
    } else {
        candidate = quarn_fuzz::decode_profile(in, false);
    }
    // Expanded reports let every analysis be run on both profile forms and the results compared.
    const ProfileReport base_report = quarn_profile::expand(base);
    const ProfileReport candidate_report = quarn_profile::expand(candidate);

    const RunComparison result = quarn_profile::compare_profiles(base, candidate, options);
    check_comparison(result, options);
    require(quarn_profile::compare_profiles(base_report, candidate_report, options) == result,
            "the comparison agrees on both forms");
    // Comparing base with itself must pass the general checks as well as the self-comparison ones.
    const RunComparison itself = quarn_profile::compare_profiles(base, base, options);
    check_comparison(itself, options);
    check_against_itself(itself);

    // Each database comes from a one-profile span. The check right after requires that a single
    // profile always calibrates.
    const auto base_db = quarn_profile::calibrate_profiles(std::span(&base, 1), "t", "b");
    const auto candidate_db = quarn_profile::calibrate_profiles(std::span(&candidate, 1), "t", "c");
    require(base_db.has_value() && candidate_db.has_value(), "one profile always calibrates");
    quarn_profile::CalibrationDriftOptions drift_options;
    // Drift reuses the comparison's noise threshold, so the threshold table also drives the drift
    // verdicts.
    drift_options.threshold = options.noise_threshold;
    const auto drift =
        quarn_profile::compare_calibrations(base_db.value(), candidate_db.value(), drift_options);
    check_drift(drift);
    const auto unmoved =
        quarn_profile::compare_calibrations(base_db.value(), base_db.value(), drift_options);
    check_drift(unmoved);
    require(!unmoved.drifted, "a database does not drift from itself");

    check_grid(base, base_report, options.shared_clock, in);
    // The candidate's grid uses the opposite clock setting, so each input checks both shared_clock
    // values.
    check_grid(candidate, candidate_report, !options.shared_clock, in);
    return 0;
}
