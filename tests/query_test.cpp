/*
 * Tests the profile query end to end and through its detail functions: which samples match, where
 * they sit on a cropped or shared timeline, how they fall into groups, each group's statistics,
 * the order of groups and the listing of samples. Every query goes through run, which also queries
 * the compact form of the same profile and requires an identical report, so each expectation
 * covers both forms. Small hand-built profiles pin exact figures. The cross-check tests draw
 * random profiles and queries and rebuild every figure with a naive model made of naive_match,
 * naive_covered, naive_useful and check_against_naive.
 */
#include "quarn_profile/query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "profile_builder.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/statistics.hpp"
#include "quarn_profile/time_base.hpp"
#include "query/filters.hpp"
#include "query/group_key.hpp"
#include "query/group_order.hpp"
#include "query/sample_list.hpp"
#include "query/useful_work.hpp"
#include "random_profile.hpp"

namespace {

using namespace quarn_test;
using quarn_profile::GroupBy;
using quarn_profile::GroupSummary;
using quarn_profile::MetadataEntry;
using quarn_profile::MetadataFilter;
using quarn_profile::Query;
using quarn_profile::QueryReport;
using quarn_profile::SampleRecord;
using quarn_profile::SortBy;
using quarn_profile::detail::compare_groups;
using quarn_profile::detail::group_key;
using quarn_profile::detail::GroupKey;
using quarn_profile::detail::matches_query;
using quarn_profile::detail::useful_work;
using quarn_profile::detail::UsefulWork;
using quarn_profile::detail::query_pass::Candidate;
using quarn_profile::detail::query_pass::sample_record;
using Dimensions = std::map<std::string, std::string>;

// Five readings below 2^32: a sample starting here and ending at reading 5 lasts 5 + 5 = 10 cycles
// across the wrap.
constexpr std::uint32_t just_before_wrap = 4294967291U;

// Queries the per-sample records and checks that the compact form, which
// gathers its totals per step, gives the same result.
QueryReport run(const ProfileReport& profile, const Query& options = {}) {
    QueryReport result = quarn_profile::query(profile, options);
    // EXPECT_EQ records a mismatch without stopping, so the caller's own checks still run on the
    // per-sample result returned below.
    EXPECT_EQ(quarn_profile::query(quarn_profile::compact(profile), options), result);
    return result;
}

// Returns nullptr when no group has the name; callers check it with ASSERT before dereferencing.
const GroupSummary* find_group(const QueryReport& result, const std::string& name) {
    for (const auto& group : result.groups) {
        if (group.name == name) {
            return &group;
        }
    }
    return nullptr;
}

std::vector<std::string> group_names(const QueryReport& result) {
    std::vector<std::string> names;
    for (const auto& group : result.groups) {
        names.push_back(group.name);
    }
    return names;
}

// Tile 9 at 1.5 GHz: an exchange across the counter wrap (placed 0 to 10,
// block 0, phase 0), then kernel "add" (placed 10 to 20, block 1, phase 1).
ProfileReport wrap_tile() {
    // The exchange's end reading, 5, lies below its start; unsigned wrap gives it 10 cycles. With
    // one tile nothing is cropped, so it sits at [0, 10) and "add" at [10, 20), a span of 20.
    return report(1'500'000'000,
                  {tile(9, {with_metadata(sample(StepKind::Exchange, just_before_wrap, 5, 0),
                                          {{"block", "0"}}),
                            with_metadata(with_kernel(sample(StepKind::Compute, 5, 15, 1), "add"),
                                          {{"block", "1"}})})});
}

// One tile: block "0" runs 10 cycles, then block "1" runs 20.
ProfileReport block_tile() {
    // Under the default PhaseCycles order, block "1" with 20 cycles sorts before block "0" with
    // 10, even though it starts later.
    return report(1,
                  {tile(0, {with_metadata(sample(StepKind::Compute, 0, 10), {{"block", "0"}}),
                            with_metadata(sample(StepKind::Compute, 10, 30), {{"block", "1"}})})});
}

// Tiles 2 and 3 enter 20 cycles apart, then run the same "gemm" step.
ProfileReport staggered_gemm() {
    // One sample object serves both tiles, so their gemm steps are equal. The origin is 100 and
    // tile 3 enters at 120, so the crop is 20: gemm sits at offset 30 when cropped and at 50 on
    // the shared clock.
    const CycleSample gemm = with_kernel(sample(StepKind::Compute, 150, 160), "gemm");
    return report(1, {tile(2, {sample(StepKind::Exchange, 100, 150), gemm}),
                      tile(3, {sample(StepKind::Exchange, 120, 150), gemm})});
}

// Tile 0 runs a "gemm" sample from 100 to 120, tile 1 the same step from 110
// to 150; the step declares 5 useful out of 10 physical work cycles.
ProfileReport annotated_gemm() {
    // Both samples carry 5 useful of 10 physical cycles. Tile 1 enters 10 cycles after tile 0, so
    // without the shared clock tile 0's 20-cycle sample is cut to 10 and its annotation stops
    // counting.
    const auto gemm = [](std::uint32_t start, std::uint32_t end) {
        return with_metadata(with_kernel(sample(StepKind::Compute, start, end), "gemm"),
                             {{"usefulCycles", "5"}, {"physicalWorkCycles", "10"}});
    };
    return report(1'000'000'000, {tile(0, {gemm(100, 120)}), tile(1, {gemm(110, 150)})});
}

// ---------------------------------------------------------------------------
// Options and records

TEST(QueryOptions, DefaultsAndCodes) {
    // Both enums are stored in one byte with fixed codes; random_query casts plain integers to
    // them, so a change in the numbering would change which option a code selects.
    static_assert(sizeof(GroupBy) == 1 && sizeof(SortBy) == 1);
    static_assert(static_cast<int>(GroupBy::Kind) == 0 && static_cast<int>(GroupBy::Kernel) == 1 &&
                  static_cast<int>(GroupBy::Operation) == 2 &&
                  static_cast<int>(GroupBy::Phase) == 3 && static_cast<int>(GroupBy::Tile) == 4 &&
                  static_cast<int>(GroupBy::Metadata) == 5);
    static_assert(
        static_cast<int>(SortBy::PhaseCycles) == 0 && static_cast<int>(SortBy::WorkCycles) == 1 &&
        static_cast<int>(SortBy::MaximumCycles) == 2 && static_cast<int>(SortBy::Samples) == 3 &&
        static_cast<int>(SortBy::Name) == 4 && static_cast<int>(SortBy::FirstOffset) == 5);
    const Query defaults;
    // A default Query groups by Kernel, even though a value-initialised GroupBy is Kind, code 0.
    EXPECT_EQ(defaults.group_by, GroupBy::Kernel);
    EXPECT_EQ(defaults.sort_by, SortBy::PhaseCycles);
    EXPECT_FALSE(defaults.kind || defaults.kernel || defaults.operation_contains ||
                 defaults.metadata_key || defaults.at_offset || defaults.limit);
    EXPECT_TRUE(defaults.tiles.empty() && defaults.phases.empty() && defaults.metadata.empty());
    EXPECT_FALSE(defaults.shared_clock);
    EXPECT_EQ(defaults.sample_limit, 0U);
    EXPECT_EQ(GroupBy{}, GroupBy::Kind);  // a value-initialised code is just code 0
}

TEST(Query, DefaultQueryGroupsEveryMatchByKernelAndListsNothing) {
    // The two groups tie on 10 phase cycles each, so first offset decides: the exchange, which has
    // no kernel, sits at 0 and comes before "add" at 10.
    const QueryReport result = run(wrap_tile());
    EXPECT_EQ(result.clock_hz, 1'500'000'000U);
    EXPECT_EQ(result.tile_count, 1U);
    EXPECT_EQ(result.sample_count, 2U);
    EXPECT_EQ(result.matched_sample_count, 2U);
    EXPECT_EQ(result.profile_span_cycles, 20U);
    // Milliseconds are cycles * 1000 / clock_hz, here 20 cycles at 1.5 GHz.
    EXPECT_DOUBLE_EQ(result.profile_span_ms, 20 * 1000.0 / 1.5e9);
    EXPECT_EQ(result.at_offset, std::nullopt);
    EXPECT_EQ(group_names(result), (std::vector<std::string>{"(no kernel)", "add"}));
    // sample_limit defaults to 0, so no sample records are listed.
    EXPECT_TRUE(result.samples.empty());
}

TEST(Query, EmptyReports) {
    // The requested offset is echoed in the report even when no sample exists to match it. A tile
    // with no samples still counts in tile_count and adds nothing to the span.
    Query options;
    options.at_offset = 7;
    options.sample_limit = 5;
    for (const ProfileReport& profile : {report(1000, {}), report(1000, {tile(4)})}) {
        const QueryReport result = run(profile, options);
        EXPECT_EQ(result.tile_count, profile.tiles.size());
        EXPECT_EQ(result.sample_count, 0U);
        EXPECT_EQ(result.matched_sample_count, 0U);
        EXPECT_EQ(result.profile_span_cycles, 0U);
        EXPECT_EQ(result.profile_span_ms, 0.0);
        EXPECT_EQ(result.at_offset, 7U);
        EXPECT_TRUE(result.groups.empty());
        EXPECT_TRUE(result.samples.empty());
    }
}

// ---------------------------------------------------------------------------
// Matching

TEST(MatchesQuery, EachFilter) {
    // One step with phase 1 and epoch 4, two "block" entries and an empty-valued "tag". Each case
    // applies one filter to it on tile 2 or 3, at offset 0 for 10 cycles.
    CycleSample step = with_metadata(
        with_kernel(sample(StepKind::Compute, 0, 10, 1, 4), "gemm_f32", "layer1/matmul"),
        {{"block", "0"}, {"block", "1"}, {"tag", ""}});
    struct Case {
        const char* what;
        Query query;
        std::uint32_t tile;
        bool expected;
    };
    const auto with = [](auto set) {
        Query q;
        set(q);
        return q;
    };
    // kernel is an exact, case-sensitive match, so neither "gemm" nor "" matches "gemm_f32".
    // operation_contains is a case-sensitive substring test that an empty string always passes.
    // phases compare the phase alone, whatever the epoch. A metadata filter holds when any entry
    // of its name matches; a name-only filter accepts any value; every filter in the list must
    // hold.
    const std::vector<Case> cases = {
        {"no filter", {}, 2, true},
        {"kind equal", with([](Query& q) { q.kind = StepKind::Compute; }), 2, true},
        {"kind differs", with([](Query& q) { q.kind = StepKind::Idle; }), 2, false},
        {"kernel exact", with([](Query& q) { q.kernel = "gemm_f32"; }), 2, true},
        {"kernel part", with([](Query& q) { q.kernel = "gemm"; }), 2, false},
        {"kernel empty", with([](Query& q) { q.kernel = ""; }), 2, false},
        {"operation part", with([](Query& q) { q.operation_contains = "r1/ma"; }), 2, true},
        {"operation empty", with([](Query& q) { q.operation_contains = ""; }), 2, true},
        {"operation case", with([](Query& q) { q.operation_contains = "Layer"; }), 2, false},
        {"tile in set", with([](Query& q) {
             q.tiles = {1, 2};
         }),
         2, true},
        {"tile not in set", with([](Query& q) { q.tiles = {2}; }), 3, false},
        {"phase any epoch", with([](Query& q) { q.phases = {1}; }), 2, true},
        {"phase not in set", with([](Query& q) { q.phases = {4}; }), 2, false},
        {"name only", with([](Query& q) {
             q.metadata = {{"block", std::nullopt}};
         }),
         2, true},
        {"second duplicate", with([](Query& q) {
             q.metadata = {{"block", "1"}};
         }),
         2, true},
        {"both duplicates", with([](Query& q) {
             q.metadata = {{"block", "0"}, {"block", "1"}};
         }),
         2, true},
        {"value differs", with([](Query& q) {
             q.metadata = {{"block", "2"}};
         }),
         2, false},
        {"empty value", with([](Query& q) {
             q.metadata = {{"tag", ""}};
         }),
         2, true},
        {"name missing", with([](Query& q) {
             q.metadata = {{"other", std::nullopt}};
         }),
         2, false},
        {"value case", with([](Query& q) {
             q.metadata = {{"Block", "1"}};
         }),
         2, false},
        {"one of two fails", with([](Query& q) {
             q.metadata = {{"block", "1"}, {"other", std::nullopt}};
         }),
         2, false},
    };
    for (const auto& c : cases) {
        // matches_query takes the offset and duration already placed on the timeline, not the
        // sample's own readings, so the offset filter sees cropped placement.
        EXPECT_EQ(matches_query(c.query, c.tile, step, 0, 10), c.expected) << c.what;
    }
}

TEST(MatchesQuery, OffsetIsHalfOpenCroppedInterval) {
    const CycleSample any = sample(StepKind::Compute, 0, 1);
    // An interval reaching past the top of uint64 ends at its largest value, which stays outside:
    // offset most - 5 plus 10 would overflow, yet most - 1 matches and most does not.
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t at;
        std::uint64_t offset;
        std::uint32_t duration;
        bool expected;
    };
    // Half-open: with offset 10 and duration 10, points 10 and 19 match while 9 and 20 do not.
    const std::vector<Case> cases = {
        {9, 10, 10, false},
        {10, 10, 10, true},
        {19, 10, 10, true},
        {20, 10, 10, false},
        {most - 1, most - 5, 10, true},
        {most, most - 5, 10, false},
    };
    for (const auto& c : cases) {
        Query options;
        options.at_offset = c.at;
        EXPECT_EQ(matches_query(options, 0, any, c.offset, c.duration), c.expected)
            << "at " << c.at << " offset " << c.offset;
    }
}

TEST(Query, AtOffsetPicksSamplesAcrossTheWrap) {
    struct Case {
        std::uint64_t at;
        std::vector<std::uint64_t> offsets;
    };
    // On wrap_tile the samples sit at [0, 10) and [10, 20): 12 and 10 pick the second, 9 and 0
    // pick the first, and 20 picks neither. at_offset only filters, so the span stays 20.
    const std::vector<Case> cases = {{12, {10}}, {10, {10}}, {9, {0}}, {20, {}}, {0, {0}}};
    for (const auto& c : cases) {
        Query options;
        options.at_offset = c.at;
        options.sample_limit = 10;
        const QueryReport result = run(wrap_tile(), options);
        std::vector<std::uint64_t> offsets;
        for (const auto& listed : result.samples) {
            offsets.push_back(listed.offset);
        }
        EXPECT_EQ(offsets, c.offsets) << "at " << c.at;
        EXPECT_EQ(result.matched_sample_count, c.offsets.size());
        EXPECT_EQ(result.at_offset, c.at);
        EXPECT_EQ(result.profile_span_cycles, 20U);
    }
}

TEST(Query, FilteredSampleRecordAcrossTheWrap) {
    Query options;
    options.metadata = {MetadataFilter{"block", "1"}};
    options.at_offset = 12;
    options.sample_limit = 1;
    const QueryReport result = run(wrap_tile(), options);
    EXPECT_EQ(result.matched_sample_count, 1U);
    EXPECT_EQ(result.profile_span_cycles, 20U);
    EXPECT_EQ(result.at_offset, 12U);
    ASSERT_EQ(result.samples.size(), 1U);
    // Record fields in order are physical tile, offset, duration, phase, epoch, kind name,
    // operation, kernel and metadata. Tile 9's "add" sample sits at offset 10 for 10 cycles after
    // the wrap, with an empty operation.
    const SampleRecord expected{9, 10, 10, 1, 0, "compute", "", "add", {{"block", "1"}}};
    EXPECT_EQ(result.samples[0], expected);
}

// ---------------------------------------------------------------------------
// The driver: placement, counting, listing

TEST(Query, SamplesWithoutCroppedDurationOnlyCount) {
    // Tile 1 enters 30 cycles after tile 0: tile 0's first sample lies wholly
    // inside the initial entry span, its zero-length sample has no duration.
    const ProfileReport profile =
        report(1, {tile(0, {sample(StepKind::Idle, 100, 120), sample(StepKind::Compute, 120, 120),
                            sample(StepKind::Compute, 140, 150)}),
                   tile(1, {sample(StepKind::Compute, 130, 145)})});
    // The origin is 100 and tile 1's first sample starts at 130, so the crop is 30. The idle [0,
    // 20) becomes empty, the zero-length sample stays empty, [40, 50) becomes [10, 20) and tile
    // 1's [30, 45) becomes [0, 15). Two of four samples match, and the span is 20.
    const QueryReport cropped = run(profile);
    EXPECT_EQ(cropped.sample_count, 4U);
    EXPECT_EQ(cropped.matched_sample_count, 2U);
    EXPECT_EQ(group_names(cropped), std::vector<std::string>{"(no kernel)"});
    EXPECT_EQ(cropped.groups[0].sample_count, 2U);
    EXPECT_EQ(cropped.profile_span_cycles, 20U);

    Query shared;
    shared.shared_clock = true;
    // Without the crop the idle sample keeps its 20 cycles and the span reaches 150 - 100 = 50.
    const QueryReport kept = run(profile, shared);
    EXPECT_EQ(kept.matched_sample_count, 3U);  // the zero-length sample never matches
    EXPECT_EQ(kept.profile_span_cycles, 50U);
}

TEST(Query, SamplesThatMatchNothingStillStretchTheSpan) {
    Query options;
    options.kind = StepKind::Idle;
    options.sample_limit = 3;
    for (const bool shared : {false, true}) {
        options.shared_clock = shared;
        // Kind Idle matches no exchange or compute sample, yet the span is still the latest end:
        // 160 - 100 = 60 on the shared clock, less the 20-cycle crop otherwise.
        const QueryReport result = run(staggered_gemm(), options);
        EXPECT_EQ(result.matched_sample_count, 0U);
        EXPECT_TRUE(result.groups.empty());
        EXPECT_TRUE(result.samples.empty());
        EXPECT_EQ(result.profile_span_cycles, shared ? 60U : 40U);
        EXPECT_EQ(result.sample_count, 4U);
        EXPECT_EQ(result.tile_count, 2U);
    }
}

TEST(Query, SharedClockKeepsEntrySkew) {
    Query options;
    options.kind = StepKind::Compute;
    options.sample_limit = 2;
    for (const bool shared : {true, false}) {
        options.shared_clock = shared;
        // Both listed samples tie on duration 10 and on offset, so the tile number orders them.
        // The group's phase cycles are the union, 10, because both tiles run at once; work cycles
        // are the sum, 20.
        const QueryReport result = run(staggered_gemm(), options);
        const std::uint64_t offset = shared ? 50 : 30;
        ASSERT_EQ(result.samples.size(), 2U);
        EXPECT_EQ(std::tie(result.samples[0].physical_tile, result.samples[0].offset,
                           result.samples[0].duration),
                  std::make_tuple(2U, offset, 10U));
        EXPECT_EQ(std::tie(result.samples[1].physical_tile, result.samples[1].offset,
                           result.samples[1].duration),
                  std::make_tuple(3U, offset, 10U));
        ASSERT_EQ(result.groups.size(), 1U);
        EXPECT_EQ(result.groups[0].name, "gemm");
        EXPECT_EQ(result.groups[0].phase_cycles, 10U);
        EXPECT_EQ(result.groups[0].work_cycles, 20U);
    }
}

TEST(Query, EntriesEndingTogetherAreCroppedToTheLatestStart) {
    // Synchronizations start at different readings (one before the wrap) and
    // all end at B; compute follows for w cycles.
    constexpr std::uint32_t b = 40;
    constexpr std::uint32_t w = 25;
    // The origin is the earliest start across the wrap, 4294967290, so the common end 40 sits at
    // raw 46. The latest start, 31, sits at raw 37 and becomes the crop. Each sync is cut to [0,
    // 9), and compute lands at [9, 34), so the span is 9 + 25 and sync work is 4 * 9.
    const std::vector<std::uint32_t> starts = {4294967290U, 10, 4294967295U, 31};
    std::vector<TileProfile> tiles;
    for (std::uint32_t i = 0; i < starts.size(); ++i) {
        tiles.push_back(tile(i, {sample(StepKind::Synchronization, starts[i], b),
                                 sample(StepKind::Compute, b, b + w)}));
    }
    const ProfileReport profile = report(1, tiles);
    Query options;
    options.group_by = GroupBy::Kind;
    const QueryReport cropped = run(profile, options);
    EXPECT_EQ(cropped.profile_span_cycles, b - 31 + w);
    const GroupSummary* sync = find_group(cropped, "synchronization");
    const GroupSummary* compute = find_group(cropped, "compute");
    ASSERT_TRUE(sync && compute);
    EXPECT_EQ(sync->first_offset, 0U);
    EXPECT_EQ(sync->maximum_cycles, b - 31);
    EXPECT_EQ(sync->work_cycles, 4 * (b - 31));
    EXPECT_EQ(compute->first_offset, b - 31);

    options.shared_clock = true;
    const QueryReport shared = run(profile, options);
    EXPECT_EQ(shared.profile_span_cycles, b + 6 + w);  // from the earliest start, 4294967290
    EXPECT_GE(shared.profile_span_cycles, cropped.profile_span_cycles);
}

TEST(Query, ListsLongestSamplesThenByTileThenOffset) {
    const auto compute = [](std::uint32_t start, std::uint32_t length) {
        return sample(StepKind::Compute, start, start + length);
    };
    const ProfileReport profile =
        report(1, {tile(5, {compute(0, 30)}), tile(1, {compute(0, 10)}),
                   tile(2, {compute(0, 30), compute(40, 5), compute(50, 5)})});
    struct Case {
        std::uint64_t limit;
        std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> listed;
    };
    // Listing order is longest first, then lower tile, then lower offset, and a limit of 0 lists
    // none. Tile 2's two 5-cycle samples follow the 10-cycle one, at 40 and then 50.
    const std::vector<Case> cases = {
        {0, {}},
        {2, {{30, 2, 0}, {30, 5, 0}}},
        {100, {{30, 2, 0}, {30, 5, 0}, {10, 1, 0}, {5, 2, 40}, {5, 2, 50}}},
    };
    Query options;
    // Every tile's first sample starts at 0, so offsets equal the raw readings.
    options.shared_clock = true;
    for (const auto& c : cases) {
        options.sample_limit = c.limit;
        const QueryReport result = run(profile, options);
        EXPECT_EQ(result.matched_sample_count, 5U);
        std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> listed;
        for (const auto& s : result.samples) {
            listed.emplace_back(s.duration, s.physical_tile, s.offset);
        }
        EXPECT_EQ(listed, c.listed) << "sample_limit " << c.limit;
    }
}

TEST(Query, FullyTiedSamplesKeepVisitingOrder) {
    // One physical tile listed many times: the candidates tie on every key,
    // enough of them that only a stable sort keeps their order.
    std::vector<TileProfile> tiles;
    // Sixty-four tiles all report physical tile 7 and one 9-cycle sample at 0; only the kernel
    // name, their index, tells them apart.
    for (int i = 0; i < 64; ++i) {
        tiles.push_back(tile(7, {with_kernel(sample(StepKind::Compute, 0, 9), std::to_string(i))}));
    }
    Query options;
    options.sample_limit = 64;
    const QueryReport result = run(report(1, tiles), options);
    ASSERT_EQ(result.samples.size(), 64U);
    for (std::size_t i = 0; i < result.samples.size(); ++i) {
        EXPECT_EQ(result.samples[i].kernel, std::to_string(i));
    }
    // Each kernel forms its own group, and tile_count counts distinct physical tiles, so each
    // group has 1.
    ASSERT_EQ(result.groups.size(), 64U);
    EXPECT_EQ(result.groups[0].tile_count, 1U);
}

TEST(Query, LimitCutsGroupsOnly) {
    Query options;
    options.group_by = GroupBy::Metadata;
    options.metadata_key.emplace("block");
    options.sample_limit = 5;
    struct Case {
        std::optional<std::uint64_t> limit;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"1", "0"}}, {5, {"1", "0"}}, {1, {"1"}}, {0, {}}};
    for (const auto& c : cases) {
        options.limit = c.limit;
        const QueryReport result = run(block_tile(), options);
        EXPECT_EQ(group_names(result), c.names);
        EXPECT_EQ(result.matched_sample_count, 2U);
        EXPECT_EQ(result.samples.size(), 2U);
    }
}

TEST(SampleRecord, CopiesStepAndCroppedPlacement) {
    // Declared outside the block so that it outlives step; the comparison after the block relies
    // on the record holding its own strings rather than pointing into the step.
    std::optional<SampleRecord> record;
    {
        const CycleSample step = with_metadata(
            with_kernel(sample(StepKind::Synchronization, 100, 112, 6, 2), "", "barrier"),
            {{"reason", "ExchangeBarrier"}, {"n", "1"}, {"n", "1"}, {"", ""}});
        // A cut sample: listed with its cropped duration, not its own.
        record = sample_record(Candidate{3, 0, 7, &step.step});
    }
    // Metadata comes over in order, including duplicates and the empty name. The step's own 12
    // cycles play no part; the record carries the candidate's 7.
    const std::vector<MetadataEntry> metadata = {
        {"reason", "ExchangeBarrier"}, {"n", "1"}, {"n", "1"}, {"", ""}};
    EXPECT_EQ(*record, (SampleRecord{3, 0, 7, 6, 2, "synchronization", "barrier", "", metadata}));
}

// ---------------------------------------------------------------------------
// Group keys

TEST(GroupKey, EveryGrouping) {
    const CycleSample step =
        with_metadata(with_kernel(sample(StepKind::Exchange, 0, 1, 3, 10), "add", "layer/op"),
                      {{"block", "7"}, {"block", "8"}, {"", "unnamed"}, {"tag", "(missing)"}});
    const CycleSample bare = sample(StepKind::Idle, 0, 1, 0, 0);
    struct Case {
        GroupBy group_by;
        std::optional<std::string> key;
        const CycleSample* sample;
        std::uint32_t tile;
        GroupKey expected;
    };
    // Kind names are lowercase. An empty kernel becomes "(no kernel)", while an empty operation
    // stays empty. Phase names read phase/epoch. Metadata takes the first entry of the key,
    // case-sensitively, giving "(missing)" when the key is absent and also when that text is its
    // value. With no key set, the key is the empty name, which here finds the "unnamed" entry.
    const std::vector<Case> cases = {
        {GroupBy::Kind, std::nullopt, &step, 4, {"exchange", {}}},
        {GroupBy::Kind, std::nullopt, &bare, 4, {"idle", {}}},
        {GroupBy::Kernel, std::nullopt, &step, 4, {"add", {}}},
        {GroupBy::Kernel, std::nullopt, &bare, 4, {"(no kernel)", {}}},
        {GroupBy::Operation, std::nullopt, &step, 4, {"layer/op", {}}},
        {GroupBy::Operation, std::nullopt, &bare, 4, {"", {}}},
        {GroupBy::Phase, std::nullopt, &step, 4, {"phase 3/10", {{"epoch", "10"}, {"phase", "3"}}}},
        {GroupBy::Phase, std::nullopt, &bare, 4, {"phase 0/0", {{"epoch", "0"}, {"phase", "0"}}}},
        {GroupBy::Tile, std::nullopt, &step, 12, {"tile 12", {{"physicalTile", "12"}}}},
        {GroupBy::Tile,
         std::nullopt,
         &step,
         4294967295U,
         {"tile 4294967295", {{"physicalTile", "4294967295"}}}},
        {GroupBy::Metadata,
         "block",
         &step,
         4,
         {"7", {{"metadataKey", "block"}, {"metadataValue", "7"}}}},
        {GroupBy::Metadata,
         "Block",
         &step,
         4,
         {"(missing)", {{"metadataKey", "Block"}, {"metadataValue", "(missing)"}}}},
        {GroupBy::Metadata,
         "tag",
         &step,
         4,
         {"(missing)", {{"metadataKey", "tag"}, {"metadataValue", "(missing)"}}}},
        {GroupBy::Metadata,
         std::nullopt,
         &step,
         4,
         {"unnamed", {{"metadataKey", ""}, {"metadataValue", "unnamed"}}}},
        {GroupBy::Metadata,
         std::nullopt,
         &bare,
         4,
         {"(missing)", {{"metadataKey", ""}, {"metadataValue", "(missing)"}}}},
    };
    for (const auto& c : cases) {
        Query options;
        options.group_by = c.group_by;
        options.metadata_key = c.key;
        // The tile number is passed apart from the sample, so the Tile case can test the largest
        // uint32 without building a profile.
        const GroupKey key = group_key(options, c.tile, *c.sample);
        EXPECT_EQ(key.name, c.expected.name);
        EXPECT_EQ(key.dimensions, c.expected.dimensions) << c.expected.name;
    }
}

TEST(Query, GroupsShareNamesNotOrigins) {
    // Samples named alike fall together however the name came about; samples
    // named apart stay apart even where their numbers coincide.
    const ProfileReport profile =
        report(1, {tile(11, {with_metadata(with_kernel(sample(StepKind::Compute, 0, 10, 3, 0), ""),
                                           {{"block", "(missing)"}}),
                             with_kernel(sample(StepKind::Compute, 10, 30, 3, 1), "(no kernel)"),
                             with_kernel(sample(StepKind::Compute, 30, 40, 2, 1), "add")}),
                   tile(5, {with_metadata(with_kernel(sample(StepKind::Idle, 0, 5, 3, 0), "add"),
                                          {{"block", "1"}, {"block", "0"}})})});
    struct Case {
        GroupBy group_by;
        std::map<std::string, std::uint64_t> samples_by_name;
    };
    // Membership follows the name alone. The empty kernel and the literal "(no kernel)" share a
    // group, as do a missing block and a block valued "(missing)". Tile 5's first block entry,
    // "1", names its group, and phase 3/0 gathers samples from both tiles.
    const std::vector<Case> cases = {
        {GroupBy::Kernel, {{"(no kernel)", 2}, {"add", 2}}},
        {GroupBy::Kind, {{"compute", 3}, {"idle", 1}}},
        {GroupBy::Operation, {{"", 4}}},
        {GroupBy::Phase, {{"phase 3/0", 2}, {"phase 3/1", 1}, {"phase 2/1", 1}}},
        {GroupBy::Tile, {{"tile 11", 3}, {"tile 5", 1}}},
        {GroupBy::Metadata, {{"(missing)", 3}, {"1", 1}}},
    };
    for (const auto& c : cases) {
        Query options;
        options.group_by = c.group_by;
        options.metadata_key.emplace("block");
        options.shared_clock = true;
        const QueryReport result = run(profile, options);
        std::map<std::string, std::uint64_t> samples_by_name;
        for (const auto& group : result.groups) {
            samples_by_name[group.name] = group.sample_count;
        }
        EXPECT_EQ(samples_by_name, c.samples_by_name)
            << "group_by " << static_cast<int>(c.group_by);
    }
}

TEST(Query, GroupByMetadataOrdersLongerGroupFirst) {
    Query options;
    options.group_by = GroupBy::Metadata;
    options.metadata_key.emplace("block");
    // Group "1" covers 20 cycles against 10, so it leads although it starts later, at offset 10
    // rather than 0.
    const QueryReport result = run(block_tile(), options);
    ASSERT_EQ(group_names(result), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(result.groups[0].dimensions,
              (Dimensions{{"metadataKey", "block"}, {"metadataValue", "1"}}));
    EXPECT_EQ(result.groups[0].phase_cycles, 20U);
    EXPECT_EQ(result.groups[0].first_offset, 10U);
    EXPECT_EQ(result.groups[1].first_offset, 0U);
}

// ---------------------------------------------------------------------------
// Useful work

TEST(UsefulWork, ReadsTheFirstEntryOfEachName) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Entries entries;
        std::optional<UsefulWork> expected;
    };
    // Parsing accepts an exponent, a leading plus and negative zero. It rejects negatives,
    // infinity, values beyond double range, NaN, a leading space and words. Only the first entry
    // of each name is read, so an unparsable first "usefulCycles" fails despite a good one after
    // it, and a later one is ignored. Useful above physical fails; equal passes. Names are
    // case-sensitive.
    const std::vector<Case> cases = {
        {{{"usefulCycles", "5"}, {"physicalWorkCycles", "10"}}, UsefulWork{5.0, 10.0}},
        {{{"physicalWorkCycles", "2.5e1"}, {"x", "y"}, {"usefulCycles", "+.5"}},
         UsefulWork{0.5, 25.0}},
        {{{"usefulCycles", "10"}, {"physicalWorkCycles", "10"}}, UsefulWork{10.0, 10.0}},
        {{{"usefulCycles", "0"}, {"physicalWorkCycles", "0"}}, UsefulWork{0.0, 0.0}},
        {{{"usefulCycles", "-0"}, {"physicalWorkCycles", "0"}}, UsefulWork{0.0, 0.0}},
        {{{"usefulCycles", "11"}, {"physicalWorkCycles", "10"}}, std::nullopt},
        {{{"usefulCycles", "5"}}, std::nullopt},
        {{{"physicalWorkCycles", "10"}}, std::nullopt},
        {{{"usefulCycles", "-1"}, {"physicalWorkCycles", "10"}}, std::nullopt},
        {{{"usefulCycles", "5"}, {"physicalWorkCycles", "inf"}}, std::nullopt},
        {{{"usefulCycles", "5"}, {"physicalWorkCycles", "1e400"}}, std::nullopt},
        {{{"usefulCycles", "nan"}, {"physicalWorkCycles", "10"}}, std::nullopt},
        {{{"usefulCycles", " 5"}, {"physicalWorkCycles", "10"}}, std::nullopt},
        {{{"usefulCycles", "five"}, {"physicalWorkCycles", "10"}}, std::nullopt},
        {{{"usefulCycles", "x"}, {"usefulCycles", "5"}, {"physicalWorkCycles", "10"}},
         std::nullopt},
        {{{"usefulCycles", "5"}, {"physicalWorkCycles", "10"}, {"usefulCycles", "50"}},
         UsefulWork{5.0, 10.0}},
        {{{"UsefulCycles", "5"}, {"physicalWorkCycles", "10"}}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        CycleSample s = sample(StepKind::Compute, 0, 10);
        for (const auto& [name, value] : cases[i].entries) {
            s.step.metadata.push_back({name, value});
        }
        EXPECT_EQ(useful_work(s), cases[i].expected) << "case " << i;
    }
}

// ---------------------------------------------------------------------------
// Group statistics

TEST(GroupSummary, OverlappingSamplesOnTwoTiles) {
    const ProfileReport profile =
        report(1000, {tile(0, {with_kernel(sample(StepKind::Compute, 100, 120, 0), "add")}),
                      tile(1, {with_kernel(sample(StepKind::Compute, 100, 130, 1), "add")})});
    // Both tiles start at 100, so nothing is cropped. The union of [0, 20) and [0, 30) gives 30
    // phase cycles, which is 30 ms at 1000 Hz. Work is 50, and active tiles average 50/30.
    // Percentiles take index (n - 1) * p / 100 of the sorted durations, index 0 of [20, 30] for
    // both p50 and p95. Two different phases give phase_count 2.
    const QueryReport result = run(profile);
    ASSERT_EQ(result.groups.size(), 1U);
    const GroupSummary& add = result.groups[0];
    EXPECT_EQ(add.name, "add");
    EXPECT_TRUE(add.dimensions.empty());
    EXPECT_EQ(add.phase_cycles, 30U);
    EXPECT_DOUBLE_EQ(add.phase_ms, 30.0);
    EXPECT_EQ(add.work_cycles, 50U);
    EXPECT_EQ(add.average_active_tiles, 50.0 / 30.0);
    EXPECT_EQ(add.sample_count, 2U);
    EXPECT_EQ(add.tile_count, 2U);
    EXPECT_EQ(add.phase_count, 2U);
    EXPECT_EQ(add.mean_cycles, 25.0);
    EXPECT_EQ(add.p50_cycles, 20U);
    EXPECT_EQ(add.p95_cycles, 20U);
    EXPECT_EQ(add.maximum_cycles, 30U);
    EXPECT_EQ(add.first_offset, 0U);
    EXPECT_EQ(add.last_offset, 30U);
    // Without usefulCycles and physicalWorkCycles entries the useful figures stay zero and all
    // three ratios are absent.
    EXPECT_EQ(add.useful_cycles, 0.0);
    EXPECT_EQ(add.estimated_work_cycles, 0U);
    EXPECT_FALSE(add.useful_utilization || add.work_lane_occupancy ||
                 add.device_useful_utilization);
}

TEST(GroupSummary, BackToBackRepeatsOnTwoTiles) {
    const auto gemm = [](std::uint32_t start, std::uint32_t end) {
        return with_kernel(sample(StepKind::Compute, start, end), "gemm");
    };
    const ProfileReport profile = report(
        0, {tile(0, {gemm(100, 110), gemm(110, 120)}), tile(1, {gemm(100, 108), gemm(108, 116)})});
    // A clock of 0 gives phase_ms 0 rather than a division by it. Tile 0 covers [0, 20) and tile 1
    // [0, 16), so the union is 20, work is 36 and the average is 36 / 20 = 1.8 active tiles. Every
    // sample has phase 0, epoch 0.
    const QueryReport result = run(profile);
    ASSERT_EQ(result.groups.size(), 1U);
    EXPECT_EQ(result.groups[0].phase_cycles, 20U);
    EXPECT_EQ(result.groups[0].phase_ms, 0.0);
    EXPECT_EQ(result.groups[0].work_cycles, 36U);
    EXPECT_EQ(result.groups[0].average_active_tiles, 1.8);
    EXPECT_EQ(result.groups[0].phase_count, 1U);
}

// Offsets run past 32 bits when a sample starts late in the counter's range
// and outlasts it; such samples, and samples ending right at the 32-bit
// boundary, still join the union exactly.
TEST(GroupSummary, UnionOfSamplesEndingBeyondThirtyTwoBits) {
    // Takes 64-bit timeline points and truncates them to readings, so an end past 2^32 wraps: {top
    // - 1, top + 100} becomes readings 4294967295 and 100, a duration of 101.
    const auto k = [](std::uint64_t start, std::uint64_t end) {
        return with_kernel(sample(StepKind::Compute, static_cast<std::uint32_t>(start),
                                  static_cast<std::uint32_t>(end)),
                           "k");
    };
    constexpr std::uint64_t top = std::uint64_t{1} << 32U;
    // [start, end) on the timeline; every tile enters at 0 with an idle
    // sample, so nothing is cropped and offsets equal the readings before
    // they wrap.
    const std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> tiles = {
        {{top - 300, top - 1}, {top - 1, top + 100}},
        {{4'000'000'000, 4'100'000'000}},
        {{20, 30}, {4'050'000'000, 4'060'000'000}, {top - 200, top + 50}},
    };
    ProfileReport profile = report(0, {});
    std::vector<quarn_profile::CycleInterval> intervals;
    std::uint64_t work = 0;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        profile.tiles.push_back(
            tile(static_cast<std::uint32_t>(t), {sample(StepKind::Idle, 0, 5)}));
        for (const auto& [start, end] : tiles[t]) {
            profile.tiles.back().samples.push_back(k(start, end));
            intervals.push_back({start, end});
            work += end - start;
        }
    }
    // The expected phase cycles come from union_length over the unwrapped intervals, and work is
    // their summed lengths.
    const std::uint64_t covered = quarn_profile::union_length(intervals);
    for (const bool shared_clock : {false, true}) {
        Query options;
        options.shared_clock = shared_clock;
        options.kernel = "k";
        const QueryReport result = run(profile, options);
        ASSERT_EQ(result.groups.size(), 1U);
        EXPECT_EQ(result.groups[0].phase_cycles, covered);
        EXPECT_EQ(result.groups[0].work_cycles, work);
        // Tile 2's [20, 30) is the earliest "k" sample. The idle samples at 0 fall to the kernel
        // filter, yet as the comment above says they fix the entry at 0.
        EXPECT_EQ(result.groups[0].first_offset, 20U);
        EXPECT_EQ(result.groups[0].last_offset, top + 100);
        EXPECT_EQ(result.profile_span_cycles, top + 100);
    }
}

TEST(GroupSummary, UsefulWorkWithAndWithoutCrop) {
    struct Case {
        bool shared_clock;
        double useful;
        std::uint64_t estimated;
        std::uint64_t phase_cycles;
        std::uint64_t work_cycles;
        double utilization;
        double lane;
        double device;
    };
    // Shared: useful is 5 + 5 and estimated work is 20 + 40 = 60 over phase [0, 50). Utilization
    // is useful over estimated, 10/60; lane occupancy is useful over physical, 10/20; the device
    // figure is useful over phase cycles times tiles, 10 / (50 * 2). Cropped by 10: only tile 1's
    // annotation counts, giving 5/40, 5/10 and 5 / (40 * 2).
    const std::vector<Case> cases = {
        {true, 10.0, 60, 50, 60, 10.0 / 60.0, 0.5, 0.1},
        // The crop cuts tile 0's sample to 10 cycles: it keeps counting as work
        // but its annotation no longer describes what is left.
        {false, 5.0, 40, 40, 50, 0.125, 0.5, 5.0 / 80.0},
    };
    for (const auto& c : cases) {
        Query options;
        options.shared_clock = c.shared_clock;
        const QueryReport result = run(annotated_gemm(), options);
        ASSERT_EQ(result.groups.size(), 1U);
        const GroupSummary& gemm = result.groups[0];
        EXPECT_EQ(gemm.useful_cycles, c.useful);
        EXPECT_EQ(gemm.estimated_work_cycles, c.estimated);
        EXPECT_EQ(gemm.phase_cycles, c.phase_cycles);
        EXPECT_EQ(gemm.work_cycles, c.work_cycles);
        EXPECT_EQ(gemm.useful_utilization, c.utilization);
        EXPECT_EQ(gemm.work_lane_occupancy, c.lane);
        EXPECT_EQ(gemm.device_useful_utilization, c.device);
    }
}

TEST(GroupSummary, DeviceUtilisationCountsEveryTileOfTheReport) {
    ProfileReport profile = annotated_gemm();
    // A tile with no samples and one with only idle samples still count in the device figure's
    // denominator, making it 10 / (50 * 4) rather than 10 / (50 * 2).
    profile.tiles.push_back(tile(8));  // no samples
    profile.tiles.push_back(tile(9, {sample(StepKind::Idle, 100, 200)}));
    Query options;
    options.shared_clock = true;
    options.kernel = "gemm";
    const QueryReport result = run(profile, options);
    ASSERT_EQ(result.groups.size(), 1U);
    EXPECT_EQ(result.groups[0].device_useful_utilization, 10.0 / (50.0 * 4.0));
}

TEST(GroupSummary, UtilisationRatiosNeedTheirDenominators) {
    const auto annotated = [](std::uint32_t start, std::uint32_t end, const char* useful,
                              const char* physical) {
        return with_metadata(with_kernel(sample(StepKind::Compute, start, end), "k"),
                             {{"usefulCycles", useful}, {"physicalWorkCycles", physical}});
    };
    struct Case {
        const char* what;
        std::vector<CycleSample> samples;
        double useful;
        std::uint64_t estimated;
        std::optional<double> utilization;
        std::optional<double> lane;
        std::optional<double> device;
    };
    // Utilization needs estimated cycles above 0, and lane occupancy needs physical cycles above
    // 0: two zero-work samples give 0 / 30 but no lane figure. A sample with useful above physical
    // or an unparsable value is skipped whole and adds no estimated cycles. Ratios are not capped
    // at 1: 30 useful over 10 estimated cycles gives 3.0.
    const std::vector<Case> cases = {
        {"zero work declared",
         {annotated(0, 10, "0", "0"), annotated(10, 30, "0.0", "0e5")},
         0.0,
         30,
         0.0,
         std::nullopt,
         0.0},
        {"inconsistent and malformed skipped",
         {annotated(0, 10, "6", "5"), annotated(10, 30, "abc", "5"), annotated(30, 40, "4", "8")},
         4.0,
         10,
         0.4,
         0.5,
         4.0 / 40.0},
        {"declares more than measured", {annotated(0, 10, "30", "40")}, 30.0, 10, 3.0, 0.75, 3.0},
    };
    for (const auto& c : cases) {
        const QueryReport result = run(report(1, {tile(0, c.samples)}));
        ASSERT_EQ(result.groups.size(), 1U) << c.what;
        const GroupSummary& k = result.groups[0];
        EXPECT_EQ(k.useful_cycles, c.useful) << c.what;
        EXPECT_EQ(k.estimated_work_cycles, c.estimated) << c.what;
        EXPECT_EQ(k.useful_utilization, c.utilization) << c.what;
        EXPECT_EQ(k.work_lane_occupancy, c.lane) << c.what;
        EXPECT_EQ(k.device_useful_utilization, c.device) << c.what;
    }
}

TEST(GroupSummary, PercentilesOfSmallGroups) {
    struct Case {
        std::vector<std::uint32_t> lengths;
        std::uint32_t p50;
        std::uint32_t p95;
        std::uint32_t maximum;
        double mean;
        std::uint64_t last_offset;
    };
    // Samples run back to back from 0, so phase cycles equal the last offset and one tile is
    // active throughout. For lengths 1 to 10, p50 takes sorted index 9 * 50 / 100 = 4, which is 5,
    // and p95 takes index 8, which is 9. Arrival order does not matter.
    const std::vector<Case> cases = {
        {{7}, 7, 7, 7, 7.0, 7},
        {{10, 20}, 10, 10, 20, 15.0, 30},
        {{20, 10}, 10, 10, 20, 15.0, 30},
        {{3, 1, 2}, 2, 2, 3, 2.0, 6},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 5, 9, 10, 5.5, 55},
    };
    for (const auto& c : cases) {
        std::vector<CycleSample> samples;
        std::uint32_t cursor = 0;
        for (const std::uint32_t length : c.lengths) {
            samples.push_back(sample(StepKind::Compute, cursor, cursor + length));
            cursor += length;
        }
        const QueryReport result = run(report(1, {tile(0, samples)}));
        ASSERT_EQ(result.groups.size(), 1U);
        const GroupSummary& g = result.groups[0];
        EXPECT_EQ(g.p50_cycles, c.p50) << c.lengths.size();
        EXPECT_EQ(g.p95_cycles, c.p95) << c.lengths.size();
        EXPECT_EQ(g.maximum_cycles, c.maximum);
        EXPECT_EQ(g.mean_cycles, c.mean);
        EXPECT_EQ(g.first_offset, 0U);
        EXPECT_EQ(g.last_offset, c.last_offset);
        EXPECT_EQ(g.phase_cycles, c.last_offset);
        EXPECT_EQ(g.average_active_tiles, 1.0);
    }
}

// ---------------------------------------------------------------------------
// Group order

GroupSummary summary(std::string name, std::uint64_t figure, std::uint64_t first_offset) {
    GroupSummary s;
    s.name = std::move(name);
    s.phase_cycles = figure;
    s.work_cycles = figure;
    s.maximum_cycles = static_cast<std::uint32_t>(figure);
    s.sample_count = figure;
    s.first_offset = first_offset;
    return s;
}

TEST(CompareGroups, PrimaryFigureThenFirstOffsetThenName) {
    struct Case {
        SortBy sort_by;
        GroupSummary left;
        GroupSummary right;
        std::strong_ordering expected;
    };
    GroupSummary only_work = summary("a", 5, 0);
    only_work.work_cycles = 9;
    GroupSummary only_maximum = summary("a", 5, 0);
    only_maximum.maximum_cycles = 9;
    GroupSummary only_samples = summary("a", 5, 0);
    only_samples.sample_count = 9;
    GroupSummary only_phase = summary("a", 5, 0);
    only_phase.phase_cycles = 9;
    const auto less = std::strong_ordering::less;
    const auto greater = std::strong_ordering::greater;
    // PhaseCycles, WorkCycles, MaximumCycles and Samples sort larger first, while Name and
    // FirstOffset ascend. Ties go to the lower first offset and then to the name. Names compare
    // bytewise, so "Zeta" precedes "alpha", "add" precedes "add_f32" and "tile 2" follows "tile
    // 10". Only the chosen figure counts: under PhaseCycles a larger work figure is ignored.
    const std::vector<Case> cases = {
        {SortBy::PhaseCycles, summary("b", 9, 5), summary("a", 5, 0), less},
        {SortBy::PhaseCycles, summary("b", 5, 0), summary("a", 5, 1), less},
        {SortBy::PhaseCycles, summary("b", 5, 1), summary("a", 5, 1), greater},
        {SortBy::PhaseCycles, summary("a", 5, 1), summary("a", 5, 1), std::strong_ordering::equal},
        {SortBy::PhaseCycles, only_work, summary("b", 5, 0), less},  // tie: by name
        {SortBy::PhaseCycles, only_phase, summary("a", 5, 0), less},
        {SortBy::WorkCycles, only_work, summary("a", 5, 0), less},
        {SortBy::WorkCycles, only_phase, summary("b", 5, 0), less},
        {SortBy::MaximumCycles, only_maximum, summary("a", 5, 0), less},
        {SortBy::MaximumCycles, summary("a", 5, 0), only_maximum, greater},
        {SortBy::Samples, only_samples, summary("a", 5, 0), less},
        {SortBy::Samples, summary("b", 5, 3), summary("c", 5, 2), greater},
        {SortBy::Name, summary("b", 9, 0), summary("c", 1, 0), less},
        {SortBy::Name, summary("Zeta", 1, 5), summary("alpha", 9, 0), less},
        {SortBy::Name, summary("add", 1, 5), summary("add_f32", 9, 0), less},
        {SortBy::Name, summary("z", 1, 5), summary("\xc3\xa9", 1, 0), less},
        {SortBy::Name, summary("", 1, 5), summary("a", 1, 0), less},
        {SortBy::FirstOffset, summary("b", 1, 3), summary("a", 9, 5), less},
        {SortBy::FirstOffset, summary("tile 2", 9, 7), summary("tile 10", 1, 7), greater},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(compare_groups(cases[i].sort_by, cases[i].left, cases[i].right),
                  cases[i].expected)
            << "case " << i;
        // The order is antisymmetric.
        EXPECT_EQ(compare_groups(cases[i].sort_by, cases[i].right, cases[i].left),
                  0 <=> (compare_groups(cases[i].sort_by, cases[i].left, cases[i].right)))
            << "case " << i;
    }
}

TEST(Query, EveryOrdering) {
    // Kernels: "b" 2 x 10 cycles back to back (phase 20, work 20, max 10);
    // "a" 15 cycles on two tiles at once (phase 15, work 30, max 15);
    // "C" and "c" one sample of 18 cycles each at offset 22.
    const auto k = [](const char* kernel, std::uint32_t start, std::uint32_t end) {
        return with_kernel(sample(StepKind::Compute, start, end), kernel);
    };
    const ProfileReport profile =
        report(1, {tile(0, {k("b", 0, 10), k("b", 10, 20), k("c", 22, 40)}),
                   tile(1, {k("a", 0, 15), k("C", 22, 40)}), tile(2, {k("a", 0, 15)})});
    struct Case {
        SortBy sort_by;
        std::vector<std::string> names;
    };
    // By phase: b 20, C and c 18, a 15, with C before c by byte order. By work, a's 30 leads. By
    // samples, a and b tie at 2 with first offset 0, so the name puts a first. Every tile starts
    // at 0, so nothing is cropped.
    const std::vector<Case> cases = {
        {SortBy::PhaseCycles, {"b", "C", "c", "a"}},   {SortBy::WorkCycles, {"a", "b", "C", "c"}},
        {SortBy::MaximumCycles, {"C", "c", "a", "b"}}, {SortBy::Samples, {"a", "b", "C", "c"}},
        {SortBy::Name, {"C", "a", "b", "c"}},
    };
    for (const auto& c : cases) {
        Query options;
        options.sort_by = c.sort_by;
        EXPECT_EQ(group_names(run(profile, options)), c.names)
            << "sort_by " << static_cast<int>(c.sort_by);
    }
}

// ---------------------------------------------------------------------------
// Cross-check against a naive model

struct NaiveGroup {
    std::string name;
    Dimensions dimensions;
    std::vector<std::uint32_t> durations;
    std::set<std::uint32_t> tiles;
    // Distinct (phase, epoch) pairs, the count phase_count must equal.
    std::set<std::pair<std::uint32_t, std::uint32_t>> phases;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals;  // [start, end) of each sample
    std::uint64_t work = 0;
    double useful = 0.0;
    double physical = 0.0;
    // Cycles of the samples whose annotation was counted, the denominator for useful utilization.
    std::uint64_t estimated = 0;
    // Starts at the largest value so the first std::min takes the first sample's start.
    std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t last = 0;
};

// The random profiles write work figures as plain integers.
std::optional<std::pair<double, double>> naive_useful(const CycleSample& s) {
    std::optional<double> useful;
    std::optional<double> physical;
    for (const auto& entry : s.step.metadata) {
        // Only a name's first entry is read; later ones are skipped because the optional is
        // already set. std::stod would throw on a word, which the random profiles do not write.
        if (entry.name == "usefulCycles" && !useful) {
            useful = std::stod(entry.value);
        }
        if (entry.name == "physicalWorkCycles" && !physical) {
            physical = std::stod(entry.value);
        }
    }
    if (!useful || !physical || *useful > *physical) {
        return std::nullopt;
    }
    return std::make_pair(*useful, *physical);
}

// The cycles some interval covers: sorted by start, each adds what it
// reaches beyond the ones before.
std::uint64_t naive_covered(std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals) {
    // Sorting by start lets each interval add only what lies beyond reached: [0, 20) then [0, 30)
    // adds 20 and then 10, a total of 30. An interval inside those before it adds nothing.
    std::sort(intervals.begin(), intervals.end());
    std::uint64_t covered = 0;
    std::uint64_t reached = 0;
    for (const auto& [start, end] : intervals) {
        if (end > reached) {
            covered += end - std::max(start, reached);
            reached = end;
        }
    }
    return covered;
}

bool naive_match(const Query& q, std::uint32_t tile, const CycleSample& s, std::uint64_t offset,
                 std::uint32_t length) {
    if (q.kind && *q.kind != s.step.kind) {
        return false;
    }
    if (!q.tiles.empty() && q.tiles.count(tile) == 0) {
        return false;
    }
    if (!q.phases.empty() && q.phases.count(s.step.phase) == 0) {
        return false;
    }
    if (q.at_offset && (*q.at_offset < offset || *q.at_offset >= offset + length)) {
        return false;
    }
    for (const auto& filter : q.metadata) {
        bool found = false;
        for (const auto& entry : s.step.metadata) {
            // found stays true once set. A filter needs just one entry of its name whose value
            // equals its own, or any value when the filter has none.
            found = found ||
                    (entry.name == filter.name && (!filter.value || *filter.value == entry.value));
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

Query random_query(std::mt19937_64& rng) {
    Query q;
    // Codes come straight from integers and rely on the fixed numbering checked in
    // DefaultsAndCodes.
    q.group_by = static_cast<GroupBy>(pick(rng, 0, 5));
    q.sort_by = static_cast<SortBy>(pick(rng, 0, 4));
    q.shared_clock = pick(rng, 0, 1) == 0;
    if (pick(rng, 0, 1) == 0) {
        // Grouping by "usefulCycles" groups samples by the text of that annotation.
        q.metadata_key = pick(rng, 0, 1) == 0 ? "block" : "usefulCycles";
    }
    if (pick(rng, 0, 4) == 0) {
        q.kind = static_cast<StepKind>(pick(rng, 0, 3));
    }
    if (pick(rng, 0, 4) == 0) {
        q.phases = {pick(rng, 0, 2)};
    }
    if (pick(rng, 0, 4) == 0) {
        q.tiles = {pick(rng, 0, 8), pick(rng, 0, 8)};
    }
    if (pick(rng, 0, 5) == 0) {
        q.at_offset = pick(rng, 0, 200);
    }
    if (pick(rng, 0, 5) == 0) {
        q.metadata = {
            {"block", pick(rng, 0, 1) == 0 ? std::nullopt : std::optional<std::string>("1")}};
    }
    if (pick(rng, 0, 3) == 0) {
        q.limit = pick(rng, 0, 4);
    }
    q.sample_limit = pick(rng, 0, 2) == 0 ? 0 : pick(rng, 1, 80);
    return q;
}

// Work figures with a fraction: summed sample by sample, their total
// depends on the order of the additions.
void halve_useful_figures(ProfileReport& profile) {
    for (auto& t : profile.tiles) {
        for (auto& s : t.samples) {
            for (auto& entry : s.step.metadata) {
                if (entry.name == "usefulCycles" || entry.name == "physicalWorkCycles") {
                    // Turns "5" into "5.5". The naive model sums these in visiting order and
                    // compares with exact equality, so the query must reach the same double
                    // through both forms.
                    entry.value += ".5";
                }
            }
        }
    }
}

// Queries `profile` in both forms and checks every figure against a
// recomputation from first principles.
void check_against_naive(const ProfileReport& profile, const Query& q) {
    const QueryReport result = run(profile, q);

    // The crop is the initial entry span measured from the profile's cycle origin; the shared
    // clock uses none.
    const std::uint32_t base = quarn_profile::cycle_origin(profile);
    const std::uint64_t crop =
        q.shared_clock ? 0 : quarn_profile::initial_sample_entry_span(profile, base);
    std::map<std::string, NaiveGroup> groups;
    // (-duration, tile, offset, visit) sorts the listing naively.
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint64_t, std::size_t>> listing;
    std::vector<const CycleSample*> visited;
    std::uint64_t samples = 0;
    std::uint64_t matched = 0;
    std::uint64_t span = 0;
    for (const auto& t : profile.tiles) {
        for (const auto& s : t.samples) {
            ++samples;
            // Placement from first principles: whole timeline, then crop.
            const std::uint64_t raw_start = static_cast<std::uint32_t>(s.start_cycle - base);
            const std::uint64_t raw_end =
                raw_start + static_cast<std::uint32_t>(s.end_cycle - s.start_cycle);
            // Points before the crop clamp to 0, so a sample wholly inside it gets length 0 and is
            // skipped, though its end has already fed the span.
            const std::uint64_t start = raw_start > crop ? raw_start - crop : 0;
            const std::uint64_t end = raw_end > crop ? raw_end - crop : 0;
            span = std::max(span, end);
            const auto length = static_cast<std::uint32_t>(end - start);
            if (length == 0 || !naive_match(q, t.physical_tile, s, start, length)) {
                continue;
            }
            ++matched;
            const GroupKey key = group_key(q, t.physical_tile, s);
            NaiveGroup& g = groups[key.name];
            if (g.durations.empty()) {
                g.name = key.name;
                g.dimensions = key.dimensions;
            }
            EXPECT_EQ(g.dimensions, key.dimensions);
            g.durations.push_back(length);
            g.tiles.insert(t.physical_tile);
            g.phases.insert({s.step.phase, s.step.epoch});
            g.intervals.emplace_back(start, end);
            g.work += length;
            // Annotations count only for samples the crop left whole; a cut sample still adds to
            // work but not to useful, physical or estimated cycles.
            if (length == quarn_profile::duration(s)) {
                if (const auto work = naive_useful(s)) {
                    g.useful += work->first;
                    g.physical += work->second;
                    g.estimated += length;
                }
            }
            g.first = std::min(g.first, start);
            g.last = std::max(g.last, end);
            // The negated duration sorts longest first, and the visit index breaks full ties in
            // visiting order, as a stable sort would.
            listing.emplace_back(-static_cast<std::int64_t>(length), t.physical_tile, start,
                                 visited.size());
            visited.push_back(&s);
        }
    }
    EXPECT_EQ(result.tile_count, profile.tiles.size());
    EXPECT_EQ(result.sample_count, samples);
    EXPECT_EQ(result.matched_sample_count, matched);
    EXPECT_EQ(result.profile_span_cycles, span);

    // Groups: the expected set, each summary right, in a sorted order.
    const std::size_t expected_groups =
        q.limit ? std::min<std::size_t>(*q.limit, groups.size()) : groups.size();
    ASSERT_EQ(result.groups.size(), expected_groups);
    for (std::size_t i = 0; i < result.groups.size(); ++i) {
        const GroupSummary& got = result.groups[i];
        ASSERT_EQ(groups.count(got.name), 1U) << got.name;
        NaiveGroup& want = groups[got.name];
        std::sort(want.durations.begin(), want.durations.end());
        const std::size_t n = want.durations.size();
        EXPECT_EQ(got.dimensions, want.dimensions);
        EXPECT_EQ(got.sample_count, n);
        EXPECT_EQ(got.tile_count, want.tiles.size());
        EXPECT_EQ(got.phase_count, want.phases.size());
        EXPECT_EQ(got.phase_cycles, naive_covered(want.intervals));
        EXPECT_EQ(got.work_cycles, want.work);
        EXPECT_EQ(got.useful_cycles, want.useful);
        EXPECT_EQ(got.estimated_work_cycles, want.estimated);
        EXPECT_EQ(got.useful_utilization.has_value(), want.estimated > 0);
        EXPECT_EQ(got.work_lane_occupancy.has_value(), want.physical > 0.0);
        // The percentile rank is (n - 1) * p / 100 into the sorted durations, rounded down.
        EXPECT_EQ(got.p50_cycles, want.durations[(n - 1) * 50 / 100]);
        EXPECT_EQ(got.p95_cycles, want.durations[(n - 1) * 95 / 100]);
        EXPECT_EQ(got.maximum_cycles, want.durations.back());
        EXPECT_DOUBLE_EQ(got.mean_cycles, static_cast<double>(want.work) / static_cast<double>(n));
        EXPECT_EQ(got.first_offset, want.first);
        EXPECT_EQ(got.last_offset, want.last);
        if (i > 0) {
            // Neighbours must be strictly ordered; names are unique per group, and name is the
            // last tie-break.
            EXPECT_TRUE(std::is_lt(compare_groups(q.sort_by, result.groups[i - 1], got)));
        }
    }
    // With every group returned, the last one is not beaten by any group
    // cut off; with a limit, every dropped group sorts after the kept ones.
    if (!result.groups.empty()) {
        for (const auto& [name, group] : groups) {
            const bool kept = std::any_of(result.groups.begin(), result.groups.end(),
                                          [&](const auto& g) { return g.name == name; });
            if (!kept) {
                // Only the figures compare_groups reads are filled in; the other fields keep their
                // defaults.
                GroupSummary dropped;
                dropped.name = name;
                dropped.phase_cycles = naive_covered(group.intervals);
                dropped.work_cycles = group.work;
                dropped.maximum_cycles =
                    *std::max_element(group.durations.begin(), group.durations.end());
                dropped.sample_count = group.durations.size();
                dropped.first_offset = group.first;
                EXPECT_TRUE(std::is_gt(compare_groups(q.sort_by, dropped, result.groups.back())));
            }
        }
    }

    std::sort(listing.begin(), listing.end());
    // sample_limit caps the listing, and 0 lists nothing.
    const std::size_t listed = std::min<std::size_t>(q.sample_limit, listing.size());
    ASSERT_EQ(result.samples.size(), listed);
    for (std::size_t i = 0; i < listed; ++i) {
        const auto& [negative_length, t, offset, visit] = listing[i];
        const SampleRecord& got = result.samples[i];
        EXPECT_EQ(got.duration, -negative_length);
        EXPECT_EQ(got.physical_tile, t);
        EXPECT_EQ(got.offset, offset);
        EXPECT_EQ(got.kernel, visited[visit]->step.kernel);
        EXPECT_EQ(got.operation, visited[visit]->step.operation);
        // Metadata is compared by count only; its contents are checked in
        // SampleRecord.CopiesStepAndCroppedPlacement.
        EXPECT_EQ(got.metadata.size(), visited[visit]->step.metadata.size());
    }
}

TEST(QueryCrossCheck, MatchesNaiveRecomputation) {
    // A fixed seed makes every round reproducible, and SCOPED_TRACE names the round in any
    // failure.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Now and then a small pool of steps, so that a step recurs within
        // and across tiles, longer tiles, and fractional work figures.
        RandomProfileShape shape;
        // Two rounds in three draw their steps from a small pool, so steps repeat; every fifth
        // round gets fractional work figures.
        if (round % 3 != 0) {
            shape.step_pool = pick(rng, 1, 6);
            shape.max_samples_per_tile = 30;
        }
        ProfileReport profile = random_report(rng, shape);
        if (round % 5 == 0) {
            halve_useful_figures(profile);
        }
        check_against_naive(profile, random_query(rng));
    }
}

// Tiles long enough that the pass takes their samples in several blocks.
TEST(QueryCrossCheck, LongTilesMatchNaiveRecomputation) {
    std::mt19937_64 rng(515);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RandomProfileShape shape;
        shape.max_tiles = 3;
        shape.max_samples_per_tile = 3000;
        shape.max_sample_length = 12;
        shape.max_gap = 2;
        shape.step_pool = pick(rng, 1, 12);
        const ProfileReport profile = random_report(rng, shape);
        // Each round checks the default query as well as a random one on the same profile.
        check_against_naive(profile, Query{});
        check_against_naive(profile, random_query(rng));
    }
}

// Queries with many groups: more than the pass counts in multisets, so that
// it counts cycles in histograms and takes a second look at the samples; or,
// grouped by tile with tiles of their own, settles each group at the end of
// its visit. Tiles are shared or not, now and then out of time order, and
// samples long enough that ranks fall in buckets of many values.
TEST(QueryCrossCheck, ManyGroupsMatchNaiveRecomputation) {
    std::mt19937_64 rng(4242);
    for (int round = 0; round < 160; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RandomProfileShape shape;
        shape.max_tiles = 40;
        shape.max_samples_per_tile = 80;
        shape.max_sample_length = round % 2 == 0 ? 60 : 6000;
        shape.max_gap = round % 5 == 0 ? 0 : 6;
        shape.phases = 12;
        shape.epochs = 3;
        shape.operations = 40;
        shape.blocks = 30;
        shape.max_physical_tile = 60;
        // Two rounds in three give tiles unique physical numbers, every fourth round sets
        // disorder_odds to 3, and odd rounds use samples up to 6000 cycles long.
        shape.unique_tiles = round % 3 != 0;
        shape.disorder_odds = round % 4 == 0 ? 3 : 0;
        if (round % 2 == 1) {
            shape.step_pool = pick(rng, 20, 300);
        }
        ProfileReport profile = random_report(rng, shape);
        if (round % 7 == 0) {
            halve_useful_figures(profile);
        }
        Query q = random_query(rng);
        // Groupings with many groups, most of the time.
        const GroupBy many[] = {GroupBy::Tile, GroupBy::Phase, GroupBy::Operation,
                                GroupBy::Metadata};
        if (round % 4 != 3) {
            q.group_by = many[pick(rng, 0, 3)];
            q.metadata_key = "block";
        }
        check_against_naive(profile, q);
    }
}

// One group with more samples in one bucket than two bytes count, among
// enough groups to be counted in histograms; and one tile of many blocks.
TEST(QueryCrossCheck, CountsBeyondSixteenBitsMatchNaiveRecomputation) {
    std::vector<CycleSample> samples;
    std::uint32_t cursor = 1000;
    const auto add = [&](std::uint32_t phase, std::uint32_t length) {
        CycleSample s = sample(StepKind::Compute, cursor, cursor + length, phase);
        s.step.operation = "op" + std::to_string(phase);
        // An odd phase leaves one spare cycle after its sample while an even phase leaves none, so
        // the phase-0 samples run back to back.
        cursor += length + (phase % 2);
        samples.push_back(s);
    };
    // 70,000 phase-0 samples of 7 cycles put more than 65,535 samples into one length. Every
    // thousandth iteration adds a sample of about 40,000 cycles with a phase from 1 to 30. Then
    // 2,000 long phase-0 samples follow.
    for (std::uint32_t i = 0; i < 70'000; ++i) {
        add(0, 7);
        if (i % 1000 == 0) {
            add(1 + i / 1000 % 30, 40'000 + i % 777);
        }
    }
    for (std::uint32_t i = 0; i < 2'000; ++i) {
        add(0, 100'000 + i);
    }
    // Tile 4 holds a copy of one of tile 3's early samples, so phase and operation groups span
    // both tiles while tile groups differ greatly in size. The shared clock keeps tile 4's later
    // entry from cropping tile 3.
    ProfileReport profile = report(1'000'000'000, {tile(3, samples), tile(4, {samples[5]})});
    for (const GroupBy group_by : {GroupBy::Phase, GroupBy::Operation, GroupBy::Tile}) {
        Query q;
        q.group_by = group_by;
        q.shared_clock = true;
        check_against_naive(profile, q);
    }
}

TEST(QueryCrossCheck, FiltersNeverMoveTheSpanOrTheCounts) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        const ProfileReport profile = random_report(rng);
        Query q = random_query(rng);
        Query bare;
        bare.shared_clock = q.shared_clock;
        const QueryReport filtered = run(profile, q);
        const QueryReport all = run(profile, bare);
        // Filters change which samples match but never their placement: span, sample count and
        // tile count equal those of an unfiltered query on the same clock.
        EXPECT_EQ(filtered.profile_span_cycles, all.profile_span_cycles);
        EXPECT_EQ(filtered.sample_count, all.sample_count);
        EXPECT_EQ(filtered.tile_count, all.tile_count);
        EXPECT_LE(filtered.matched_sample_count, all.matched_sample_count);
        EXPECT_EQ(run(profile, q), filtered);  // same input, same result
    }
}

}  // namespace
