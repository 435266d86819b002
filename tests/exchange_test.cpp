/*
 * Tests the exchange analyses: the barrier-sample classifier, the per-(epoch, phase) barrier
 * records, the role split of one exchange's scheduled cycles, and the report-wide activity
 * summary. Hand-traced profiles pin exact numbers, including a 32-bit counter wrap, tied arrivals
 * and repeated barriers. Randomized profiles are then checked against reference versions written
 * here sample by sample or cycle by cycle. The summary reference reuses the barrier reference, so
 * the two analyses must agree on which barriers carry a scheduled length. Both the plain report
 * and its compact form must give identical results.
 */
#include "quarn_profile/exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "profile_builder.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/time_base.hpp"
#include "random_profile.hpp"

// Readable failure output.
namespace quarn_profile {

// GoogleTest finds this overload by argument-dependent lookup in the type's namespace, so failed
// comparisons print the role cycles as text rather than raw bytes.
void PrintTo(const ExchangeRoleCycles& cycles, std::ostream* out) {
    *out << detail::to_string(cycles);
}

}  // namespace quarn_profile

namespace {

using namespace quarn_test;
using quarn_profile::exchange_activity_summary;
using quarn_profile::exchange_boundaries;
using quarn_profile::exchange_role_cycles;
using quarn_profile::ExchangeActivitySummary;
using quarn_profile::ExchangeBoundary;
using quarn_profile::ExchangeRoleCycles;
using quarn_profile::is_exchange_boundary;
constexpr auto Send = ExchangeActivityKind::Send;
constexpr auto Receive = ExchangeActivityKind::Receive;
constexpr auto Busy = ExchangeActivityKind::PartnerBusy;

// Clock 1 GHz, phase 7 throughout: tile 2 crosses the counter wrap in epoch 0
// and runs an unscheduled exchange in epoch 1; tile 3 arrives 25 cycles late.
ProfileReport wrap_and_epochs() {
    // Offsets count from tile 2's first start, which sits 20 cycles below the 32-bit wrap, so its
    // end 50 lands at 70, tile 3's start 5 at 25 and end 55 at 75, and the epoch-1 sample 80 to
    // 100 at 100 to 120.
    return report(1'000'000'000,
                  {tile(2, {with_events(sample(StepKind::Exchange, 4294967276U, 50, 7, 0), 40),
                            with_events(sample(StepKind::Exchange, 80, 100, 7, 1), 0)}),
                   tile(3, {with_events(sample(StepKind::Exchange, 5, 55, 7, 0), 40)})});
}

TEST(IsExchangeBoundary, ByKindAndReason) {
    struct Case {
        CycleSample sample;
        bool expected;
    };
    // Any Exchange step is a boundary. A Synchronization step is one only when its reason entry
    // equals ExchangeBarrier exactly, case included, whatever other metadata it has. That reason
    // on Compute or Idle steps does not count.
    const std::vector<Case> cases = {
        {sample(StepKind::Exchange, 0, 1), true},
        {barrier_sync(0, 1), true},
        {with_metadata(sample(StepKind::Synchronization, 0, 1),
                       {{"other", "x"}, {"reason", "ExchangeBarrier"}}),
         true},
        {with_metadata(sample(StepKind::Synchronization, 0, 1), {{"reason", "Other"}}), false},
        {with_metadata(sample(StepKind::Synchronization, 0, 1), {{"reason", "exchangebarrier"}}),
         false},
        {sample(StepKind::Synchronization, 0, 1), false},
        {with_metadata(sample(StepKind::Compute, 0, 1), {{"reason", "ExchangeBarrier"}}), false},
        {with_metadata(sample(StepKind::Idle, 0, 1), {{"reason", "ExchangeBarrier"}}), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(is_exchange_boundary(cases[i].sample.step), cases[i].expected) << "case " << i;
    }
}

TEST(ExchangeBoundaries, WrapAndEpochsGiveTwoRecordsInFinishingOrder) {
    const auto barriers = exchange_boundaries(wrap_and_epochs());
    ASSERT_EQ(barriers.size(), 2U);
    // Epoch 0 phase 7: entries at 0 and 25 give a spread of 25, tile 3 arrives last, and the exit
    // at 75 leaves 50 after the last arrival against a scheduled 40. This record finishes first at
    // 75, ahead of epoch 1 at 120.
    EXPECT_EQ(barriers[0], (ExchangeBoundary{0, 7, 0, 25, 75, 3, 25, 50, 40}));
    // Epoch 1 has one sample, so spread is 0, and its zero event cycles leave the scheduled length
    // empty rather than 0.
    EXPECT_EQ(barriers[1], (ExchangeBoundary{1, 7, 100, 100, 120, 2, 0, 20, std::nullopt}));
}

TEST(ExchangeBoundaries, NoBarrierSamplesGiveNoRecords) {
    // Covers no tiles, tiles without samples, and only Compute or plain Synchronization samples.
    EXPECT_TRUE(exchange_boundaries(report(1, {})).empty());
    EXPECT_TRUE(exchange_boundaries(report(1, {tile(0), tile(1)})).empty());
    EXPECT_TRUE(exchange_boundaries(report(1, {tile(0, {sample(StepKind::Compute, 0, 5),
                                                        sample(StepKind::Synchronization, 5, 9)})}))
                    .empty());
}

TEST(ExchangeBoundaries, TiesFoldsAndScheduledLengths) {
    // Tiles 4 and 1 arrive together last: the first listed keeps the title.
    // Tile 6 repeats the barrier without a new epoch, folding into one record.
    const auto r =
        report(1, {tile(5, {with_events(barrier_sync(100, 130, 2), 0)}),
                   tile(4, {with_events(sample(StepKind::Exchange, 110, 140, 2), 30)}),
                   tile(1, {with_events(barrier_sync(110, 150, 2), 45)}),
                   tile(6, {barrier_sync(100, 105, 2), sample(StepKind::Compute, 105, 108, 2),
                            barrier_sync(108, 112, 2)})});
    const auto barriers = exchange_boundaries(r);
    ASSERT_EQ(barriers.size(), 1U);
    // Origin is 100. Tiles 4 and 1 both enter at 10, and tile 4 keeps the title because it is met
    // first. Tile 6's entries at 0 and 8 are not later than 10. Exit 150 gives 50, so 40 after the
    // last arrival. Scheduled is the larger nonzero length, 45 over 30.
    EXPECT_EQ(barriers[0], (ExchangeBoundary{0, 2, 0, 10, 50, 4, 10, 40, 45}));
}

TEST(ExchangeBoundaries, SortedByLastExitThenEpochThenPhase) {
    // Exits are 10 for (epoch 1, phase 5), 30 for both (0, 1) and (0, 4), and 40 for (3, 0). The
    // tie at 30 falls to phase because the epochs match.
    const auto r = report(1, {tile(0, {sample(StepKind::Exchange, 0, 10, 5, 1),
                                       sample(StepKind::Exchange, 10, 30, 1, 0),
                                       sample(StepKind::Exchange, 30, 40, 0, 3)}),
                              tile(1, {sample(StepKind::Exchange, 0, 30, 4, 0)})});
    const auto barriers = exchange_boundaries(r);
    ASSERT_EQ(barriers.size(), 4U);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {1, 5}, {0, 1}, {0, 4}, {3, 0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::make_pair(barriers[i].epoch, barriers[i].phase), expected[i]) << i;
    }
}

TEST(ExchangeBoundaries, InvariantsHoldOnRandomProfiles) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 500; ++round) {
        for (const auto& b : exchange_boundaries(random_report(rng))) {
            ASSERT_LE(b.first_entry, b.last_entry);
            ASSERT_LE(b.last_entry, b.last_exit);
            // The spread runs from the first to the last entry and the remainder to the last exit,
            // so the two always add up to the whole span.
            ASSERT_EQ(b.arrival_spread_cycles + b.after_last_arrival_cycles,
                      b.last_exit - b.first_entry);
            // A zero event length means no schedule, so it must appear as an empty optional, never
            // as a stored 0.
            ASSERT_NE(b.scheduled_event_cycles, std::optional<std::uint64_t>{0});
        }
    }
}

// Both exchange analyses as defined, folded sample by sample into ordered
// maps.
std::vector<ExchangeBoundary> fold_barriers(const ProfileReport& r) {
    // One origin for the whole report places every tile's samples on the same unwrapped timeline.
    const std::uint32_t origin = quarn_profile::cycle_origin(r);
    std::map<std::pair<std::uint32_t, std::uint32_t>, ExchangeBoundary> folded;
    for (const auto& t : r.tiles) {
        for (const auto& s : t.samples) {
            if (!is_exchange_boundary(s.step)) {
                continue;
            }
            const auto placed = quarn_profile::detail::place_sample(s, origin, 0);
            // Records are keyed by (epoch, phase), so repeats of a barrier on one tile or across
            // tiles fold into a single record.
            const auto [entry, fresh] =
                folded.try_emplace({s.step.epoch, s.step.phase}, ExchangeBoundary{});
            ExchangeBoundary& b = entry->second;
            if (fresh) {
                b.epoch = s.step.epoch;
                b.phase = s.step.phase;
                // The first sample seen sets both entries and the last arriving tile.
                b.first_entry = b.last_entry = placed.raw_offset;
                b.last_arriving_tile = t.physical_tile;
            } else if (placed.raw_offset > b.last_entry) {
                b.last_entry = placed.raw_offset;
                b.last_arriving_tile = t.physical_tile;
            }
            // Needed for later samples that enter before the current first entry; for a fresh
            // record it is a no-op.
            b.first_entry = std::min(b.first_entry, placed.raw_offset);
            // last_exit starts from the record's default and only grows with each sample's placed
            // end.
            b.last_exit = std::max(b.last_exit, placed.raw_end);
            // Zero lengths are skipped so that a barrier with no nonzero length keeps an empty
            // schedule.
            if (s.step.exchange_event_cycles != 0) {
                b.scheduled_event_cycles = std::max<std::uint64_t>(
                    b.scheduled_event_cycles.value_or(0), s.step.exchange_event_cycles);
            }
        }
    }
    std::vector<ExchangeBoundary> result;
    for (auto& [key, b] : folded) {
        // Derived only after all samples are folded, because later samples can move either entry.
        b.arrival_spread_cycles = b.last_entry - b.first_entry;
        b.after_last_arrival_cycles = b.last_exit - b.last_entry;
        result.push_back(b);
    }
    // The map already orders by (epoch, phase), so sorting by last exit with epoch and phase as
    // tie-breaks reproduces the expected finishing order.
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        return std::tie(a.last_exit, a.epoch, a.phase) < std::tie(b.last_exit, b.epoch, b.phase);
    });
    return result;
}

// Activity counts come only from Exchange samples, while the barrier sums also take
// Synchronization barriers through fold_barriers.
ExchangeActivitySummary fold_summary(const ProfileReport& r) {
    ExchangeActivitySummary summary;
    for (const auto& t : r.tiles) {
        for (const auto& s : t.samples) {
            if (s.step.kind != StepKind::Exchange) {
                continue;
            }
            ++summary.exchange_samples;
            // The sample still counts as an exchange sample, but without both a scheduled length
            // and activities it is neither counted as described nor swept.
            if (s.step.exchange_event_cycles == 0 || s.step.exchange_activities.empty()) {
                continue;
            }
            ++summary.described_samples;
            for (const auto& a : s.step.exchange_activities) {
                summary.send_intervals += a.kind == Send ? 1 : 0;
                summary.receive_intervals += a.kind == Receive ? 1 : 0;
                summary.partner_busy_intervals += a.kind == Busy ? 1 : 0;
            }
            // The scheduled length is the horizon, so activity cycles beyond it are dropped.
            const auto roles =
                exchange_role_cycles(s.step.exchange_activities, s.step.exchange_event_cycles);
            summary.estimated_send_work_cycles += roles.send;
            summary.estimated_receive_work_cycles += roles.receive;
            summary.estimated_simultaneous_work_cycles += roles.simultaneous;
            summary.estimated_partner_busy_work_cycles += roles.partner_busy;
            summary.estimated_idle_work_cycles += roles.idle;
        }
    }
    // Barriers without a schedule add nothing to any of the four barrier sums, not even their
    // arrival spread.
    for (const auto& b : fold_barriers(r)) {
        if (!b.scheduled_event_cycles) {
            continue;
        }
        summary.measured_phase_cycles += b.after_last_arrival_cycles;
        summary.scheduled_event_cycles += *b.scheduled_event_cycles;
        summary.arrival_wait_cycles += b.arrival_spread_cycles;
        // Only the excess of measured over scheduled is added, so a barrier that ends early adds 0
        // rather than a negative amount.
        if (b.after_last_arrival_cycles > *b.scheduled_event_cycles) {
            summary.phase_boundary_cycles +=
                b.after_last_arrival_cycles - *b.scheduled_event_cycles;
        }
    }
    return summary;
}

// Few phases and a small step pool, so that one barrier gathers samples of
// several steps with different scheduled lengths, on several tiles, in both
// forms.
TEST(ExchangeBoundaries, RandomProfilesMatchASampleBySampleFold) {
    std::mt19937_64 rng(1212);
    for (int round = 0; round < 1500; ++round) {
        RandomProfileShape shape;
        shape.max_tiles = 6;
        shape.max_samples_per_tile = 25;
        shape.phases = pick(rng, 1, 3);
        // About a third of rounds use no step pool, and the others draw from 2 to 12 steps, so
        // barriers mix scheduled lengths.
        shape.step_pool = pick(rng, 0, 3) == 0 ? 0 : pick(rng, 2, 12);
        const ProfileReport r = random_report(rng, shape);
        const auto c = quarn_profile::compact(r);
        SCOPED_TRACE(testing::Message() << "round " << round);
        const auto barriers = fold_barriers(r);
        ASSERT_EQ(exchange_boundaries(r), barriers);
        // The compact form must give the same records and summary as the report it came from.
        ASSERT_EQ(exchange_boundaries(c), barriers);
        const auto summary = fold_summary(r);
        ASSERT_EQ(exchange_activity_summary(r), summary);
        ASSERT_EQ(exchange_activity_summary(c), summary);
    }
}

TEST(ExchangeRoleCycles, WorkedCases) {
    struct Case {
        std::vector<ProfileExchangeActivity> activities;
        std::uint64_t horizon;
        ExchangeRoleCycles expected;
    };
    // Send 0–10 with Receive 5–15 over 20 gives 10 send, 10 receive, 5 both and 5 idle.
    // Overlapping sends count once. Busy 30–50 is clipped to 10 by the horizon of 40. Empty and
    // reversed intervals count nothing, and a zero horizon counts nothing at all.
    const std::vector<Case> cases = {
        {{}, 20, {0, 0, 0, 0, 20}},
        {{activity(Send, 0, 10), activity(Receive, 0, 10)}, 0, {}},
        {{activity(Send, 0, 10), activity(Receive, 5, 15)}, 20, {10, 10, 5, 0, 5}},
        {{activity(Send, 0, 10), activity(Send, 5, 15)}, 15, {15, 0, 0, 0, 0}},
        {{activity(Busy, 30, 50)}, 40, {0, 0, 0, 10, 30}},
        {{activity(Busy, 45, 50)}, 40, {0, 0, 0, 0, 40}},
        {{activity(Send, 5, 5), activity(Receive, 9, 3)}, 10, {0, 0, 0, 0, 10}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(exchange_role_cycles(cases[i].activities, cases[i].horizon), cases[i].expected)
            << "case " << i;
    }
}

TEST(ExchangeRoleCycles, DiagnosticText) {
    EXPECT_EQ(quarn_profile::detail::to_string(ExchangeRoleCycles{1, 2, 3, 4, 5}),
              "ExchangeRoleCycles { send: 1, receive: 2, simultaneous: 3, partner_busy: 4, "
              "idle: 5 }");
}

ExchangeRoleCycles count_cycle_by_cycle(const std::vector<ProfileExchangeActivity>& activities,
                                        std::uint64_t horizon) {
    ExchangeRoleCycles cycles;
    for (std::uint64_t c = 0; c < horizon; ++c) {
        bool send = false, receive = false, busy = false;
        for (const auto& a : activities) {
            // Intervals are half-open, so an end equal to the start, or an end below it, matches
            // no cycle.
            if (a.start_cycle <= c && c < a.end_cycle) {
                send |= a.kind == Send;
                receive |= a.kind == Receive;
                busy |= a.kind == Busy;
            }
        }
        // Each role counts a cycle at most once however many intervals cover it, and idle means no
        // role at all.
        cycles.send += send;
        cycles.receive += receive;
        cycles.simultaneous += send && receive;
        cycles.partner_busy += busy;
        cycles.idle += !send && !receive && !busy;
    }
    return cycles;
}

// Nested, repeated, shared-end-point, reversed, empty and beyond-horizon
// intervals, in any order.
TEST(ExchangeRoleCycles, MatchesACycleByCycleCount) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 3000; ++round) {
        // Starts and ends reach 69 while the horizon stays below 60, so some intervals run past it
        // or lie wholly beyond it.
        const std::uint64_t horizon = rng() % 60;
        std::vector<ProfileExchangeActivity> activities(rng() % 9);
        for (auto& a : activities) {
            a.kind = static_cast<ExchangeActivityKind>(rng() % 3);
            a.start_cycle = static_cast<std::uint32_t>(rng() % 70);
            // A quarter of the intervals are empty; the others may end before they start.
            a.end_cycle = rng() % 4 == 0 ? a.start_cycle : static_cast<std::uint32_t>(rng() % 70);
        }
        // A third of nonempty rounds add an exact duplicate, which must not be counted twice.
        if (!activities.empty() && rng() % 3 == 0) {
            activities.push_back(activities.front());
        }
        const auto expected = count_cycle_by_cycle(activities, horizon);
        ASSERT_EQ(exchange_role_cycles(activities, horizon), expected) << "round " << round;
        // Reshuffling checks that the result does not depend on activity order.
        std::shuffle(activities.begin(), activities.end(), rng);
        ASSERT_EQ(exchange_role_cycles(activities, horizon), expected) << "round " << round;
    }
}

TEST(ExchangeActivitySummary, WrapAndEpochs) {
    ExchangeActivitySummary expected;
    expected.exchange_samples = 3;
    expected.arrival_wait_cycles = 25;
    expected.measured_phase_cycles = 50;
    expected.scheduled_event_cycles = 40;
    // Only epoch 0 has a schedule: 50 measured minus 40 scheduled leaves 10. No sample has
    // activities, so nothing is described.
    expected.phase_boundary_cycles = 10;
    EXPECT_EQ(exchange_activity_summary(wrap_and_epochs()), expected);
}

TEST(ExchangeActivitySummary, EmptyReportGivesDefault) {
    // A tile without samples adds nothing, so the summary stays at its default.
    EXPECT_EQ(exchange_activity_summary(report(1, {})), ExchangeActivitySummary{});
    EXPECT_EQ(exchange_activity_summary(report(1, {tile(3)})), ExchangeActivitySummary{});
}

TEST(ExchangeActivitySummary, DescribedSamplesAndBarrierSums) {
    const auto r = report(
        1,
        {tile(0, {with_events(
                      sample(StepKind::Exchange, 0, 20, 1), 20,
                      {activity(Send, 0, 10), activity(Receive, 5, 15), activity(Busy, 30, 40)}),
                  // Activities without a scheduled length are neither counted nor swept.
                  with_events(sample(StepKind::Exchange, 20, 30, 2), 0, {activity(Send, 0, 10)})}),
         tile(1, {with_events(sample(StepKind::Exchange, 2, 12, 1), 20, {activity(Send, 0, 10)}),
                  // Synchronization barriers add only to the barrier sums.
                  with_events(barrier_sync(12, 100, 3), 200)})});
    const auto summary = exchange_activity_summary(r);
    ExchangeActivitySummary expected;
    expected.exchange_samples = 3;
    expected.described_samples = 2;
    expected.send_intervals = 2;
    expected.receive_intervals = 1;
    expected.partner_busy_intervals = 1;
    expected.estimated_send_work_cycles = 20;
    expected.estimated_receive_work_cycles = 10;
    expected.estimated_simultaneous_work_cycles = 5;
    expected.estimated_partner_busy_work_cycles = 0;
    expected.estimated_idle_work_cycles = 5 + 10;
    // Phase 1: entries 0 and 2, exit 20, scheduled 20 (18 after last arrival,
    // floored to 0 over the schedule). Phase 3: one tile, 88 after arrival,
    // scheduled 200. Phase 2 has no schedule.
    expected.measured_phase_cycles = 18 + 88;
    expected.scheduled_event_cycles = 20 + 200;
    expected.arrival_wait_cycles = 2;
    expected.phase_boundary_cycles = 0;
    EXPECT_EQ(summary, expected);
}

}  // namespace
