/*
 * Tests the time base for 32-bit cycle counters. Sample lengths are taken modulo the counter, and
 * the origin is the earliest first-sample entry across the wrap. The crop is the span from that
 * origin to the latest first entry, and placing a sample gives offsets from the origin less the
 * crop. Millisecond conversion and kind names are checked too.
 */
#include "quarn_profile/time_base.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "profile_builder.hpp"

namespace {

using namespace quarn_test;
using quarn_profile::cycle_origin;
using quarn_profile::cycles_to_ms;
using quarn_profile::duration;
using quarn_profile::initial_sample_entry_span;
using quarn_profile::kind_name;
using quarn_profile::place_interval;
using quarn_profile::detail::place_sample;

TEST(Duration, WrapsModuloTheCounterWidth) {
    struct Case {
        std::uint32_t start, end, expected;
    };
    for (const Case c :
         {Case{4294967291U, 5, 10}, Case{5, 15, 10}, Case{7, 7, 0}, Case{1, 0, 4294967295U}}) {
        EXPECT_EQ(duration(sample(StepKind::Compute, c.start, c.end)), c.expected)
            << c.start << ".." << c.end;
    }
}

TEST(CycleOrigin, EmptyReportsHaveOriginAndSpanZero) {
    for (const auto& r : {report(1, {}), report(1, {tile(1), tile(2)})}) {
        EXPECT_EQ(cycle_origin(r), 0U);
        EXPECT_EQ(initial_sample_entry_span(r, cycle_origin(r)), 0U);
    }
}

TEST(CycleOrigin, EarliestEntryAcrossTheWrapWhicheverTileComesFirst) {
    const auto before_wrap = tile(1, {sample(StepKind::Idle, 4294967291U, 4294967295U)});
    const auto after_wrap = tile(2, {sample(StepKind::Idle, 5, 9)});
    // The second report puts the tiles in the opposite order behind an empty tile, and the result
    // must not change.
    for (const auto& r :
         {report(1, {before_wrap, after_wrap}), report(1, {tile(7), after_wrap, before_wrap})}) {
        // The origin is 4294967291 and not the numerically smaller 5, because 5 lies 10 cycles
        // after it across the wrap; those 10 cycles are also the span.
        EXPECT_EQ(cycle_origin(r), 4294967291U);
        EXPECT_EQ(initial_sample_entry_span(r, cycle_origin(r)), 10U);
    }
}

TEST(CycleOrigin, OnlyEachTilesFirstSampleCounts) {
    const auto r =
        report(1, {tile(1, {sample(StepKind::Idle, 100, 110), sample(StepKind::Idle, 50, 60)}),
                   tile(2, {sample(StepKind::Idle, 120, 130)})});
    // Tile 1's later sample at 50 is ignored, so the span runs from 100 to tile 2's entry at 120.
    EXPECT_EQ(cycle_origin(r), 100U);
    EXPECT_EQ(initial_sample_entry_span(r, 100), 20U);
}

TEST(Placement, SharedClockKeepsSkewAndCropRemovesTheEntrySpan) {
    const auto r = report(
        1, {tile(1, {sample(StepKind::Idle, 100, 150), sample(StepKind::Compute, 150, 160)}),
            tile(2, {sample(StepKind::Idle, 120, 150), sample(StepKind::Compute, 150, 160)})});
    const auto origin = cycle_origin(r);
    ASSERT_EQ(origin, 100U);
    const auto crop = initial_sample_entry_span(r, origin);
    ASSERT_EQ(crop, 20U);
    const auto& second = r.tiles[1].samples[1];
    // Tile 2's compute at 150 sits 50 cycles after the origin on the shared clock, and 30 once the
    // 20-cycle crop is removed.
    EXPECT_EQ(place_sample(second, origin, 0).offset, 50U);
    EXPECT_EQ(place_sample(second, origin, crop).offset, 30U);
}

TEST(Placement, SingleTileAcrossTheWrap) {
    const auto r = report(
        1, {tile(1, {sample(StepKind::Idle, 4294967291U, 5), sample(StepKind::Compute, 5, 15)})});
    const auto origin = cycle_origin(r);
    EXPECT_EQ(origin, 4294967291U);
    // A single tile has a single entry, so nothing is cropped, and the wrapped first sample still
    // lands at 0 to 10.
    EXPECT_EQ(initial_sample_entry_span(r, origin), 0U);
    const auto first = place_sample(r.tiles[0].samples[0], origin, 0);
    const auto second = place_sample(r.tiles[0].samples[1], origin, 0);
    EXPECT_EQ(first.offset, 0U);
    EXPECT_EQ(first.end, 10U);
    EXPECT_EQ(second.offset, 10U);
    EXPECT_EQ(second.end, 20U);
}

TEST(Placement, CropSaturatesAndCutsSamples) {
    struct Case {
        std::uint32_t raw_offset, length;
        std::uint64_t offset, end;
        std::uint32_t cropped;
    };
    // Crop 5: wholly before, cut across, and wholly after the crop point.
    for (const Case c : {Case{1, 3, 0, 0, 0}, Case{2, 10, 0, 7, 7}, Case{5, 5, 0, 5, 5},
                         Case{9, 4, 4, 8, 4}, Case{0, 5, 0, 0, 0}}) {
        // raw_offset and raw_end stay uncropped, while offset and end subtract the crop and are
        // clamped at 0. Raw 2 to 12 gives 0 to 7, raw 9 to 13 gives 4 to 8, and raw 0 to 5 ends
        // exactly at the crop and becomes empty.
        const auto p = place_interval(1000 + c.raw_offset, c.length, 1000, 5);
        EXPECT_EQ(p.raw_offset, c.raw_offset);
        EXPECT_EQ(p.raw_end, std::uint64_t{c.raw_offset} + c.length);
        EXPECT_EQ(p.offset, c.offset) << c.raw_offset;
        EXPECT_EQ(p.end, c.end) << c.raw_offset;
        EXPECT_EQ(p.cropped_duration, c.cropped) << c.raw_offset;
    }
}

TEST(Placement, RawEndDoesNotWrapBeyondTheCounter) {
    const auto p = place_interval(0xFFFFFFF0U, 0xFFFFFFFFU, 0, 0);
    // raw_end is a 64-bit sum, so a start near the top plus the longest length stays past 2^32
    // instead of wrapping.
    EXPECT_EQ(p.raw_end, 0xFFFFFFF0ULL + 0xFFFFFFFFULL);
    EXPECT_EQ(p.cropped_duration, 0xFFFFFFFFU);
}

// Tiles entering at different readings and meeting at a common reading B.
TEST(Placement, CropPropertyOnCommonBarrier) {
    const std::uint32_t starts[] = {4294967000U, 4294967100U, 20U, 4294966990U};
    const std::uint32_t b = 300;
    const std::uint32_t w = 17;
    quarn_package::profile::ProfileReport r;
    for (std::uint32_t i = 0; i < 4; ++i) {
        r.tiles.push_back(tile(i, {sample(StepKind::Synchronization, starts[i], b),
                                   sample(StepKind::Compute, b, b + w)}));
    }
    // Tile 3 at 4294966990 enters first, and tile 2 at 20 enters last, 306 + 20 = 326 cycles
    // later; those 326 cycles are the crop.
    const auto origin = cycle_origin(r);
    EXPECT_EQ(origin, 4294966990U);
    const auto crop = initial_sample_entry_span(r, origin);
    const std::uint64_t latest_to_b = b - 20U;
    std::uint64_t cropped_span = 0;
    std::uint64_t shared_span = 0;
    for (const auto& t : r.tiles) {
        const auto first = place_sample(t.samples[0], origin, crop);
        const auto second = place_sample(t.samples[1], origin, crop);
        EXPECT_EQ(first.offset, 0U);
        // Every tile's barrier wait then ends at 280 = 300 - 20, which is the latest tile's own
        // wait, whatever that tile's entry was.
        EXPECT_EQ(first.cropped_duration, latest_to_b);
        EXPECT_EQ(second.offset, latest_to_b);
        cropped_span = std::max(cropped_span, second.end);
        shared_span = std::max(shared_span, place_sample(t.samples[1], origin, 0).end);
    }
    EXPECT_EQ(cropped_span, latest_to_b + w);
    // b - 4294966990 wraps in 32 bits to 606, the offset of b on the shared clock, so the shared
    // span is 623 against 297 cropped.
    EXPECT_EQ(shared_span, std::uint64_t{b - 4294966990U} + w);
    EXPECT_GE(shared_span, cropped_span);
}

TEST(CyclesToMs, MultipliesBeforeDividing) {
    // 1,500,000 cycles at 1.5 GHz is 1 ms. The doubles are compared exactly, and a clock of 0
    // gives 0 instead of dividing by zero.
    EXPECT_EQ(cycles_to_ms(1500000, 1500000000), 1.0);
    EXPECT_EQ(cycles_to_ms(20, 1500000000), 1.3333333333333333e-05);
    EXPECT_EQ(cycles_to_ms(1, 9), 111.11111111111111);
    EXPECT_EQ(cycles_to_ms(12345, 0), 0.0);
    EXPECT_EQ(cycles_to_ms(0, 77), 0.0);
}

TEST(KindName, LowerCaseNames) {
    EXPECT_EQ(kind_name(sample(StepKind::Exchange, 0, 1)), "exchange");
    EXPECT_EQ(kind_name(sample(StepKind::Compute, 0, 1)), "compute");
    EXPECT_EQ(kind_name(sample(StepKind::Synchronization, 0, 1)), "synchronization");
    EXPECT_EQ(kind_name(sample(StepKind::Idle, 0, 1)), "idle");
    // A value outside the enumerators maps to unknown.
    EXPECT_EQ(kind_name(static_cast<StepKind>(9)), "unknown");
}

}  // namespace
