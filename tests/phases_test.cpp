/*
 * Tests how compute work is attributed to phases. `kernel_work` sums sample entries per operation
 * and kernel. `phase_work` assigns each tile's compute to the exchange barrier that closes it
 * within its epoch, and reports spans, occupancy, barrier timing, the late tile's kernels,
 * unattributed cycles before the barrier, exchange occupancy and exposed preparation. Hand-built
 * reports check chosen numbers field by field. Two random tests compare against independent
 * models: a forward search that must match work and active tiles, and a slow full definition with
 * ordered maps that every field must match, for both clock modes and for both a report and its
 * compact form.
 */
#include "quarn_profile/phases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "phase_kernel_rows.hpp"
#include "profile_builder.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/time_base.hpp"
#include "random_profile.hpp"

// Readable failure output.
namespace quarn_profile::phases {

// GoogleTest finds these PrintTo overloads through argument-dependent lookup because they sit in
// the types' own namespace, so failed comparisons print readable fields instead of raw bytes.
void PrintTo(const KernelWork& row, std::ostream* out) {
    *out << "{" << row.operation << "/" << row.kernel << " samples " << row.samples << " tiles "
         << row.tiles << " work " << row.work_cycles << " max " << row.maximum_cycles << " ["
         << row.start << ", " << row.end << ")}";
}

void PrintTo(const PhaseWork& phase, std::ostream* out) {
    *out << "{epoch " << phase.epoch << " phase "
         << (phase.next_exchange_phase ? std::to_string(*phase.next_exchange_phase) : "absent")
         << " [" << phase.start << ", " << phase.end << ") work " << phase.work_cycles << " active "
         << phase.active_tiles << " occupancy " << phase.occupancy << " exposed "
         << (phase.exposed_preparation_cycles ? std::to_string(*phase.exposed_preparation_cycles)
                                              : "absent")
         << " exchange_occupancy "
         << (phase.exchange_occupancy ? std::to_string(*phase.exchange_occupancy) : "absent")
         << " unattributed " << phase.unattributed_before_barrier_cycles << " kernels "
         << testing::PrintToString(phase.kernels) << " late "
         << testing::PrintToString(phase.late_tile_kernels) << "}";
}

}  // namespace quarn_profile::phases

namespace {

using namespace quarn_test;
using quarn_profile::ExchangeBoundary;
using quarn_profile::detail::kernel_work;
using quarn_profile::detail::SampleEntry;
using quarn_profile::phases::KernelWork;
using quarn_profile::phases::phase_work;
using quarn_profile::phases::PhaseWork;
using Key = std::pair<std::uint32_t, std::optional<std::uint32_t>>;
constexpr auto Send = ExchangeActivityKind::Send;
constexpr auto Receive = ExchangeActivityKind::Receive;

// A compute sample over [start, end) in the given epoch, with the kernel and operation attached to
// its step.
CycleSample compute(std::string kernel, std::uint32_t start, std::uint32_t end,
                    std::uint32_t epoch = 0, std::string operation = {}) {
    return with_kernel(sample(StepKind::Compute, start, end, 0, epoch), std::move(kernel),
                       std::move(operation));
}

// An exchange sample for the barrier numbered `phase`. `events` is its scheduled event length, and
// `activities` are the sends and receives within it.
CycleSample exchange(std::uint32_t phase, std::uint32_t start, std::uint32_t end,
                     std::uint32_t epoch = 0, std::uint32_t events = 0,
                     std::vector<ProfileExchangeActivity> activities = {}) {
    return with_events(sample(StepKind::Exchange, start, end, phase, epoch), events,
                       std::move(activities));
}

// Takes kernel first and operation last, the other way round from KernelWork's field order, so
// that most calls can leave out the operation.
KernelWork row(std::string kernel, std::uint64_t samples, std::uint64_t tiles, std::uint64_t work,
               std::uint64_t maximum, std::uint64_t start, std::uint64_t end,
               std::string operation = {}) {
    return KernelWork{
        std::move(operation), std::move(kernel), samples, tiles, work, maximum, start, end};
}

// Looks up a phase by (epoch, closing barrier). If it is not found, the lookup records a failure
// and returns a static default, so the caller can still read fields and the test goes on.
const PhaseWork& phase_of(const std::vector<PhaseWork>& phases, Key key) {
    for (const auto& phase : phases) {
        if (phase.epoch == key.first && phase.next_exchange_phase == key.second) {
            return phase;
        }
    }
    ADD_FAILURE() << "no phase (" << key.first << ", "
                  << (key.second ? std::to_string(*key.second) : "absent") << ")";
    static const PhaseWork missing;
    return missing;
}

std::vector<Key> keys_of(const std::vector<PhaseWork>& phases) {
    std::vector<Key> keys;
    for (const auto& phase : phases) {
        keys.emplace_back(phase.epoch, phase.next_exchange_phase);
    }
    return keys;
}

std::uint64_t total_work(const std::vector<PhaseWork>& phases) {
    std::uint64_t total = 0;
    for (const auto& phase : phases) {
        total += phase.work_cycles;
    }
    return total;
}

// Entries borrow their steps, so the steps live in a pool that never moves
// them.
struct StepPool {
    // A deque never moves existing elements when it grows at the end, so the step pointers handed
    // out by `entry` stay valid. A vector could reallocate and leave them dangling.
    std::deque<ProfileStep> steps;

    SampleEntry entry(std::uint32_t tile, std::uint64_t start, std::uint64_t end,
                      std::string operation, std::string kernel) {
        ProfileStep& step = steps.emplace_back();
        step.kind = StepKind::Compute;
        step.operation = std::move(operation);
        step.kernel = std::move(kernel);
        // The entry points into the pool, so the pool must outlive every entry built from it.
        return SampleEntry{tile, start, end, &step};
    }
};

TEST(KernelWork, GroupsByOperationAndKernel) {
    StepPool pool;
    struct Case {
        const char* name;
        std::vector<SampleEntry> input;
        std::vector<KernelWork> expected;
    };
    // Rows are grouped by (operation, kernel). For example, "same tile twice" gives samples 2,
    // tiles 1, work 5+3 = 8, maximum 5 and range [0, 8). In "gaps are not work", the work is
    // 3+4+10 = 17 over the range [0, 30). Rows are sorted by work, largest first; equal work is
    // ordered by start, then operation, then kernel.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"same tile twice",
         {pool.entry(3, 0, 5, "op", "k"), pool.entry(3, 5, 8, "op", "k")},
         {row("k", 2, 1, 8, 5, 0, 8, "op")}},
        {"two tiles",
         {pool.entry(3, 0, 5, "op", "k"), pool.entry(4, 5, 8, "op", "k")},
         {row("k", 2, 2, 8, 5, 0, 8, "op")}},
        {"one kernel under two operations",
         {pool.entry(0, 0, 5, "a", "k"), pool.entry(0, 5, 10, "b", "k")},
         {row("k", 1, 1, 5, 5, 0, 5, "a"), row("k", 1, 1, 5, 5, 5, 10, "b")}},
        {"costliest first",
         {pool.entry(1, 2, 6, "fill-op", "fill"), pool.entry(0, 0, 10, "copy-op", "copy")},
         {row("copy", 1, 1, 10, 10, 0, 10, "copy-op"), row("fill", 1, 1, 4, 4, 2, 6, "fill-op")}},
        {"gaps are not work",
         {pool.entry(0, 10, 13, "op", "k"), pool.entry(1, 0, 4, "op", "k"),
          pool.entry(0, 20, 30, "op", "k")},
         {row("k", 3, 2, 17, 10, 0, 30, "op")}},
        {"ties by start, then operation, then kernel",
         {pool.entry(0, 5, 10, "a", "z"), pool.entry(0, 0, 5, "b", "b"),
          pool.entry(0, 0, 5, "b", "a"), pool.entry(0, 0, 5, "a", "y")},
         {row("y", 1, 1, 5, 5, 0, 5, "a"), row("a", 1, 1, 5, 5, 0, 5, "b"),
          row("b", 1, 1, 5, 5, 0, 5, "b"), row("z", 1, 1, 5, 5, 5, 10, "a")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernel_work(c.input), c.expected) << c.name;
    }
}

TEST(PhaseWork, EmptyReportsHaveNoPhases) {
    // The boolean argument selects the shared clock. A report without tiles, and one whose tiles
    // have no samples, both give no phases.
    EXPECT_TRUE(phase_work(report(1, {}), false).empty());
    EXPECT_TRUE(phase_work(report(1, {tile(0), tile(1)}), true).empty());
}

// Tile 0 computes "copy" and arrives last; tile 1 computes "fill" (a step of
// another phase number, which plays no part); tile 2 only exchanges.
ProfileReport three_tiles() {
    auto copy = compute("copy", 0, 10);
    // The phase and local index numbers on compute steps play no part in attribution: both compute
    // samples are closed by barrier 80 on their tiles.
    copy.step.phase = copy.step.local_index = 9;
    auto fill = compute("fill", 2, 6);
    fill.step.phase = fill.step.local_index = 44;
    return report(1, {tile(0, {copy, exchange(80, 12, 20)}), tile(1, {fill, exchange(80, 9, 20)}),
                      tile(2, {exchange(80, 0, 20)})});
}

TEST(PhaseWork, SharedClockAndCroppedTimelines) {
    struct Case {
        bool shared_clock;
        PhaseWork expected;
    };
    // The fields are given positionally: epoch, closing phase, start, end, span, work, active
    // tiles, occupancy, exposed preparation, kernels, boundary, exchange occupancy, late-tile
    // kernels, unattributed. On the shared clock: work 10+4 = 14 over a span of 10 on 3 tiles
    // gives 14/30. The late tile 0 arrives at 12 after its copy ended at 10, which leaves 2
    // unattributed cycles.
    const std::vector<Case> cases = {
        {true, PhaseWork{0,
                         80,
                         0,
                         10,
                         10,
                         14,
                         2,
                         14.0 / 30.0,
                         std::nullopt,
                         {row("copy", 1, 1, 10, 10, 0, 10), row("fill", 1, 1, 4, 4, 2, 6)},
                         ExchangeBoundary{0, 80, 0, 12, 20, 0, 12, 8, std::nullopt},
                         std::nullopt,
                         {row("copy", 1, 1, 10, 10, 0, 10)},
                         2}},
        // The initial entry span of 2 cycles is cut from the front.
        {false, PhaseWork{0,
                          80,
                          0,
                          8,
                          8,
                          12,
                          2,
                          0.5,
                          std::nullopt,
                          {row("copy", 1, 1, 8, 8, 0, 8), row("fill", 1, 1, 4, 4, 0, 4)},
                          ExchangeBoundary{0, 80, 0, 10, 18, 0, 10, 8, std::nullopt},
                          std::nullopt,
                          {row("copy", 1, 1, 8, 8, 0, 8)},
                          2}},
    };
    for (const auto& c : cases) {
        const auto phases = phase_work(three_tiles(), c.shared_clock);
        ASSERT_EQ(phases.size(), 1U);
        EXPECT_EQ(phases[0], c.expected) << "shared_clock " << c.shared_clock;
    }
}

TEST(PhaseWork, SynchronizationOnlyTileDecidesTheArrival) {
    // Tile 0 only exchanges, with 30 scheduled cycles and no activities. Tile 1 computes, then
    // performs a barrier sample for phase 80, then reaches barrier 81 at 80.
    const auto r = report(
        1, {tile(0, {exchange(80, 10, 100, 0, 30)}),
            tile(1, {compute("copy", 0, 60), barrier_sync(60, 70, 80), exchange(81, 80, 120)})});
    const auto phases = phase_work(r, true);
    ASSERT_EQ(keys_of(phases), (std::vector<Key>{{0, 80}, {0, 81}}));

    const PhaseWork& closed_by_80 = phases[0];
    ASSERT_TRUE(closed_by_80.exchange.has_value());
    // Tile 1's barrier sample starting at 60 is its arrival at barrier 80, which makes it the last
    // tile even though tile 0 entered at 10.
    EXPECT_EQ(closed_by_80.exchange->last_entry, 60U);
    EXPECT_EQ(closed_by_80.exchange->last_arriving_tile, 1U);
    EXPECT_EQ(closed_by_80.late_tile_kernels, (std::vector{row("copy", 1, 1, 60, 60, 0, 60)}));
    EXPECT_EQ(closed_by_80.work_cycles, 60U);
    EXPECT_EQ(closed_by_80.unattributed_before_barrier_cycles, 0U);
    // Described (scheduled), but nobody sent or received.
    EXPECT_EQ(closed_by_80.exchange_occupancy, std::optional<double>(0.0));
    EXPECT_EQ(closed_by_80.exposed_preparation_cycles, std::nullopt);

    const PhaseWork& closed_by_81 = phases[1];
    EXPECT_EQ(closed_by_81.work_cycles, 0U);
    // With no compute, the phase closed by 81 takes both start and end from that barrier's last
    // entry, 80.
    EXPECT_EQ(closed_by_81.start, 80U);
    EXPECT_EQ(closed_by_81.end, 80U);
    EXPECT_EQ(closed_by_81.occupancy, 0.0);
    EXPECT_TRUE(closed_by_81.kernels.empty());
    // From tile 1's barrier sample ending at 70 to its arrival at 80.
    EXPECT_EQ(closed_by_81.unattributed_before_barrier_cycles, 10U);
    // 80 - 100 saturates.
    EXPECT_EQ(closed_by_81.exposed_preparation_cycles, std::optional<std::uint64_t>(0));
    EXPECT_EQ(closed_by_81.exchange_occupancy, std::nullopt);
}

TEST(PhaseWork, EmptyPhasesEpochsAndOpaqueRepeatBoundary) {
    // The copy in epoch 1 is followed on its tile by repeat-remainder before any barrier, so it
    // falls in epoch 1's open phase. The 976 repeat-remainder cycles are never work, which leaves
    // a total of 4 + 10 = 14. Phases come out ordered by start: 0, 10, 20, 1000.
    const auto r =
        report(1, {tile(0, {exchange(9, 0, 10, 0), exchange(9, 10, 20, 1),
                            compute("copy", 20, 24, 1), compute("repeat-remainder", 24, 1000, 0),
                            compute("norm", 1000, 1010, 0), exchange(10, 1012, 1020, 0)})});
    const auto phases = phase_work(r, false);
    ASSERT_EQ(keys_of(phases), (std::vector<Key>{{0, 9}, {1, 9}, {1, std::nullopt}, {0, 10}}));
    EXPECT_EQ(phases[0].start, 0U);
    EXPECT_EQ(phases[0].work_cycles, 0U);
    EXPECT_EQ(phases[1].start, 10U);
    EXPECT_EQ(phases[1].work_cycles, 0U);
    // Barrier 9 of epoch 1 is entered at 10, the same cycle barrier 9 of epoch 0 was left, so no
    // preparation is exposed.
    EXPECT_EQ(phases[1].exposed_preparation_cycles, std::optional<std::uint64_t>(0));
    EXPECT_EQ(phases[1].unattributed_before_barrier_cycles, 0U);
    EXPECT_EQ(phases[2].kernels, (std::vector{row("copy", 1, 1, 4, 4, 20, 24)}));
    EXPECT_EQ(phases[3].kernels, (std::vector{row("norm", 1, 1, 10, 10, 1000, 1010)}));
    // The repeat boundary hides the barrier before it from the phase after it.
    EXPECT_EQ(phases[3].exposed_preparation_cycles, std::nullopt);
    // The norm ends at 1010 and barrier 10 is entered at 1012.
    EXPECT_EQ(phases[3].unattributed_before_barrier_cycles, 2U);
    EXPECT_EQ(total_work(phases), 14U);
}

TEST(PhaseWork, InactiveComputeIsLeftOutWithoutBreakingAttribution) {
    const auto r =
        report(1, {tile(0, {compute("copy", 0, 10),
                            with_metadata(compute("spin", 10, 50), {{"active", "false"}}),
                            exchange(5, 50, 60)}),
                   tile(1, {with_metadata(compute("spin", 0, 30), {{"active", "false"}}),
                            exchange(5, 30, 60)})});
    // The spin steps carry active=false. Tile 1 has only such a step, so only tile 0 counts as
    // active, and only copy's 10 cycles count as work.
    const auto phases = phase_work(r, true);
    ASSERT_EQ(phases.size(), 1U);
    EXPECT_EQ(phases[0].next_exchange_phase, std::optional<std::uint32_t>(5));
    EXPECT_EQ(phases[0].work_cycles, 10U);
    EXPECT_EQ(phases[0].active_tiles, 1U);
    EXPECT_EQ(phases[0].kernels, (std::vector{row("copy", 1, 1, 10, 10, 0, 10)}));
    // Tile 0 arrives last; its inactive step is not attributed activity.
    EXPECT_EQ(phases[0].unattributed_before_barrier_cycles, 40U);
}

TEST(PhaseWork, ComputeAfterTheLastBarrierFormsTheOpenPhase) {
    // Tile 0 starts 5 cycles late, so 5 cycles are cropped: tile 1's "warm"
    // lies wholly inside the crop and its "lead" is cut by it.
    const auto r = report(1, {tile(0, {compute("head", 5, 15), exchange(3, 15, 20, 2),
                                       compute("tail", 20, 30, 2), compute("tail", 30, 32, 3)}),
                              tile(1, {compute("warm", 0, 4), compute("lead", 4, 8),
                                       exchange(3, 8, 20, 2), compute("tail", 20, 26, 2)})});
    const auto phases = phase_work(r, false);
    ASSERT_EQ(keys_of(phases), (std::vector<Key>{{2, 3}, {2, std::nullopt}, {3, std::nullopt}}));

    // With a 5-cycle crop, head [5, 15) becomes [0, 10) and lead [4, 8) becomes [0, 3). Warm [0,
    // 4) shrinks to nothing and gets no row.
    EXPECT_EQ(phases[0].kernels,
              (std::vector{row("head", 1, 1, 10, 10, 0, 10), row("lead", 1, 1, 3, 3, 0, 3)}));

    const PhaseWork& open = phases[1];
    EXPECT_EQ(open.start, 15U);
    EXPECT_EQ(open.end, 25U);
    // The tails [20, 30) and [20, 26) become [15, 25) and [15, 21): 16 cycles over a span of 10 on
    // 2 tiles, so 16/20.
    EXPECT_EQ(open.work_cycles, 16U);
    EXPECT_EQ(open.active_tiles, 2U);
    EXPECT_DOUBLE_EQ(open.occupancy, 16.0 / 20.0);
    EXPECT_EQ(open.exchange, std::nullopt);
    EXPECT_EQ(open.exchange_occupancy, std::nullopt);
    EXPECT_EQ(open.exposed_preparation_cycles, std::nullopt);
    EXPECT_TRUE(open.late_tile_kernels.empty());
    EXPECT_EQ(open.unattributed_before_barrier_cycles, 0U);
    // The open phase of each epoch is its own.
    EXPECT_EQ(phases[2].work_cycles, 2U);
}

TEST(PhaseWork, ExchangeOccupancyNeedsAScheduledLength) {
    // Sending covers [0, 10) and receiving covers [5, 15).
    const std::vector<ProfileExchangeActivity> busy = {activity(Send, 0, 10),
                                                       activity(Receive, 5, 15)};
    struct Case {
        const char* name;
        ProfileReport input;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        // 10 sending + 10 receiving - 5 both = 15 of 20 scheduled cycles on one
        // of three tiles (tile 2 has no samples but still counts).
        {"described",
         report(1, {tile(0, {exchange(4, 0, 20, 0, 20, busy)}),
                    tile(1, {exchange(4, 0, 20, 0, 20)}), tile(2)}),
         15.0 / 60.0},
        {"only some samples scheduled",
         report(1,
                {tile(0, {exchange(4, 0, 20, 0, 0, busy)}), tile(1, {exchange(4, 0, 20, 0, 20)})}),
         0.0},
        {"activities without a scheduled length",
         report(1, {tile(0, {exchange(4, 0, 20, 0, 0, busy)}), tile(1, {exchange(4, 0, 20)})}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto phases = phase_work(c.input, true);
        ASSERT_EQ(phases.size(), 1U) << c.name;
        EXPECT_EQ(phases[0].exchange_occupancy, c.expected) << c.name;
    }
}

TEST(PhaseWork, ExposedPreparationNeedsOneCommonPrecedingBarrier) {
    struct Case {
        const char* name;
        ProfileReport input;
        std::optional<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        // Barrier 1 ends at 30; the last tile arrives at barrier 2 at 70.
        {"common predecessor",
         report(1, {tile(0, {exchange(1, 0, 20), compute("k", 20, 50), exchange(2, 50, 80)}),
                    tile(1, {exchange(1, 10, 30), compute("k", 30, 70), exchange(2, 70, 80)})}),
         40},
        {"a tile without a predecessor does not matter",
         report(1, {tile(0, {exchange(1, 0, 20), compute("k", 20, 50), exchange(2, 50, 80)}),
                    tile(1, {compute("k", 0, 70), exchange(2, 70, 80)})}),
         50},
        {"different predecessors",
         report(1, {tile(0, {exchange(1, 0, 20), compute("k", 20, 50), exchange(2, 50, 80)}),
                    tile(1, {exchange(7, 10, 30), compute("k", 30, 70), exchange(2, 70, 80)})}),
         std::nullopt},
        {"first barrier of the profile",
         report(1, {tile(0, {compute("k", 0, 50), exchange(2, 50, 80)})}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto phases = phase_work(c.input, true);
        EXPECT_EQ(phase_of(phases, {0, 2}).exposed_preparation_cycles, c.expected) << c.name;
    }
}

// An independent model of the attribution: for every counted compute sample,
// search forward on its tile for the barrier that closes its phase.
struct ModelPhase {
    // Compute cycles assigned to this phase after cropping.
    std::uint64_t work = 0;
    // Distinct physical tiles that contributed work, so a tile listed twice counts once.
    std::set<std::uint32_t> tiles;
};

// Repeat-remainder steps and steps marked active=false are not work, the same treatment the
// hand-built tests expect from phase_work.
bool counted_compute(const CycleSample& s) {
    if (s.step.kind != StepKind::Compute || s.step.kernel == "repeat-remainder") {
        return false;
    }
    for (const auto& entry : s.step.metadata) {
        if (entry.name == "active" && entry.value == "false") {
            return false;
        }
    }
    return true;
}

std::map<Key, ModelPhase> model_phases(const ProfileReport& r, bool shared_clock) {
    const std::uint32_t origin = quarn_profile::cycle_origin(r);
    // Cropping happens only without a shared clock, by the same span that phase_work uses.
    const std::uint64_t crop =
        shared_clock ? 0 : quarn_profile::initial_sample_entry_span(r, origin);
    std::map<Key, ModelPhase> phases;
    for (const auto& t : r.tiles) {
        for (const auto& s : t.samples) {
            if (quarn_profile::is_exchange_boundary(s.step)) {
                // Inserting every barrier key first makes phases with no compute exist too, as
                // phase_work reports them.
                phases[{s.step.epoch, s.step.phase}];
            }
        }
    }
    for (const auto& t : r.tiles) {
        for (std::size_t i = 0; i < t.samples.size(); ++i) {
            const auto& s = t.samples[i];
            const auto placed = quarn_profile::detail::place_sample(s, origin, crop);
            // Samples cropped to zero length are skipped, so they neither add work nor make a tile
            // active.
            if (!counted_compute(s) || placed.cropped_duration == 0) {
                continue;
            }
            // The fallback is the open phase of the sample's own epoch, not the epoch of any
            // barrier.
            Key key{s.step.epoch, std::nullopt};
            for (std::size_t j = i + 1; j < t.samples.size(); ++j) {
                const auto& next = t.samples[j];
                if (quarn_profile::is_exchange_boundary(next.step)) {
                    key = {next.step.epoch, next.step.phase};
                    break;
                }
                // A repeat-remainder ends the search, so a later barrier on the same tile does not
                // claim work from before the repeat.
                if (next.step.kernel == "repeat-remainder") {
                    break;
                }
            }
            phases[key].work += placed.cropped_duration;
            phases[key].tiles.insert(t.physical_tile);
        }
    }
    return phases;
}

std::uint64_t row_sum(const std::vector<KernelWork>& rows) {
    std::uint64_t total = 0;
    for (const auto& r : rows) {
        total += r.work_cycles;
    }
    return total;
}

TEST(PhaseWork, RandomProfilesMatchTheForwardModel) {
    // A fixed seed makes the 600 rounds reproducible.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 600; ++round) {
        const ProfileReport r = random_report(rng);
        for (const bool shared_clock : {false, true}) {
            SCOPED_TRACE(testing::Message() << "round " << round << " shared " << shared_clock);
            const auto phases = phase_work(r, shared_clock);
            const auto model = model_phases(r, shared_clock);
            // Equal sizes, plus every phase found in the model, mean the two sets of keys are the
            // same.
            ASSERT_EQ(phases.size(), model.size());
            for (std::size_t i = 0; i < phases.size(); ++i) {
                const PhaseWork& p = phases[i];
                const auto found = model.find({p.epoch, p.next_exchange_phase});
                ASSERT_NE(found, model.end());
                EXPECT_EQ(p.work_cycles, found->second.work);
                EXPECT_EQ(p.active_tiles, found->second.tiles.size());
                EXPECT_LE(p.start, p.end);
                EXPECT_LE(p.active_tiles, r.tiles.size());
                EXPECT_EQ(row_sum(p.kernels), p.work_cycles);
                // The late-tile rows are a subset of the phase's entries, so their work cannot
                // exceed the phase total.
                EXPECT_LE(row_sum(p.late_tile_kernels), p.work_cycles);
                // Only a phase closed by a barrier has a boundary.
                EXPECT_EQ(p.exchange.has_value(), p.next_exchange_phase.has_value());
                if (i > 0) {
                    EXPECT_LE(phases[i - 1].start, p.start);
                }
            }
        }
    }
}

}  // namespace

// The whole of phase_work as defined, done the slow way: ordered maps per
// phase and tile, the sample entries of every phase kept and summarised with
// `kernel_work`, and the barriers taken from `exchange_boundaries`.
struct DefinedPhase {
    // The compute entries of this phase after cropping, kept so that `kernel_work` can summarise
    // them as phase_work would.
    std::vector<SampleEntry> entries;
    // Per tile, the end of its last counted compute in this phase.
    std::map<std::uint32_t, std::uint64_t> last_compute;
    // Per tile, the end of the barrier that came just before this phase's barrier on that tile.
    std::map<std::uint32_t, std::uint64_t> preceding_exchange_end;
    // The distinct barriers that come immediately before this one on some tile. Exposed
    // preparation needs exactly one.
    std::set<Key> preceding_boundaries;
    // The cycles during which the tile sent or received, summed over this barrier's described
    // samples.
    std::uint64_t exchange_work = 0;
    // Set once any of the barrier's samples has a nonzero scheduled event length.
    bool exchange_described = false;
};

std::vector<PhaseWork> defined_phase_work(const ProfileReport& r, bool shared_clock) {
    const std::uint32_t origin = quarn_profile::cycle_origin(r);
    // The crop follows the same rule as in the forward model.
    const std::uint64_t crop =
        shared_clock ? 0 : quarn_profile::initial_sample_entry_span(r, origin);
    // Saturating subtraction: with a crop of 2, cycle 12 becomes 10 and cycle 1 becomes 0.
    const auto cut = [crop](std::uint64_t value) { return value > crop ? value - crop : 0; };
    std::map<Key, ExchangeBoundary> barriers;
    std::map<Key, DefinedPhase> work;
    for (ExchangeBoundary b : quarn_profile::exchange_boundaries(r)) {
        b.first_entry = cut(b.first_entry);
        b.last_entry = cut(b.last_entry);
        b.last_exit = cut(b.last_exit);
        // The spreads are recomputed from the cropped times, since cropping can clamp first_entry
        // to 0 and change the differences.
        b.arrival_spread_cycles = b.last_entry - b.first_entry;
        b.after_last_arrival_cycles = b.last_exit - b.last_entry;
        barriers[{b.epoch, b.phase}] = b;
        work[{b.epoch, b.phase}];
    }
    for (const auto& t : r.tiles) {
        std::optional<Key> following;
        // Walking each tile backwards means `following` always holds the next barrier after the
        // current sample on that tile, so every compute sample knows its closing barrier in one
        // pass.
        for (auto s = t.samples.rbegin(); s != t.samples.rend(); ++s) {
            const auto placed = quarn_profile::detail::place_sample(*s, origin, crop);
            if (quarn_profile::is_exchange_boundary(s->step)) {
                const Key key{s->step.epoch, s->step.phase};
                if (following) {
                    // The barrier now reached comes just before `following` on this tile, so it is
                    // recorded as that phase's predecessor.
                    work[*following].preceding_exchange_end[t.physical_tile] = placed.end;
                    work[*following].preceding_boundaries.insert(key);
                }
                following = key;
                DefinedPhase& own = work[key];
                if (s->step.exchange_event_cycles != 0) {
                    const auto roles = quarn_profile::exchange_role_cycles(
                        s->step.exchange_activities, s->step.exchange_event_cycles);
                    // Send plus receive minus overlap counts each busy cycle once: for example, 10
                    // + 10 - 5 = 15.
                    own.exchange_work += roles.send + roles.receive - roles.simultaneous;
                    own.exchange_described = true;
                }
            } else if (s->step.kernel == "repeat-remainder") {
                // A repeat-remainder cuts the link, so earlier compute goes to the open phase and
                // earlier barriers become no one's predecessor.
                following.reset();
            } else if (counted_compute(*s) && placed.offset < placed.end) {
                DefinedPhase& phase = work[following.value_or(Key{s->step.epoch, std::nullopt})];
                // try_emplace keeps the first value met. In a backward walk that is the latest
                // compute end on the tile.
                phase.last_compute.try_emplace(t.physical_tile, placed.end);
                phase.entries.push_back({t.physical_tile, placed.offset, placed.end, &s->step});
            }
        }
    }
    std::vector<PhaseWork> result;
    for (const auto& [key, w] : work) {
        PhaseWork p;
        p.epoch = key.first;
        p.next_exchange_phase = key.second;
        const auto found = barriers.find(key);
        const ExchangeBoundary* boundary = found == barriers.end() ? nullptr : &found->second;
        // A phase with no entries takes start = end = its barrier's last entry, or 0 for an open
        // phase.
        const std::uint64_t fallback = boundary ? boundary->last_entry : 0;
        p.start = p.end = fallback;
        for (std::size_t i = 0; i < w.entries.size(); ++i) {
            p.start = i == 0 ? w.entries[i].start : std::min(p.start, w.entries[i].start);
            p.end = i == 0 ? w.entries[i].end : std::max(p.end, w.entries[i].end);
            p.work_cycles += w.entries[i].end - w.entries[i].start;
        }
        p.span_cycles = p.end - p.start;
        p.active_tiles = w.last_compute.size();
        const double tiles = static_cast<double>(r.tiles.size());
        // Occupancy stays at its default when the span is zero or there are no tiles, which avoids
        // a division by zero.
        if (p.span_cycles != 0 && !r.tiles.empty()) {
            p.occupancy =
                static_cast<double>(p.work_cycles) / (static_cast<double>(p.span_cycles) * tiles);
        }
        p.kernels = kernel_work(w.entries);
        if (boundary) {
            p.exchange = *boundary;
            const std::uint32_t late = boundary->last_arriving_tile;
            std::vector<SampleEntry> late_entries;
            for (const auto& e : w.entries) {
                if (e.tile == late) {
                    late_entries.push_back(e);
                }
            }
            p.late_tile_kernels = kernel_work(late_entries);
            std::optional<std::uint64_t> reference;
            // The late tile's reference point is its last compute end in this phase, or failing
            // that the end of its previous barrier. Without either, nothing is unattributed.
            if (w.last_compute.count(late) != 0) {
                reference = w.last_compute.at(late);
            } else if (w.preceding_exchange_end.count(late) != 0) {
                reference = w.preceding_exchange_end.at(late);
            }
            if (reference && boundary->last_entry > *reference) {
                p.unattributed_before_barrier_cycles = boundary->last_entry - *reference;
            }
            const std::uint64_t scheduled = boundary->scheduled_event_cycles.value_or(0);
            // Exchange occupancy needs both a nonzero scheduled length and at least one described
            // sample. It divides the busy cycles by scheduled length times tile count.
            if (scheduled != 0 && w.exchange_described && !r.tiles.empty()) {
                p.exchange_occupancy =
                    static_cast<double>(w.exchange_work) / (static_cast<double>(scheduled) * tiles);
            }
            // Exposed preparation is measured only when all tiles agree on one preceding barrier,
            // and it saturates at 0 when this barrier is entered before the previous one is left.
            if (w.preceding_boundaries.size() == 1) {
                const auto previous = barriers.find(*w.preceding_boundaries.begin());
                if (previous != barriers.end()) {
                    p.exposed_preparation_cycles =
                        boundary->last_entry > previous->second.last_exit
                            ? boundary->last_entry - previous->second.last_exit
                            : 0;
                }
            }
        }
        result.push_back(std::move(p));
    }
    // A stable sort by start, then epoch, then closing phase; an absent phase (the open one) sorts
    // before any number. Ties beyond these keys keep the map's key order.
    std::stable_sort(result.begin(), result.end(), [](const PhaseWork& a, const PhaseWork& b) {
        return std::tie(a.start, a.epoch, a.next_exchange_phase) <
               std::tie(b.start, b.epoch, b.next_exchange_phase);
    });
    return result;
}

// Every field against the definition, on both forms. The shapes mix what
// the walk treats apart: barriers met twice on one tile (a small step pool
// makes them common), physical tiles shared between tile lists or unique,
// late tiles with and without compute before their arrival, and crops.
TEST(PhaseWork, RandomProfilesMatchTheDefinitionInEveryField) {
    std::mt19937_64 rng(20261212);
    for (int round = 0; round < 1500; ++round) {
        RandomProfileShape shape;
        shape.max_tiles = 6;
        shape.max_samples_per_tile = 30;
        shape.phases = pick(rng, 1, 4);
        // A small step pool makes one barrier recur on the same tile, which the backward walk has
        // to handle.
        shape.step_pool = pick(rng, 0, 3) == 0 ? 0 : pick(rng, 2, 10);
        ProfileReport r = random_report(rng, shape);
        if (pick(rng, 0, 1) == 0) {
            // In some rounds the physical tiles are renumbered 1, 3, 5, and so on, so tile ids no
            // longer equal list positions.
            for (std::size_t t = 0; t < r.tiles.size(); ++t) {
                r.tiles[t].physical_tile = static_cast<std::uint32_t>(2 * t + 1);
            }
        }
        // The compact form must give exactly the same phases as the full report.
        const auto c = quarn_profile::compact(r);
        for (const bool shared_clock : {false, true}) {
            SCOPED_TRACE(testing::Message() << "round " << round << " shared " << shared_clock);
            const auto expected = defined_phase_work(r, shared_clock);
            // ASSERT stops the round at its first mismatch, so one failure is not repeated for the
            // compact form.
            ASSERT_EQ(phase_work(r, shared_clock), expected);
            ASSERT_EQ(phase_work(c, shared_clock), expected);
        }
    }
}
