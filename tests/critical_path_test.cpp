#include "quarn_profile/critical_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "critical_path/two_ways.hpp"
#include "critical_path_properties.hpp"
#include "profile_builder.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/time_base.hpp"
#include "quarn_synth/candidate_run.hpp"
#include "quarn_synth/synthetic_profile.hpp"
#include "random_profile.hpp"
#include "step_role.hpp"

// Readable failure output.
namespace quarn_profile {

void PrintTo(const DelayCategory& category, std::ostream* out) {
    *out << category_kind_name(category.kind)
         << (category.kind == DelayCategoryKind::Kernel ? " " + category.kernel : "");
}

void PrintTo(const BarrierDelay& b, std::ostream* out) {
    *out << "{(" << b.epoch << ", " << b.phase << ") start " << b.superstep_start << " first "
         << b.first_arrival << " release " << b.release << " late " << b.late_tile << " tiles "
         << b.tiles << " wait " << b.total_wait_cycles << " delay " << b.barrier_delay_cycles
         << " costs";
    for (const auto& cost : b.delay_costs) {
        *out << " ";
        PrintTo(cost.category, out);
        *out << "=" << cost.cycles;
    }
    *out << "}";
}

void PrintTo(const CategoryDelay& c, std::ostream* out) {
    *out << "{";
    PrintTo(c.category, out);
    *out << " delay " << c.delay_cost_cycles << " path " << c.critical_path_cycles << " mean "
         << c.mean_cycles_per_tile << " imbalance " << c.imbalance_cycles << " saving "
         << (c.what_if_saving_cycles ? std::to_string(*c.what_if_saving_cycles) : "-") << "}";
}

void PrintTo(const TileDelay& t, std::ostream* out) {
    *out << "{tile " << t.physical_tile << " barriers " << t.barriers << " last " << t.times_last
         << " caused " << t.caused_wait_cycles << "/" << t.caused_delay_cycles << " slack "
         << t.slack_cycles << "}";
}

}  // namespace quarn_profile

namespace {

using namespace quarn_test;
using quarn_profile::BarrierDelay;
using quarn_profile::CategoryDelay;
using quarn_profile::critical_path;
using quarn_profile::CriticalPathOptions;
using quarn_profile::CriticalPathReport;
using quarn_profile::DelayCategory;
using quarn_profile::DelayCategoryKind;
using quarn_profile::DelayCost;
using quarn_profile::TileDelay;
using quarn_profile::Timeline;

CycleSample compute(std::string kernel, std::uint32_t start, std::uint32_t end,
                    std::uint32_t epoch = 0) {
    return with_kernel(sample(StepKind::Compute, start, end, 0, epoch), std::move(kernel));
}

CycleSample exchange(std::uint32_t phase, std::uint32_t start, std::uint32_t end,
                     std::uint32_t epoch = 0) {
    return sample(StepKind::Exchange, start, end, phase, epoch);
}

DelayCategory kernel(std::string name) {
    return DelayCategory{DelayCategoryKind::Kernel, std::move(name)};
}

const DelayCategory exchange_category{DelayCategoryKind::Exchange, {}};
const DelayCategory other_category{DelayCategoryKind::Other, {}};

const CategoryDelay& category_of(const CriticalPathReport& report, const DelayCategory& which) {
    for (const auto& category : report.categories) {
        if (category.category == which) {
            return category;
        }
    }
    ADD_FAILURE() << "no category " << testing::PrintToString(which);
    static const CategoryDelay missing;
    return missing;
}

// Both forms, checked to agree, and the report's properties.
CriticalPathReport analysed(const ProfileReport& r, const CriticalPathOptions& options = {}) {
    const CriticalPathReport result = critical_path(r, options);
    EXPECT_EQ(critical_path(quarn_profile::compact(r), options), result);
    const char* broken = broken_property(result, r.tiles.size(), options.timeline_start);
    EXPECT_EQ(broken, nullptr) << broken;
    return result;
}

// The worked example of docs/critical-path.md: three tiles, two barriers,
// tile 1 late at both.
ProfileReport three_tiles_two_barriers() {
    return report(
        1000,
        {tile(0, {compute("gemm", 0, 40), compute("add", 40, 50), exchange(1, 50, 90),
                  compute("gemm", 90, 130), barrier_sync(130, 150, 2)}),
         tile(1, {compute("gemm", 0, 60), compute("add", 60, 70), exchange(1, 70, 90),
                  compute("gemm", 90, 120), compute("add", 120, 140), barrier_sync(140, 150, 2)}),
         tile(2, {compute("gemm", 0, 30), compute("add", 30, 45), exchange(1, 55, 90),
                  compute("add", 90, 100), compute("gemm", 100, 125), barrier_sync(125, 150, 2)})});
}

TEST(CriticalPath, ThreeTilesTwoBarriersWorkedByHand) {
    const CriticalPathReport r = analysed(three_tiles_two_barriers());
    ASSERT_EQ(r.barriers.size(), 2U);
    // Barrier 1: arrivals 50, 70, 55. Tile 0 lags tile 1 by 20 gemm cycles;
    // tile 2 by 30 gemm cycles, while it spent more on add and 10 cycles
    // unrecorded: its 15 cycles of slack go to gemm.
    EXPECT_EQ(r.barriers[0], (BarrierDelay{0, 1, 0, 50, 70, 1, 3, 35, 15, {{kernel("gemm"), 35}}}));
    // Barrier 2, from the release at 70: arrivals 130, 140, 125, and every
    // tile spent 20 cycles finishing the exchange. Tile 0 lacks the late
    // tile's 20 add cycles (10 of slack to add); tile 2 lacks 5 gemm and 10
    // add cycles (its 15 of slack split 5 and 10).
    EXPECT_EQ(r.barriers[1],
              (BarrierDelay{
                  0, 2, 70, 125, 140, 1, 3, 25, 10, {{kernel("add"), 20}, {kernel("gemm"), 5}}}));

    ASSERT_EQ(r.categories.size(), 4U);
    EXPECT_EQ(r.categories[0].category, kernel("gemm"));
    EXPECT_EQ(r.categories[0].delay_cost_cycles, 40U);
    EXPECT_EQ(r.categories[0].critical_path_cycles, 90U);
    EXPECT_DOUBLE_EQ(r.categories[0].mean_cycles_per_tile, 130.0 / 3 + 95.0 / 3);
    EXPECT_DOUBLE_EQ(r.categories[0].imbalance_cycles, 15.0);
    // At its median (40, then 30) gemm lets barrier 1 release at 55.
    EXPECT_EQ(r.categories[0].what_if_saving_cycles, 15U);
    EXPECT_EQ(r.categories[1].category, kernel("add"));
    EXPECT_EQ(r.categories[1].delay_cost_cycles, 20U);
    EXPECT_EQ(r.categories[1].critical_path_cycles, 30U);
    // At barrier 2 add runs 20 and 10 cycles: at the lower median, 10, tile
    // 1 arrives at 130 with tile 0.
    EXPECT_EQ(r.categories[1].what_if_saving_cycles, 10U);
    // Exchange and other wait for nothing; ties go to category order.
    EXPECT_EQ(r.categories[2].category, exchange_category);
    EXPECT_EQ(r.categories[2].critical_path_cycles, 20U);
    EXPECT_DOUBLE_EQ(r.categories[2].imbalance_cycles, 0.0);
    EXPECT_EQ(r.categories[2].what_if_saving_cycles, std::nullopt);
    EXPECT_EQ(r.categories[3].category, other_category);
    EXPECT_DOUBLE_EQ(r.categories[3].mean_cycles_per_tile, 10.0 / 3);

    EXPECT_EQ(r.tiles, (std::vector<TileDelay>{{0, 2, 0, 0, 0, 30, 15.0},
                                               {1, 2, 2, 60, 25, 0, 0.0},
                                               {2, 2, 0, 0, 0, 30, 15.0}}));
    EXPECT_EQ(r.run.critical_path_cycles, 140U);
    EXPECT_EQ(r.run.tile_cycles, 420U);
    EXPECT_EQ(r.run.total_wait_cycles, 60U);
    EXPECT_DOUBLE_EQ(r.run.wait_share, 60.0 / 420.0);
    EXPECT_EQ(r.arrivals.row_begin, (std::vector<std::size_t>{0, 3, 6}));
    EXPECT_EQ(r.arrivals.entries[5], (quarn_profile::TileArrival{2, 125, 0}));
}

// A tile that records its wait as a synchronization and then an exchange
// stopped working when the synchronization began; `exchange_boundaries`
// measures the barrier by the exchange starts instead.
TEST(CriticalPath, ASynchronizationBeforeTheExchangeIsTheArrival) {
    const ProfileReport r =
        report(1, {tile(0, {compute("k", 0, 30), barrier_sync(30, 60, 1), exchange(1, 60, 80)}),
                   tile(1, {compute("k", 0, 50), barrier_sync(50, 60, 1), exchange(1, 60, 80)})});
    const CriticalPathReport path = analysed(r);
    ASSERT_EQ(path.barriers.size(), 1U);
    EXPECT_EQ(path.barriers[0], (BarrierDelay{0, 1, 0, 30, 50, 1, 2, 20, 20, {{kernel("k"), 20}}}));
    const auto boundaries = quarn_profile::exchange_boundaries(r);
    ASSERT_EQ(boundaries.size(), 1U);
    EXPECT_EQ(boundaries[0].last_entry, 60U);
    EXPECT_EQ(boundaries[0].last_arriving_tile, 0U);
}

// Counters that wrap inside a sample, with the crop and on the shared clock:
// tile 1 starts recording 4 cycles after tile 0.
TEST(CriticalPath, WrappedCountersOnBothTimelines) {
    const ProfileReport r =
        report(1, {tile(0, {compute("k", 4294967290U, 10), exchange(1, 10, 30)}),
                   tile(1, {compute("k", 4294967294U, 20), exchange(1, 20, 30)})});
    struct Case {
        bool shared_clock;
        BarrierDelay barrier;
    };
    const std::vector<Case> cases = {
        // Cropped: k runs [0, 12) and [0, 22).
        {false, BarrierDelay{0, 1, 0, 12, 22, 1, 2, 10, 10, {{kernel("k"), 10}}}},
        // Shared clock: k runs [0, 16) and [4, 26); the late tile's 4 cycles
        // before it started recording are other, and 4 of the 10 go there.
        {true,
         BarrierDelay{0, 1, 0, 16, 26, 1, 2, 10, 10, {{kernel("k"), 6}, {other_category, 4}}}},
    };
    for (const auto& c : cases) {
        CriticalPathOptions options;
        options.shared_clock = c.shared_clock;
        const CriticalPathReport path = analysed(r, options);
        ASSERT_EQ(path.barriers.size(), 1U);
        EXPECT_EQ(path.barriers[0], c.barrier) << "shared clock " << c.shared_clock;
    }
}

// Equal tiles, ties in arrival and in apportionment, and tiles that skip a
// barrier.
TEST(CriticalPath, EqualTilesTiesAndAbsentTiles) {
    {
        SCOPED_TRACE("every tile equally fast");
        const auto path =
            analysed(report(1, {tile(5, {compute("k", 0, 10), exchange(1, 10, 20)}),
                                tile(3, {compute("k", 0, 10), exchange(1, 10, 20)})}));
        ASSERT_EQ(path.barriers.size(), 1U);
        // Of equal arrivals the tile listed first is late; nobody waits.
        EXPECT_EQ(path.barriers[0], (BarrierDelay{0, 1, 0, 10, 10, 5, 2, 0, 0, {}}));
        EXPECT_EQ(category_of(path, kernel("k")).what_if_saving_cycles, 0U);
        EXPECT_EQ(path.run.wait_share, 0.0);
    }
    {
        SCOPED_TRACE("one cycle of slack between two equal excesses");
        // The late tile ran b then a, 10 cycles each; the other 5 of each and
        // 9 unrecorded: half a cycle each, and category order gives it to a.
        const auto path = analysed(
            report(1, {tile(0, {compute("b", 0, 10), compute("a", 10, 20), exchange(1, 20, 30)}),
                       tile(1, {compute("b", 0, 5), compute("a", 5, 10), exchange(1, 19, 30)})}));
        ASSERT_EQ(path.barriers.size(), 1U);
        EXPECT_EQ(path.barriers[0].delay_costs, (std::vector<DelayCost>{{kernel("a"), 1}}));
    }
    {
        SCOPED_TRACE("a tile without a sample of a barrier takes no part in it");
        const auto path = analysed(
            report(1, {tile(0, {compute("k", 0, 10), exchange(1, 10, 20), exchange(2, 30, 40)}),
                       tile(1, {compute("k", 0, 50), exchange(2, 50, 60)})}));
        ASSERT_EQ(path.barriers.size(), 2U);
        EXPECT_EQ(path.barriers[0], (BarrierDelay{0, 1, 0, 10, 10, 0, 1, 0, 0, {}}));
        // Tile 1's superstep of barrier 2 starts at barrier 1's release, in
        // the middle of its 40 cycles of k; tile 0 spent its 20 on exchange
        // and a gap, where tile 1 spent nothing.
        EXPECT_EQ(path.barriers[1],
                  (BarrierDelay{0, 2, 10, 30, 50, 1, 2, 20, 20, {{kernel("k"), 20}}}));
        EXPECT_EQ(path.tiles[1].barriers, 1U);
    }
    {
        SCOPED_TRACE("no barrier at all");
        const auto path = analysed(report(1, {tile(0, {compute("k", 0, 10)}), tile(1)}));
        EXPECT_TRUE(path.barriers.empty());
        EXPECT_TRUE(path.categories.empty());
        EXPECT_EQ(path.run, quarn_profile::RunDelay{});
        EXPECT_EQ(path.tiles, (std::vector<TileDelay>{{0, 0, 0, 0, 0, 0, std::nullopt},
                                                      {1, 0, 0, 0, 0, 0, std::nullopt}}));
    }
}

// A part of a profile on the whole profile's timeline: the second barrier's
// samples alone, with the time base of the whole and the superstep starting
// at the first release.
TEST(CriticalPath, AnExplicitTimeBaseKeepsThePartOnTheWholeTimeline) {
    const ProfileReport whole = three_tiles_two_barriers();
    ProfileReport part = whole;
    for (auto& t : part.tiles) {
        t.samples.erase(t.samples.begin(), t.samples.begin() + 2);
    }
    CriticalPathOptions options;
    options.timeline = quarn_profile::analysis_timeline(whole, false);
    options.timeline_start = 70;
    const auto path = analysed(part, options);
    ASSERT_EQ(path.barriers.size(), 2U);
    EXPECT_EQ(path.barriers[1], analysed(whole).barriers[1]);
    EXPECT_EQ(path.run.critical_path_cycles, 70U);
}

// A tile the generator makes late at every barrier is the straggler: the
// tile last most often and the one that caused most wait, put down to the
// unrecorded time before its arrivals. It is not last everywhere: in about
// one superstep in ten some tile of the base runs a kernel several times
// its length, which 3000 cycles do not make up for.
TEST(CriticalPath, TilesMadeLateAreFoundAsStragglers) {
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const auto base = quarn_synth::synthetic_profile({seed, 16, 6'000, 1'000'000});
        quarn_synth::CandidateChanges changes;
        changes.seed = seed;
        const auto late = static_cast<std::uint32_t>(seed * 7 % 16);
        changes.late_tiles = {{late, 3'000}};
        const auto report = critical_path(quarn_synth::candidate_run(base, changes));
        ASSERT_FALSE(report.barriers.empty());
        for (const auto more : {&TileDelay::caused_wait_cycles, &TileDelay::times_last}) {
            const auto straggler = std::max_element(
                report.tiles.begin(), report.tiles.end(),
                [more](const TileDelay& a, const TileDelay& b) { return a.*more < b.*more; });
            EXPECT_EQ(straggler->physical_tile, late);
            EXPECT_GE(straggler->times_last * 4, report.barriers.size() * 3);
        }
        EXPECT_EQ(report.categories.front().category, other_category);
    }
}

// ---------------------------------------------------------------------------
// The definition, done plainly: every barrier recomputed from the per-tile
// sample lists, every tile's superstep from all its samples.

__extension__ typedef unsigned __int128 Wide;

struct ModelBarrier {
    std::uint32_t epoch = 0;
    std::uint32_t phase = 0;
    std::map<std::size_t, std::uint64_t> arrivals;  // by tile index
    std::uint64_t release = 0;
    std::size_t late = 0;
};

// Cycles per category of tile `t` in [start, end).
std::map<DelayCategory, std::uint64_t> model_activity(const TileProfile& t, const Timeline& base,
                                                      std::uint64_t start, std::uint64_t end) {
    std::map<DelayCategory, std::uint64_t> cycles;
    std::uint64_t recorded = 0;
    for (const auto& s : t.samples) {
        const auto placed = quarn_profile::detail::place_sample(s, base.origin, base.crop);
        const std::uint64_t from = std::max(placed.offset, start);
        const std::uint64_t to = std::min(placed.end, end);
        if (to <= from) {
            continue;
        }
        if (quarn_profile::detail::step_role(s.step) == quarn_profile::detail::StepRole::Compute) {
            cycles[kernel(s.step.kernel)] += to - from;
            recorded += to - from;
        } else if (s.step.kind == StepKind::Exchange) {
            cycles[exchange_category] += to - from;
            recorded += to - from;
        }
    }
    cycles[other_category] = end - start > recorded ? end - start - recorded : 0;
    return cycles;
}

CriticalPathReport model_critical_path(const ProfileReport& r, const Timeline& base,
                                       std::uint64_t timeline_start) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, ModelBarrier> found;
    for (std::size_t t = 0; t < r.tiles.size(); ++t) {
        for (const auto& s : r.tiles[t].samples) {
            if (quarn_profile::is_exchange_boundary(s)) {
                ModelBarrier& b = found[{s.step.epoch, s.step.phase}];
                b.epoch = s.step.epoch;
                b.phase = s.step.phase;
                b.arrivals.try_emplace(
                    t, quarn_profile::detail::place_sample(s, base.origin, base.crop).offset);
            }
        }
    }
    std::vector<ModelBarrier> barriers;
    for (auto& [key, b] : found) {
        for (const auto& [t, arrival] : b.arrivals) {
            if (arrival > b.release || t == b.arrivals.begin()->first) {
                b.release = arrival;
                b.late = t;
            }
        }
        barriers.push_back(b);
    }
    std::sort(barriers.begin(), barriers.end(), [](const auto& a, const auto& b) {
        return std::tie(a.release, a.epoch, a.phase) < std::tie(b.release, b.epoch, b.phase);
    });

    CriticalPathReport result;
    result.tiles.resize(r.tiles.size());
    for (std::size_t t = 0; t < r.tiles.size(); ++t) {
        result.tiles[t].physical_tile = r.tiles[t].physical_tile;
    }
    std::map<DelayCategory, CategoryDelay> categories;
    std::map<DelayCategory, bool> seen;
    std::uint64_t start = timeline_start;
    for (const ModelBarrier& b : barriers) {
        BarrierDelay out;
        out.epoch = b.epoch;
        out.phase = b.phase;
        out.superstep_start = start;
        out.release = b.release;
        out.late_tile = r.tiles[b.late].physical_tile;
        out.tiles = b.arrivals.size();
        std::vector<std::uint64_t> sorted;
        for (const auto& [t, arrival] : b.arrivals) {
            sorted.push_back(arrival);
        }
        std::sort(sorted.rbegin(), sorted.rend());
        out.first_arrival = sorted.back();
        out.barrier_delay_cycles = sorted.size() > 1 ? sorted[0] - sorted[1] : 0;

        std::map<std::size_t, std::map<DelayCategory, std::uint64_t>> activity;
        for (const auto& [t, arrival] : b.arrivals) {
            activity[t] = model_activity(r.tiles[t], base, start, std::max(start, arrival));
        }
        // The late tile's categories, in category order (the map's).
        std::vector<std::pair<DelayCategory, std::uint64_t>> late;
        for (const auto& [category, cycles] : activity[b.late]) {
            if (cycles > 0 || category.kind != DelayCategoryKind::Kernel) {
                late.emplace_back(category, cycles);
            }
        }
        std::map<DelayCategory, std::uint64_t> costs;
        for (const auto& [t, arrival] : b.arrivals) {
            const std::uint64_t slack = b.release - arrival;
            out.total_wait_cycles += slack;
            result.tiles[t].barriers += 1;
            result.tiles[t].slack_cycles += slack;
            if (slack == 0) {
                continue;
            }
            std::vector<std::uint64_t> excess;
            std::uint64_t sum = 0;
            for (const auto& [category, cycles] : late) {
                const std::uint64_t own = activity[t][category];
                excess.push_back(cycles > own ? cycles - own : 0);
                sum += excess.back();
            }
            if (sum == 0) {
                costs[other_category] += slack;
                continue;
            }
            std::vector<std::uint64_t> remainder;
            std::uint64_t left = slack;
            for (std::size_t i = 0; i < late.size(); ++i) {
                const Wide product = Wide{slack} * excess[i];
                costs[late[i].first] += static_cast<std::uint64_t>(product / sum);
                left -= static_cast<std::uint64_t>(product / sum);
                remainder.push_back(static_cast<std::uint64_t>(product % sum));
            }
            std::vector<std::size_t> order(late.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                order[i] = i;
            }
            std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
                return remainder[x] > remainder[y];
            });
            for (std::size_t i = 0; i < left; ++i) {
                costs[late[order[i]].first] += 1;
            }
        }
        for (const auto& [category, cycles] : costs) {
            if (cycles > 0) {
                out.delay_costs.push_back({category, cycles});
            }
        }
        std::stable_sort(
            out.delay_costs.begin(), out.delay_costs.end(),
            [](const DelayCost& x, const DelayCost& y) { return x.cycles > y.cycles; });

        // Per category over the barrier's tiles.
        std::map<DelayCategory, std::uint64_t> sums;
        for (const auto& [t, cycles] : activity) {
            for (const auto& [category, c] : cycles) {
                sums[category] += c;
                seen[category] = seen[category] || c > 0;
            }
        }
        for (const auto& [category, sum] : sums) {
            CategoryDelay& row = categories[category];
            row.category = category;
            row.mean_cycles_per_tile +=
                static_cast<double>(sum) / static_cast<double>(b.arrivals.size());
        }
        for (const auto& [category, cycles] : late) {
            CategoryDelay& row = categories[category];
            row.category = category;
            row.critical_path_cycles += cycles;
            row.delay_cost_cycles += costs[category];
            if (category.kind != DelayCategoryKind::Kernel) {
                continue;
            }
            // The kernel at its median, over the tiles that ran it.
            std::vector<std::uint64_t> ran;
            for (const auto& [t, own] : activity) {
                if (own.count(category) != 0 && own.at(category) > 0) {
                    ran.push_back(own.at(category));
                }
            }
            std::sort(ran.begin(), ran.end());
            const std::uint64_t median = ran[(ran.size() - 1) * 50 / 100];
            std::uint64_t release = 0;
            for (const auto& [t, arrival] : b.arrivals) {
                const std::uint64_t own =
                    activity[t].count(category) != 0 ? activity[t][category] : 0;
                const std::uint64_t cut = own > median ? own - median : 0;
                const std::uint64_t room = arrival > start ? arrival - start : 0;
                release = std::max(release, arrival - std::min(cut, room));
            }
            row.what_if_saving_cycles = row.what_if_saving_cycles.value_or(0) + b.release - release;
        }
        result.tiles[b.late].times_last += 1;
        result.tiles[b.late].caused_wait_cycles += out.total_wait_cycles;
        result.tiles[b.late].caused_delay_cycles += out.barrier_delay_cycles;
        result.run.total_wait_cycles += out.total_wait_cycles;

        const std::size_t row_start = result.arrivals.entries.size();
        for (const auto& [t, arrival] : b.arrivals) {
            result.arrivals.entries.push_back(
                {static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(arrival),
                 static_cast<std::uint32_t>(arrival - out.first_arrival)});
        }
        result.arrivals.row_begin.push_back(row_start + b.arrivals.size());
        start = std::max(start, b.release);
        result.barriers.push_back(std::move(out));
    }
    for (auto& [category, row] : categories) {
        if (!seen[category] && row.delay_cost_cycles == 0) {
            continue;
        }
        row.imbalance_cycles =
            static_cast<double>(row.critical_path_cycles) - row.mean_cycles_per_tile;
        if (category.kind == DelayCategoryKind::Kernel) {
            row.what_if_saving_cycles = row.what_if_saving_cycles.value_or(0);
        }
        result.categories.push_back(row);
    }
    std::stable_sort(result.categories.begin(), result.categories.end(),
                     [](const CategoryDelay& x, const CategoryDelay& y) {
                         return x.delay_cost_cycles > y.delay_cost_cycles;
                     });
    for (auto& t : result.tiles) {
        if (t.barriers > 0) {
            t.mean_slack_cycles =
                static_cast<double>(t.slack_cycles) / static_cast<double>(t.barriers);
            result.run.tiles += 1;
        }
    }
    result.run.barriers = result.barriers.size();
    if (!barriers.empty() && barriers.back().release > timeline_start) {
        result.run.critical_path_cycles = barriers.back().release - timeline_start;
    }
    result.run.tile_cycles = result.run.critical_path_cycles * result.run.tiles;
    if (result.run.tile_cycles != 0) {
        result.run.wait_share = static_cast<double>(result.run.total_wait_cycles) /
                                static_cast<double>(result.run.tile_cycles);
    }
    return result;
}

// Samples out of order and overlapping: the analysis then sorts the tile.
void disorder(std::mt19937_64& rng, ProfileReport& r) {
    for (auto& t : r.tiles) {
        if (t.samples.size() < 2 || pick(rng, 0, 2) != 0) {
            continue;
        }
        if (pick(rng, 0, 1) == 0) {
            std::swap(t.samples[pick(rng, 0, static_cast<std::uint32_t>(t.samples.size() - 1))],
                      t.samples[pick(rng, 0, static_cast<std::uint32_t>(t.samples.size() - 1))]);
        } else {
            auto& s = t.samples[pick(rng, 0, static_cast<std::uint32_t>(t.samples.size() - 1))];
            s.end_cycle += pick(rng, 1, 200);
        }
    }
}

// Options drawn for `r`: either clock, one time in five a time base of their
// own (the origin moved back, a crop up to `crop`), one in five a later
// timeline start (up to `start`); `base` is the timeline they measure on.
CriticalPathOptions random_options(std::mt19937_64& rng, const ProfileReport& r, std::uint32_t crop,
                                   std::uint32_t start, Timeline& base) {
    CriticalPathOptions options;
    options.shared_clock = pick(rng, 0, 1) == 0;
    base = quarn_profile::analysis_timeline(r, options.shared_clock);
    if (pick(rng, 0, 4) == 0) {
        base.origin -= pick(rng, 0, 20);
        base.crop = pick(rng, 0, crop);
        options.timeline = base;
    }
    if (pick(rng, 0, 4) == 0) {
        options.timeline_start = pick(rng, 0, start);
    }
    return options;
}

// The real function against the model on random profiles of every shape the
// passes tell apart: barriers met twice on a tile, shared physical tiles,
// tiles out of order, crops, explicit time bases and later timeline starts.
TEST(CriticalPath, RandomProfilesMatchTheDefinition) {
    std::mt19937_64 rng(20261213);
    for (int round = 0; round < 1500; ++round) {
        RandomProfileShape shape;
        shape.max_tiles = 6;
        shape.max_samples_per_tile = 30;
        shape.phases = pick(rng, 1, 4);
        shape.step_pool = pick(rng, 0, 3) == 0 ? 0 : pick(rng, 2, 10);
        ProfileReport r = random_report(rng, shape);
        if (pick(rng, 0, 3) == 0) {
            disorder(rng, r);
        }
        Timeline base;
        const CriticalPathOptions options = random_options(rng, r, 40, 200, base);
        SCOPED_TRACE(testing::Message() << "round " << round);
        const CriticalPathReport expected = model_critical_path(r, base, options.timeline_start);
        ASSERT_EQ(analysed(r, options), expected);
    }
}

// Supersteps in lock step on `tiles` tiles: in each, every tile runs gemm
// for a drawn length (from one of a few lengths, so that many are equal, or
// from a spread `spread` wide) and sometimes add, then arrives at an
// exchange that ends after the last arrival.
ProfileReport lock_step(std::mt19937_64& rng, std::uint32_t tiles, std::uint32_t supersteps,
                        std::uint32_t spread) {
    std::vector<TileProfile> lists(tiles);
    std::uint32_t start = pick(rng, 0, 100);
    for (std::uint32_t s = 0; s < supersteps; ++s) {
        const std::uint32_t low = pick(rng, 1, 5000);
        const bool few = pick(rng, 0, 2) == 0;
        std::vector<std::uint32_t> arrivals;
        for (std::uint32_t t = 0; t < tiles; ++t) {
            const std::uint32_t gemm = few ? low + 7 * pick(rng, 0, 2) : low + pick(rng, 0, spread);
            std::uint32_t at = start + gemm;
            lists[t].samples.push_back(compute("gemm", start, at));
            if (pick(rng, 0, 3) == 0) {
                lists[t].samples.push_back(compute("add", at, at + pick(rng, 1, 300)));
                at = lists[t].samples.back().end_cycle;
            }
            arrivals.push_back(at);
        }
        const std::uint32_t end = *std::max_element(arrivals.begin(), arrivals.end()) + 10;
        for (std::uint32_t t = 0; t < tiles; ++t) {
            lists[t].samples.push_back(exchange(s + 1, arrivals[t], end));
        }
        start = end;
    }
    ProfileReport r;
    r.clock_hz = 1000;
    for (std::uint32_t t = 0; t < tiles; ++t) {
        lists[t].physical_tile = t;
        r.tiles.push_back(std::move(lists[t]));
    }
    return r;
}

// The same on the shapes that take the analysis off its small paths: many
// tiles running one kernel in a superstep, whose median is then found by
// counting rather than by comparisons, and samples millions of cycles long,
// whose waits are split by exact division rather than through a reciprocal.
TEST(CriticalPath, ManyTilesAndLongSamplesMatchTheDefinition) {
    std::mt19937_64 rng(20261214);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const std::uint32_t spread = std::uint32_t{1} << pick(rng, 0, 20);
        const ProfileReport many = lock_step(rng, pick(rng, 40, 300), pick(rng, 1, 4), spread);
        ASSERT_EQ(analysed(many),
                  model_critical_path(many, quarn_profile::analysis_timeline(many, false), 0));

        RandomProfileShape shape;
        shape.max_tiles = 6;
        shape.max_samples_per_tile = 30;
        shape.max_sample_length = std::uint32_t{1} << 26;
        shape.max_gap = std::uint32_t{1} << 20;
        shape.step_pool = pick(rng, 2, 5);
        const ProfileReport r = random_report(rng, shape);
        CriticalPathOptions options;
        options.shared_clock = pick(rng, 0, 1) == 0;
        const Timeline base = quarn_profile::analysis_timeline(r, options.shared_clock);
        ASSERT_EQ(analysed(r, options), model_critical_path(r, base, 0));
    }
}

// Tiles are measured in groups of 256, each group going through a block of
// 64 barriers in release order before the next block: many tiles, each
// taking part in a few of up to 240 barriers, some out of order, check that
// a barrier's figures gather across groups, that a tile's walk picks up
// where its previous superstep left it, also in the next block, and that
// the blocks' rows of the arrival table land in place.
TEST(CriticalPath, TilesAcrossMeasuringGroupsMatchTheDefinition) {
    std::mt19937_64 rng(20261215);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        RandomProfileShape shape;
        shape.max_tiles = pick(rng, 257, 600);
        shape.max_samples_per_tile = 25;
        shape.phases = pick(rng, 2, 12);
        shape.epochs = pick(rng, 1, 20);
        shape.step_pool = pick(rng, 4, 600);
        shape.disorder_odds = pick(rng, 0, 1) == 0 ? 0 : 9;
        const ProfileReport r = random_report(rng, shape);
        CriticalPathOptions options;
        options.shared_clock = pick(rng, 0, 1) == 0;
        const Timeline base = quarn_profile::analysis_timeline(r, options.shared_clock);
        ASSERT_EQ(analysed(r, options), model_critical_path(r, base, 0));
    }
}

// Overlapping samples of one kernel can hold more cycles in a superstep than
// 32 bits count, which the what-if keeps its cycles in: the median, the
// saving and the mean must see them whole. Tile 0, late, runs gemm three
// times over, 4.795 billion cycles (0.5 billion past 2^32) against 1 and 2
// billion on the others: cut to 32 bits, the median would be 1 billion and
// tile 0 would not move past tile 1. The same again after 70 short
// supersteps, so that the barrier is measured in the second block of
// barriers.
TEST(CriticalPath, KernelCyclesBeyond32BitsMatchTheDefinition) {
    for (const std::uint32_t before : {0U, 70U}) {
        SCOPED_TRACE(testing::Message() << before << " barriers before");
        std::vector<TileProfile> tiles = {tile(0), tile(1), tile(2)};
        for (std::uint32_t b = 0; b < before; ++b) {
            for (TileProfile& t : tiles) {
                t.samples.push_back(compute("add", b * 100, b * 100 + 50 + t.physical_tile, b + 1));
                t.samples.push_back(exchange(1, b * 100 + 60, b * 100 + 90, b + 1));
            }
        }
        const std::uint32_t at = before * 100;
        const auto append = [&tiles](std::uint32_t t, std::vector<CycleSample> samples) {
            tiles[t].samples.insert(tiles[t].samples.end(), samples.begin(), samples.end());
        };
        append(0, {compute("gemm", at, at + 2'000'000'000U),
                   compute("gemm", at + 100'000'000U, at + 1'500'000'000U),
                   compute("gemm", at + 200'000'000U, at + 1'595'000'000U),
                   exchange(1, at + 4'150'000'000U, at + 4'200'000'000U)});
        append(1, {compute("gemm", at, at + 1'000'000'000U),
                   exchange(1, at + 4'100'000'000U, at + 4'200'000'000U)});
        append(2, {compute("gemm", at, at + 2'000'000'000U),
                   exchange(1, at + 4'000'000'000U, at + 4'200'000'000U)});
        const ProfileReport r = report(1000, tiles);
        const CriticalPathReport result = analysed(r);
        ASSERT_EQ(result, model_critical_path(r, quarn_profile::analysis_timeline(r, false), 0));
        const CategoryDelay& gemm = category_of(result, kernel("gemm"));
        EXPECT_EQ(gemm.critical_path_cycles, 4'795'000'000U);
        // At its median, 2 billion, tile 0 would arrive at the superstep's
        // start: the barrier would release with tile 1.
        EXPECT_EQ(gemm.what_if_saving_cycles, std::optional<std::uint64_t>(50'000'000U));
    }
}

// A run in lock step, as a bulk-synchronous program records it: in each
// superstep every tile runs a few kernels (some samples empty, some with
// gaps), then arrives at the barrier with a synchronization, an exchange or
// both. Counters may wrap; a tile may stop taking part before the end (some
// never reach a barrier), and may record more after its last barrier.
ProfileReport lock_step_run(std::mt19937_64& rng) {
    static const char* const kernels[] = {"gemm", "add", "conv", "relu"};
    const std::uint32_t supersteps = pick(rng, 1, 7);
    const std::uint32_t phases = pick(rng, 1, 3);
    ProfileReport r;
    r.clock_hz = 1000;
    const std::uint32_t tiles = pick(rng, 1, 7);
    for (std::uint32_t t = 0; t < tiles; ++t) {
        TileProfile list = tile(t);
        std::uint32_t at = pick(rng, 0, 3) == 0 ? 0U - pick(rng, 1, 600) : pick(rng, 0, 300);
        const std::uint32_t stop = pick(rng, 0, 4) == 0 ? pick(rng, 0, supersteps) : supersteps;
        const auto run = [&](std::uint32_t epoch) {
            for (std::uint32_t k = pick(rng, 0, 3); k > 0; --k) {
                at += pick(rng, 0, 1) == 0 ? 0 : pick(rng, 0, 30);
                const std::uint32_t length = pick(rng, 0, 3) == 0 ? 0 : pick(rng, 1, 300);
                list.samples.push_back(compute(kernels[pick(rng, 0, 3)], at, at + length, epoch));
                at += length;
            }
        };
        for (std::uint32_t s = 0; s < stop; ++s) {
            const std::uint32_t phase = s % phases;
            const std::uint32_t epoch = s / phases;
            run(epoch);
            const std::uint32_t arrive = pick(rng, 0, 2);
            if (arrive != 1) {
                const std::uint32_t wait = pick(rng, 0, 200);
                list.samples.push_back(barrier_sync(at, at + wait, phase, epoch));
                at += wait;
            }
            if (arrive != 0) {
                const std::uint32_t length = pick(rng, 0, 100);
                list.samples.push_back(exchange(phase, at, at + length, epoch));
                at += length;
            }
        }
        if (pick(rng, 0, 2) == 0) {
            run(supersteps);
        }
        r.tiles.push_back(std::move(list));
    }
    return r;
}

// Runs in lock step are measured in rounds, barrier by barrier, without the
// general way's first pass: on both forms, under every timeline, the rounds
// give what the general way and the model give. Most runs drawn take the
// rounds; the rest, whose releases go back when a tile stops early, do not.
TEST(CriticalPath, RunsInLockStepMeasuredInRoundsMatchTheGeneralWay) {
    using quarn_profile::detail::critical_path_in_general;
    using quarn_profile::detail::critical_path_in_rounds;
    std::mt19937_64 rng(20261216);
    int in_rounds = 0;
    const int runs = 1500;
    for (int round = 0; round < runs; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const ProfileReport r = lock_step_run(rng);
        Timeline base;
        const CriticalPathOptions options = random_options(rng, r, 300, 400, base);
        const std::optional<CriticalPathReport> rounds = critical_path_in_rounds(r, options);
        ASSERT_EQ(critical_path_in_rounds(quarn_profile::compact(r), options), rounds);
        const CriticalPathReport general = critical_path_in_general(r, options);
        ASSERT_EQ(analysed(r, options), general);
        ASSERT_EQ(general, model_critical_path(r, base, options.timeline_start));
        if (rounds) {
            ++in_rounds;
            ASSERT_EQ(*rounds, general);
        }
    }
    EXPECT_GT(in_rounds, runs * 3 / 4);
}

// Runs the rounds cannot measure: they are found out and measured the
// general way, which the model confirms.
TEST(CriticalPath, RunsOutOfLockStepLeaveTheRounds) {
    struct Case {
        const char* name;
        std::vector<TileProfile> tiles;
    };
    const std::vector<Case> cases = {
        {"a sample out of order after the last barrier",
         {tile(0, {compute("gemm", 0, 50), barrier_sync(50, 60, 1), compute("add", 70, 90),
                   compute("add", 80, 100)}),
          tile(1, {compute("gemm", 0, 40), barrier_sync(40, 60, 1)})}},
        {"a tile that skips a barrier",
         {tile(0, {compute("gemm", 0, 50), barrier_sync(50, 60, 1), compute("gemm", 60, 90),
                   barrier_sync(90, 100, 2)}),
          tile(1, {compute("gemm", 0, 80), barrier_sync(80, 100, 2)})}},
        {"two tiles meeting two barriers in opposite orders",
         {tile(0, {barrier_sync(10, 20, 1), barrier_sync(30, 40, 2)}),
          tile(1, {barrier_sync(10, 20, 2), barrier_sync(30, 40, 1)})}},
        {"a later barrier released at the same time, named first",
         {tile(0, {compute("gemm", 0, 50), barrier_sync(50, 50, 2), barrier_sync(50, 60, 1)})}},
        {"a release that goes back when the late tile stops",
         {tile(0, {compute("gemm", 0, 90), barrier_sync(90, 100, 1)}),
          tile(1, {compute("gemm", 0, 10), barrier_sync(10, 20, 1), compute("add", 20, 40),
                   barrier_sync(40, 50, 2)})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProfileReport r = report(1000, c.tiles);
        EXPECT_EQ(quarn_profile::detail::critical_path_in_rounds(r, {}), std::nullopt);
        EXPECT_EQ(analysed(r),
                  model_critical_path(r, quarn_profile::analysis_timeline(r, false), 0));
    }
}

}  // namespace
