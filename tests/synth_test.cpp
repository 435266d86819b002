/*
 * Checks quarn_synth's profile generator and its candidate runs. synthetic_profile must be
 * deterministic for a given shape and optional run number, where the run number changes timing but
 * not steps. Its profiles must split samples exactly over tiles, start just below the 32-bit
 * counter wrap, carry the step kinds and metadata the analyses read, and pass find_bad_step_index.
 * The profiles then go through quarn_profile's expand, exchange_boundaries, phase_work and
 * exchange_activity_summary. candidate_run and unmatched_changes are checked for kernel scaling,
 * late tiles and changes that match nothing. medium_profile builds one shared profile for the
 * heavier tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_profile/compact.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_synth/candidate_run.hpp"
#include "quarn_synth/synthetic_profile.hpp"

namespace {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactTile;
using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;
using quarn_synth::synthetic_profile;
using quarn_synth::SyntheticShape;

// Half the 32-bit cycle counter. Each tile's unwrapped timeline and each barrier's last_exit must
// stay below it.
constexpr std::uint64_t half_counter = std::uint64_t{1} << 31;

// Returns the value of the first metadata entry with the given name, or nullopt when no entry has
// it.
std::optional<std::string> metadata_value(const ProfileStep& step, std::string_view name) {
    for (const auto& entry : step.metadata) {
        if (entry.name == name) {
            return entry.value;
        }
    }
    return std::nullopt;
}

// Cycles from the tile's first sample start to its last sample end, read
// through the wrapping counter; fails the test when a sample starts before
// the previous one ended (the gap would read as most of 2^32).
std::uint64_t timeline_cycles(const CompactTile& tile) {
    std::uint64_t cycles = 0;
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
        const auto& sample = tile.samples[i];
        if (i > 0) {
            // The gap is taken in 32 bits, so a gap across the wrap stays small: an end of
            // 0xFFFFFFF0 and a next start of 0x10 give 0x20. A start before the previous end wraps
            // to nearly 2^32 and fails the bound.
            const std::uint32_t gap = sample.start_cycle - tile.samples[i - 1].end_cycle;
            EXPECT_LT(gap, 1U << 16) << "tile " << tile.physical_tile << " sample " << i;
            cycles += gap;
        }
        // The duration is reduced modulo 2^32, so a sample spanning the wrap counts its true
        // length.
        cycles += static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
    }
    return cycles;
}

TEST(SyntheticProfile, SameShapeGivesTheSameProfile) {
    // As the later tests show, the second field is the tile count, the third the sample count and
    // the fourth the clock in hertz.
    const SyntheticShape shape{42, 9, 5'000, 900'000'000};
    const CompactProfile profile = synthetic_profile(shape);
    // Equal shapes must give equal profiles, and changing the seed must change both the samples
    // and the steps.
    EXPECT_EQ(profile, synthetic_profile(shape));
    EXPECT_EQ(profile.clock_hz, 900'000'000U);

    SyntheticShape other_seed = shape;
    other_seed.seed = 43;
    const CompactProfile other = synthetic_profile(other_seed);
    EXPECT_NE(other.tiles, profile.tiles);
    EXPECT_NE(other.steps, profile.steps);
}

// Runs of one program: the seed's steps and sample counts, the run's timing.
TEST(SyntheticProfile, RunsOfOneProgramShareItsStepsNotItsTiming) {
    const SyntheticShape shape{42, 9, 5'000, 900'000'000};
    // The second argument is a run number. Runs 1 and 2 keep the steps and per-tile sample counts
    // of the profile made without a run number, and only their cycles differ.
    const CompactProfile first = synthetic_profile(shape, 1);
    const CompactProfile second = synthetic_profile(shape, 2);
    EXPECT_EQ(first, synthetic_profile(shape, 1));
    EXPECT_EQ(first.steps, second.steps);
    EXPECT_EQ(first.steps, synthetic_profile(shape).steps);
    ASSERT_EQ(first.tiles.size(), second.tiles.size());
    std::size_t moved = 0;
    for (std::size_t t = 0; t < first.tiles.size(); ++t) {
        ASSERT_EQ(first.tiles[t].samples.size(), second.tiles[t].samples.size());
        for (std::size_t i = 0; i < first.tiles[t].samples.size(); ++i) {
            moved += first.tiles[t].samples[i].end_cycle != second.tiles[t].samples[i].end_cycle;
        }
    }
    // More than 4,000 of the 5,000 samples must end at a different cycle, so the timing differs
    // nearly everywhere.
    EXPECT_GT(moved, 4'000U);
    EXPECT_NE(first.tiles, synthetic_profile(shape).tiles);
}

TEST(SyntheticProfile, ExactSampleCountSpreadOverTheTiles) {
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> shapes{
        {1, 0}, {1, 1}, {1, 2}, {3, 10}, {7, 5}, {4, 4}, {16, 1'001}, {1472, 100'000}, {5, 3}};
    for (const auto& [tiles, samples] : shapes) {
        SCOPED_TRACE(std::to_string(tiles) + " tiles, " + std::to_string(samples) + " samples");
        const CompactProfile profile = synthetic_profile({3, tiles, samples, 1});
        ASSERT_EQ(profile.tiles.size(), tiles);
        std::set<std::uint32_t> physical;
        std::uint64_t total = 0;
        for (std::uint32_t t = 0; t < tiles; ++t) {
            // Samples split as evenly as possible, with the first samples % tiles tiles taking one
            // extra. 10 samples over 3 tiles give 4, 3, 3, and 5 over 7 give one each to tiles 0
            // to 4 and none to 5 and 6.
            const std::uint64_t expected = samples / tiles + (t < samples % tiles ? 1 : 0);
            EXPECT_EQ(profile.tiles[t].samples.size(), expected) << "tile " << t;
            physical.insert(profile.tiles[t].physical_tile);
            total += profile.tiles[t].samples.size();
        }
        EXPECT_EQ(total, samples);
        EXPECT_EQ(physical.size(), tiles);
        // Even the smallest shapes must pass the profile's own step check.
        EXPECT_EQ(quarn_profile::find_bad_step_index(profile), std::nullopt);
    }
}

TEST(SyntheticProfile, NoTilesGivesAnEmptyProfile) {
    // With zero tiles nothing is generated, whatever the sample count, but the clock still comes
    // through.
    for (const std::uint64_t samples : {0U, 1U, 1'000'000U}) {
        const CompactProfile profile = synthetic_profile({1, 0, samples, 5});
        EXPECT_TRUE(profile.tiles.empty());
        EXPECT_TRUE(profile.steps.empty());
        EXPECT_EQ(profile.clock_hz, 5U);
    }
}

// A profile big enough to hold every feature the generator promises.
const CompactProfile& medium_profile() {
    // Built on first use and shared by every test that calls it: 24 tiles, 700 samples each, at
    // 1.33 GHz.
    static const CompactProfile profile = synthetic_profile({11, 24, 24 * 700, 1'330'000'000});
    return profile;
}

TEST(SyntheticProfile, TilesStartSkewedJustBeforeTheCounterWrapsAndRunInOrder) {
    const CompactProfile& profile = medium_profile();
    ASSERT_EQ(quarn_profile::find_bad_step_index(profile), std::nullopt);
    std::set<std::uint32_t> first_starts;
    for (const auto& tile : profile.tiles) {
        ASSERT_FALSE(tile.samples.empty());
        const auto& entry = tile.samples.front();
        // Within a million cycles of the wrap, and not past it yet.
        EXPECT_GT(entry.start_cycle, 0xFFFFFFFFU - (1U << 20)) << tile.physical_tile;
        EXPECT_GT(entry.end_cycle, entry.start_cycle) << tile.physical_tile;
        first_starts.insert(entry.start_cycle);
        // The counter wraps later on.
        EXPECT_TRUE(std::any_of(tile.samples.begin(), tile.samples.end(),
                                [&](const auto& s) { return s.start_cycle < entry.start_cycle; }));
        // timeline_cycles also fails the test if any sample starts before the previous one ended.
        EXPECT_LT(timeline_cycles(tile), half_counter);
    }
    // More than half the tiles must start at distinct cycles, so the starts are skewed rather than
    // shared.
    EXPECT_GT(first_starts.size(), profile.tiles.size() / 2);
}

TEST(SyntheticProfile, StepsLookLikeABulkSynchronousProgram) {
    const CompactProfile& profile = medium_profile();
    std::size_t barriers = 0;
    std::size_t described = 0;
    std::size_t undescribed = 0;
    std::size_t matrix = 0;
    std::size_t merged = 0;
    std::set<ExchangeActivityKind> activity_kinds;
    std::map<std::uint32_t, std::set<std::uint32_t>> epochs_of_phase;
    for (const ProfileStep& step : profile.steps) {
        // Records every epoch in which each phase number appears, for the check at the end that
        // some phase recurs.
        epochs_of_phase[step.phase].insert(step.epoch);
        // Tallies the step kinds. Each tally is required non-zero at the end, so the profile must
        // hold barriers, described and undescribed exchanges, matrix kernels and merged kernels.
        switch (step.kind) {
            case StepKind::Synchronization:
                ++barriers;
                EXPECT_EQ(metadata_value(step, "reason"), "ExchangeBarrier");
                break;
            case StepKind::Exchange:
                // An exchange without activities must report no event cycles, and one with
                // activities must report some.
                if (step.exchange_activities.empty()) {
                    ++undescribed;
                    EXPECT_EQ(step.exchange_event_cycles, 0U);
                } else {
                    ++described;
                    EXPECT_GT(step.exchange_event_cycles, 0U);
                }
                for (const auto& activity : step.exchange_activities) {
                    activity_kinds.insert(activity.kind);
                    EXPECT_LE(activity.start_cycle, activity.end_cycle);
                }
                break;
            case StepKind::Compute: {
                EXPECT_FALSE(step.kernel.empty());
                const auto useful = metadata_value(step, "usefulCycles");
                const auto physical = metadata_value(step, "physicalWorkCycles");
                ASSERT_TRUE(useful && physical) << step.kernel;
                // stoull throws on a value that is not a number, which fails the test. Useful work
                // may not exceed physical work.
                EXPECT_LE(std::stoull(*useful), std::stoull(*physical));
                if (metadata_value(step, "rows") && metadata_value(step, "cols")) {
                    ++matrix;
                }
                // A merged step must have at least 2 invocations and a uniformInvocations value
                // spelt exactly true or false.
                if (const auto invocations = metadata_value(step, "invocations")) {
                    ++merged;
                    EXPECT_GE(std::stoul(*invocations), 2U);
                    const auto uniform = metadata_value(step, "uniformInvocations");
                    EXPECT_TRUE(uniform == "true" || uniform == "false");
                }
                break;
            }
            case StepKind::Idle:
                break;
        }
    }
    EXPECT_GT(barriers, 0U);
    EXPECT_GT(described, 0U);
    EXPECT_GT(undescribed, 0U);
    EXPECT_GT(matrix, 0U);
    EXPECT_GT(merged, 0U);
    EXPECT_EQ(activity_kinds.size(), 3U);
    // Phase numbers recur in later epochs.
    EXPECT_TRUE(std::any_of(epochs_of_phase.begin(), epochs_of_phase.end(),
                            [](const auto& entry) { return entry.second.size() > 1; }));
}

TEST(SyntheticProfile, AnalysesFindBarriersEveryTileReachesAndPhasesBetweenThem) {
    const CompactProfile& profile = medium_profile();
    const auto report = quarn_profile::expand(profile);

    // Which tiles hold a sample of each barrier.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::set<std::uint32_t>> tiles_at;
    // Keys are the (epoch, phase) pairs of boundary steps, each mapped to the physical tiles
    // holding a sample of that boundary.
    for (const auto& tile : report.tiles) {
        for (const auto& sample : tile.samples) {
            if (quarn_profile::is_exchange_boundary(sample.step)) {
                tiles_at[{sample.step.epoch, sample.step.phase}].insert(tile.physical_tile);
            }
        }
    }
    const auto boundaries = quarn_profile::exchange_boundaries(report);
    ASSERT_GT(boundaries.size(), 20U);
    // exchange_boundaries must give exactly one entry per distinct boundary key found in the
    // expanded samples.
    EXPECT_EQ(boundaries.size(), tiles_at.size());
    // Samples run out at the end, so the last barrier may be incomplete.
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        const auto& boundary = boundaries[i];
        const auto key = std::make_pair(boundary.epoch, boundary.phase);
        // Every complete barrier must be reached by every tile in the report.
        EXPECT_EQ(tiles_at[key].size(), report.tiles.size())
            << "epoch " << boundary.epoch << " phase " << boundary.phase;
        // The exchange follows the barrier, so the barrier lasts past the
        // last arrival.
        EXPECT_GT(boundary.after_last_arrival_cycles, 0U);
        EXPECT_LT(boundary.last_exit, half_counter);
    }
    EXPECT_TRUE(std::any_of(boundaries.begin(), boundaries.end(),
                            [](const auto& b) { return b.scheduled_event_cycles.has_value(); }));

    // A phase is closed when it has a next exchange phase. There must be as many closed phases as
    // barriers.
    const auto phases = quarn_profile::phases::phase_work(report, false);
    const auto closed = std::count_if(phases.begin(), phases.end(), [](const auto& phase) {
        return phase.next_exchange_phase.has_value();
    });
    EXPECT_EQ(static_cast<std::size_t>(closed), boundaries.size());
    // Each closed phase must do work and name kernels. With 24 tiles, at least 24 * 4 / 5 = 19
    // must be active in it.
    for (const auto& phase : phases) {
        if (phase.next_exchange_phase) {
            EXPECT_GT(phase.work_cycles, 0U);
            EXPECT_FALSE(phase.kernels.empty());
            // Every fifth tile may have nothing to run in a phase.
            EXPECT_GE(phase.active_tiles, report.tiles.size() * 4 / 5)
                << "epoch " << phase.epoch << " phase " << *phase.next_exchange_phase;
        }
    }

    const auto summary = quarn_profile::exchange_activity_summary(report);
    EXPECT_GT(summary.described_samples, 0U);
    // Some exchange samples must lack activity descriptions, and sends, receives and partner-busy
    // intervals must each occur.
    EXPECT_LT(summary.described_samples, summary.exchange_samples);
    EXPECT_GT(summary.send_intervals, 0U);
    EXPECT_GT(summary.receive_intervals, 0U);
    EXPECT_GT(summary.partner_busy_intervals, 0U);
}

TEST(SyntheticProfile, ManySamplesPerTileStillFitHalfTheCounter) {
    // A million samples on each of two tiles must still span under 2^31 cycles and pass the step
    // check, and no sample may be zero cycles long.
    const CompactProfile profile = synthetic_profile({5, 2, 2'000'000, 1'000'000'000});
    ASSERT_EQ(profile.tiles.size(), 2U);
    EXPECT_EQ(quarn_profile::find_bad_step_index(profile), std::nullopt);
    for (const auto& tile : profile.tiles) {
        EXPECT_EQ(tile.samples.size(), 1'000'000U);
        EXPECT_LT(timeline_cycles(tile), half_counter);
        for (const auto& sample : tile.samples) {
            ASSERT_NE(sample.start_cycle, sample.end_cycle) << "a step shrank to nothing";
        }
    }
}

// Cycles of every compute sample of `kernel`.
std::uint64_t kernel_cycles(const CompactProfile& profile, std::string_view kernel) {
    // Sums the per-sample lengths, each taken modulo 2^32, of samples whose step, looked up by the
    // sample's step index, is a compute step with this kernel name.
    std::uint64_t cycles = 0;
    for (const auto& tile : profile.tiles) {
        for (const auto& sample : tile.samples) {
            const ProfileStep& step = profile.steps[sample.step];
            if (step.kind == StepKind::Compute && step.kernel == kernel) {
                cycles += static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
            }
        }
    }
    return cycles;
}

TEST(CandidateRun, NoChangeGivesTheBaseAndTheSameChangesTheSameRun) {
    const CompactProfile base = synthetic_profile({5, 12, 3'000, 1'000'000});
    // An empty change set must return the base unchanged.
    EXPECT_EQ(quarn_synth::candidate_run(base, {}), base);
    quarn_synth::CandidateChanges changes;
    // As the tests below show, kernel changes pair a name with a percentage, and late tiles pair a
    // physical tile with cycles of delay.
    changes.kernels = {{"gemm_block", 10}, {"reduce_sum", -30}};
    changes.late_tiles = {{3, 500}};
    const CompactProfile candidate = quarn_synth::candidate_run(base, changes);
    EXPECT_EQ(quarn_synth::candidate_run(base, changes), candidate);
    // Changes alter cycles only: the steps and each tile's sample count stay those of the base.
    EXPECT_EQ(candidate.steps, base.steps);
    ASSERT_EQ(candidate.tiles.size(), base.tiles.size());
    for (std::size_t t = 0; t < base.tiles.size(); ++t) {
        EXPECT_EQ(candidate.tiles[t].samples.size(), base.tiles[t].samples.size());
    }
    // A different seed in the changes must give a different run, so the seed takes part in making
    // it.
    changes.seed = 2;
    EXPECT_NE(quarn_synth::candidate_run(base, changes), candidate);
}

// Scaled kernels change by their percentage, rounding only; the rest of the
// machine follows: a kernel that got slower moves every later sample.
TEST(CandidateRun, KernelsChangeByTheirPercentage) {
    const CompactProfile base = synthetic_profile({9, 16, 8'000, 1'000'000});
    // gemm_block's total cycles must scale by 1.10, 0.75 and 2.0 in turn, within 0.002 for
    // rounding, while reduce_sum keeps exactly its cycles.
    for (const std::int32_t percent : {10, -25, 100}) {
        quarn_synth::CandidateChanges changes;
        changes.kernels = {{"gemm_block", percent}};
        const CompactProfile candidate = quarn_synth::candidate_run(base, changes);
        const auto before = static_cast<double>(kernel_cycles(base, "gemm_block"));
        const auto after = static_cast<double>(kernel_cycles(candidate, "gemm_block"));
        EXPECT_NEAR(after / before, 1.0 + percent / 100.0, 0.002) << percent;
        EXPECT_EQ(kernel_cycles(candidate, "reduce_sum"), kernel_cycles(base, "reduce_sum"));
    }
}

// A late tile holds up every barrier it is last at: the barrier releases
// later, and every tile leaves it as long after its release as in the base.
TEST(CandidateRun, ALateTileMovesTheReleasesAndKeepsTheExchanges) {
    const CompactProfile base = synthetic_profile({4, 10, 4'000, 1'000'000});
    quarn_synth::CandidateChanges changes;
    // Physical tile 7 arrives 5,000 cycles late. Every barrier must then name it last to arrive
    // and keep its time after the last arrival, and the last entry must move at least 5,000 cycles
    // later.
    changes.late_tiles = {{7, 5'000}};
    const CompactProfile candidate = quarn_synth::candidate_run(base, changes);
    const auto before = quarn_profile::exchange_boundaries(base);
    const auto after = quarn_profile::exchange_boundaries(candidate);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t b = 0; b < before.size(); ++b) {
        SCOPED_TRACE(testing::Message() << "barrier " << b);
        EXPECT_EQ(after[b].last_arriving_tile, 7U);
        EXPECT_EQ(after[b].after_last_arrival_cycles, before[b].after_last_arrival_cycles);
        EXPECT_GE(after[b].last_entry, before[b].last_entry + 5'000);
    }
}

// Only compute steps take a kernel change: a name that only another kind of
// step carries is as unmatched as a misspelt one.
TEST(CandidateRun, UnmatchedChangesAreThoseTheBaseGivesNothingToActOn) {
    // A base with a compute step named gemm, an exchange step named copy, and physical tiles 4 and
    // 9, but no samples.
    CompactProfile base;
    base.steps.resize(2);
    base.steps[0].kind = StepKind::Compute;
    base.steps[0].kernel = "gemm";
    base.steps[1].kind = StepKind::Exchange;
    base.steps[1].kernel = "copy";
    base.tiles.resize(2);
    base.tiles[0].physical_tile = 4;
    base.tiles[1].physical_tile = 9;
    quarn_synth::CandidateChanges changes;
    // Entry 0 (copy, carried only by an exchange step) and entry 2 (gem, no such kernel) match
    // nothing. gemm appears twice, and both entries match.
    changes.kernels = {{"copy", 10}, {"gemm", 10}, {"gem", -5}, {"gemm", 20}};
    // Late tiles match by physical tile, not by position: 9 and 4 match, while 5 and 0 do not,
    // although a tile exists at index 0.
    changes.late_tiles = {{9, 100}, {5, 100}, {4, 100}, {0, 1}};
    const auto unmatched = quarn_synth::unmatched_changes(base, changes);
    EXPECT_EQ(unmatched.kernels, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(unmatched.late_tiles, (std::vector<std::size_t>{1, 3}));
    // The base has no samples, so even the matched changes have nothing to move and the run equals
    // the base.
    EXPECT_EQ(quarn_synth::candidate_run(base, changes), base);

    changes.kernels.clear();
    changes.late_tiles.clear();
    // Empty change lists leave nothing unmatched.
    const auto none = quarn_synth::unmatched_changes(base, changes);
    EXPECT_TRUE(none.kernels.empty() && none.late_tiles.empty());
}

}  // namespace
