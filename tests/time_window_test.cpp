#include "quarn_profile/time_window.hpp"

#include <gtest/gtest.h>

#include <random>

#include "profile_builder.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_profile/query_notes.hpp"
#include "random_profile.hpp"

namespace {

using namespace quarn_test;
using quarn_profile::analysis_timeline;
using quarn_profile::EpochRange;
using quarn_profile::Timeline;
using quarn_profile::TimeWindow;
using quarn_profile::window_samples;

std::size_t kept(const ProfileReport& report) {
    std::size_t count = 0;
    for (const auto& t : report.tiles) {
        count += t.samples.size();
    }
    return count;
}

// One sample at timeline positions [100, 200) and one of no length at 300,
// of epoch 2, against windows around their edges.
TEST(TimeWindow, KeepsSamplesOverlappingTheWindowWhole) {
    const ProfileReport run = report(0, {tile(0, {sample(StepKind::Compute, 100, 200, 0, 2),
                                                  sample(StepKind::Idle, 300, 300, 0, 2)})});
    const Timeline timeline{0, 0};
    struct Case {
        TimeWindow window;
        std::size_t kept;
    };
    const Case cases[] = {
        {{{}, 200, 300}, 0},           // starts where the sample ends
        {{{}, 199, 300}, 1},           // one cycle of overlap keeps it whole
        {{{}, 0, 100}, 0},             // ends where the sample starts
        {{{}, 0, 101}, 1},             //
        {{{}, 300, 301}, 1},           // the point lies in [300, 301)
        {{{}, 250, 300}, 0},           // but not in [250, 300)
        {{{}, 301, std::nullopt}, 0},  // an open end
        {{{}, std::nullopt, 150}, 1},  // an open start
        {{{{2, 2}}, {}, {}}, 2},
        {{{{0, 1}, {3, 9}}, {}, {}}, 0},
        {{{{1, 3}}, 150, std::nullopt}, 2},
    };
    for (const auto& c : cases) {
        const ProfileReport cut = window_samples(run, c.window, timeline);
        EXPECT_EQ(kept(cut), c.kept) << "from " << c.window.from_cycle.value_or(0);
        ASSERT_EQ(cut.tiles.size(), 1U);
        for (const auto& s : cut.tiles[0].samples) {
            // Kept whole, never clipped to the window.
            EXPECT_TRUE(s == run.tiles[0].samples[0] || s == run.tiles[0].samples[1]);
        }
    }
}

// Positions are taken on the timeline given, so a crop moves the window with
// the analyses' offsets, and tiles left empty stay in the profile.
TEST(TimeWindow, PlacesSamplesOnTheGivenTimeline) {
    const ProfileReport run = report(
        0, {tile(3, {sample(StepKind::Compute, 4294967290U, 10)}),
            tile(5, {sample(StepKind::Compute, 50, 60), sample(StepKind::Compute, 60, 90)})});
    const Timeline cropped = analysis_timeline(run, false);
    ASSERT_EQ(cropped.origin, 4294967290U);
    ASSERT_EQ(cropped.crop, 56U);
    // Cropped: tile 5's samples lie at [0, 10) and [10, 40); tile 3's is cut
    // away.
    const ProfileReport cut = window_samples(run, {{}, 10, 12}, cropped);
    ASSERT_EQ(cut.tiles.size(), 2U);
    EXPECT_EQ(cut.tiles[0].physical_tile, 3U);
    EXPECT_TRUE(cut.tiles[0].samples.empty());
    ASSERT_EQ(cut.tiles[1].samples.size(), 1U);
    EXPECT_EQ(cut.tiles[1].samples[0].start_cycle, 60U);
    // Uncropped the same window holds tile 3's sample, at [0, 16), instead.
    const ProfileReport shared = window_samples(run, {{}, 10, 12}, analysis_timeline(run, true));
    EXPECT_EQ(kept(shared), 1U);
    EXPECT_EQ(shared.tiles[0].samples.size(), 1U);
}

// The membership rule, stated plainly, against the function on both forms.
TEST(TimeWindow, AgreesWithAPlainModelOnRandomProfiles) {
    std::mt19937_64 rng(21);
    for (int round = 0; round < 400; ++round) {
        RandomProfileShape shape;
        shape.epochs = 4;
        const ProfileReport run = random_report(rng, shape);
        TimeWindow window;
        if (pick(rng, 0, 1) == 0) {
            const std::uint32_t first = pick(rng, 0, 3);
            window.epochs.push_back({first, pick(rng, first, 3)});
        }
        if (pick(rng, 0, 1) == 0) {
            window.from_cycle = pick(rng, 0, 200);
        }
        if (pick(rng, 0, 1) == 0) {
            window.to_cycle = window.from_cycle.value_or(0) + pick(rng, 1, 200);
        }
        const Timeline timeline = analysis_timeline(run, pick(rng, 0, 1) == 0);

        ProfileReport expected{run.clock_hz, {}};
        for (const auto& t : run.tiles) {
            auto& out = expected.tiles.emplace_back();
            out.physical_tile = t.physical_tile;
            for (const auto& s : t.samples) {
                const auto at =
                    quarn_profile::detail::place_sample(s, timeline.origin, timeline.crop);
                const std::uint64_t from = window.from_cycle.value_or(0);
                const std::uint64_t to = window.to_cycle.value_or(UINT64_MAX);
                const bool in_time =
                    at.offset < to && (at.end > at.offset ? at.end > from : at.offset >= from);
                bool in_epoch = window.epochs.empty();
                for (const auto& r : window.epochs) {
                    in_epoch = in_epoch || (r.first <= s.step.epoch && s.step.epoch <= r.last);
                }
                if (in_time && in_epoch) {
                    out.samples.push_back(s);
                }
            }
        }
        ASSERT_EQ(window_samples(run, window, timeline), expected) << "round " << round;
        ASSERT_EQ(
            quarn_profile::expand(window_samples(quarn_profile::compact(run), window, timeline)),
            expected)
            << "round " << round;
    }
}

// Given the timeline they would choose, the analyses give their usual results,
// so the tool's unwindowed output cannot move.
TEST(TimeWindow, ExplicitTimelineGivesTheUsualResults) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 300; ++round) {
        RandomProfileShape shape;
        shape.step_pool = 6;
        const auto run = quarn_profile::compact(random_report(rng, shape));
        const bool shared = pick(rng, 0, 1) == 0;
        const Timeline timeline = analysis_timeline(run, shared);
        quarn_profile::Query query;
        query.shared_clock = shared;
        query.group_by = static_cast<quarn_profile::GroupBy>(pick(rng, 0, 4));
        query.sample_limit = 5;
        ASSERT_EQ(quarn_profile::query(run, query, timeline), quarn_profile::query(run, query));
        ASSERT_EQ(quarn_profile::query_notes(run, query, timeline),
                  quarn_profile::query_notes(run, query));
        ASSERT_EQ(quarn_profile::phases::phase_work(run, timeline),
                  quarn_profile::phases::phase_work(run, shared));
        ASSERT_EQ(quarn_profile::exchange_boundaries(run, timeline.origin),
                  quarn_profile::exchange_boundaries(run));
        ASSERT_EQ(quarn_profile::exchange_activity_summary(run, timeline.origin),
                  quarn_profile::exchange_activity_summary(run));
    }
}

// An epoch's barriers, measured in a window holding that epoch, are exactly
// the whole run's: the window keeps the run's positions.
TEST(TimeWindow, EpochWindowMeasuresThatEpochsBarriersAsTheWholeRunDoes) {
    std::mt19937_64 rng(8);
    for (int round = 0; round < 300; ++round) {
        RandomProfileShape shape;
        shape.epochs = 3;
        shape.max_samples_per_tile = 30;
        const ProfileReport run = random_report(rng, shape);
        const std::uint32_t epoch = pick(rng, 0, 2);
        const std::uint32_t origin = quarn_profile::cycle_origin(run);
        const auto windowed = quarn_profile::exchange_boundaries(
            window_samples(run, {{{epoch, epoch}}, {}, {}}, {origin, 0}), origin);
        std::vector<quarn_profile::ExchangeBoundary> expected;
        for (const auto& barrier : quarn_profile::exchange_boundaries(run)) {
            if (barrier.epoch == epoch) {
                expected.push_back(barrier);
            }
        }
        ASSERT_EQ(windowed, expected) << "round " << round;
    }
}

TEST(TimeWindow, SelectsEverythingOnlyWithoutBounds) {
    EXPECT_TRUE(quarn_profile::selects_everything({}));
    EXPECT_TRUE(quarn_profile::selects_everything({{}, 0, std::nullopt}));
    EXPECT_FALSE(quarn_profile::selects_everything({{}, 1, std::nullopt}));
    EXPECT_FALSE(quarn_profile::selects_everything({{}, std::nullopt, 5}));
    EXPECT_FALSE(quarn_profile::selects_everything({{{0, 0}}, {}, {}}));
}

}  // namespace
