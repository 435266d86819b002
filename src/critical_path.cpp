#include "quarn_profile/critical_path.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "critical_path/apportion.hpp"
#include "critical_path/barrier_arrivals.hpp"
#include "critical_path/path_facts.hpp"
#include "critical_path/superstep_activity.hpp"
#include "critical_path/what_if.hpp"
#include "profile_form.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;

namespace {

// After the arrivals, two walks over the supersteps: the first measures each
// barrier's late tile, which every other tile of the barrier is then measured
// against in the second. A superstep's samples lie just before the arrival
// that closes it, so on a tile whose samples are in order the walks read
// only those; the supersteps of any other tile are worked out at once by
// sorting its samples.

using detail::ArrivalRecord;
using detail::BarrierArrivals;
using detail::KernelCycles;
using detail::PathFacts;
using detail::PathNames;
using detail::SuperstepActivity;
using detail::SuperstepWindow;

// One barrier's superstep as the second walk fills it in.
struct Superstep {
    // The late tile's kernels (ids) in name order; a tile's cycles are
    // compared with the late tile's in these columns, then exchange, then
    // other, which is category order.
    std::vector<std::uint32_t> columns;
    std::vector<std::uint64_t> late;   // the late tile's cycles per column
    std::vector<std::uint64_t> costs;  // the delay costs per column
    // Every kernel's cycles summed over the barrier's tiles; `columns` first.
    std::vector<KernelCycles> sums;
    std::uint64_t exchange_sum = 0;
    std::uint64_t other_sum = 0;
    // The cycles of tile `slot` in kernel column `c` at `slot * columns + c`,
    // for the what-if.
    std::vector<std::uint64_t> column_cycles;
};

// One category's figures summed over the barriers.
struct CategoryTotals {
    bool seen = false;
    std::uint64_t delay = 0;
    std::uint64_t path = 0;
    double mean = 0.0;
    std::uint64_t saving = 0;
};

// The activity of every superstep of the tiles whose samples are out of
// order, by record.
struct MergedActivities {
    std::vector<std::size_t> tile_begin;  // `none` for a tile in order
    std::vector<SuperstepActivity> activities;

    static constexpr std::size_t none = static_cast<std::size_t>(-1);
};

template <typename Profile, typename Facts>
MergedActivities merge_unordered_tiles(const Profile& profile, Facts& facts,
                                       const BarrierArrivals& arrivals, const TimeBase& base) {
    MergedActivities merged;
    merged.tile_begin.assign(profile.tiles.size(), MergedActivities::none);
    std::vector<SuperstepWindow> windows;
    for (std::size_t visit = 0; visit < profile.tiles.size(); ++visit) {
        if (arrivals.well_ordered[visit]) {
            continue;
        }
        const std::size_t first = arrivals.tile_begin[visit];
        const std::size_t last = arrivals.tile_begin[visit + 1];
        merged.tile_begin[visit] = merged.activities.size();
        merged.activities.resize(merged.activities.size() + (last - first));
        windows.clear();
        for (std::size_t r = first; r < last; ++r) {
            const ArrivalRecord& record = arrivals.records[r];
            const std::uint64_t start = arrivals.start[record.rank];
            if (record.arrival > start) {
                windows.push_back(
                    SuperstepWindow{start, record.arrival, merged.tile_begin[visit] + r - first});
            }
        }
        // A tile's non-empty supersteps are disjoint: each ends at its
        // arrival, at or before the release that starts the next.
        std::sort(windows.begin(), windows.end(),
                  [](const SuperstepWindow& left, const SuperstepWindow& right) {
                      return left.start < right.start;
                  });
        detail::merge_supersteps(facts, profile.tiles[visit], base,
                                 std::span<const SuperstepWindow>(windows),
                                 std::span<SuperstepActivity>(merged.activities));
    }
    return merged;
}

template <typename Profile, typename Facts>
class Analysis {
  public:
    Analysis(const Profile& profile, Facts& facts, PathNames& names, const TimeBase& base,
             BarrierArrivals& arrivals)
        : profile_(profile),
          facts_(facts),
          names_(names),
          base_(base),
          arrivals_(arrivals),
          merged_(merge_unordered_tiles(profile, facts, arrivals, base)),
          supersteps_(arrivals.size()) {}

    // Measures every barrier's late tile: the columns of its superstep.
    void measure_late_tiles() {
        const auto late = [&](std::size_t visit, const ArrivalRecord& record) {
            return arrivals_.late_visit(record.rank) == visit;
        };
        for_each_record(late, [&](const ArrivalRecord& record, const SuperstepActivity& activity) {
            Superstep& step = supersteps_[record.rank];
            for (const KernelCycles& kernel : activity.kernels) {
                step.columns.push_back(kernel.kernel);
            }
            std::sort(step.columns.begin(), step.columns.end(),
                      [&](std::uint32_t left, std::uint32_t right) {
                          return names_.kernel(left) < names_.kernel(right);
                      });
            step.late.assign(step.columns.size() + 2, 0);
            for (std::size_t c = 0; c < step.columns.size(); ++c) {
                step.sums.push_back(KernelCycles{step.columns[c], 0});
                step.late[c] = cycles_of(activity, step.columns[c]);
            }
            step.late[step.columns.size()] = activity.exchange;
            step.late[step.columns.size() + 1] =
                activity.other(window(record.rank, record.arrival));
            step.costs.assign(step.late.size(), 0);
            step.column_cycles.assign(arrivals_.tallies[record.rank].tiles * step.columns.size(),
                                      0);
        });
    }

    // Measures every tile against its barriers' late tiles.
    void measure_tiles() {
        const auto every = [](std::size_t, const ArrivalRecord&) { return true; };
        for_each_record(every, [&](const ArrivalRecord& record, const SuperstepActivity& activity) {
            settle(record, activity);
        });
    }

    CriticalPathReport report(std::uint64_t timeline_start) {
        CriticalPathReport result;
        std::vector<CategoryTotals> kernels(names_.kernel_count());
        CategoryTotals exchange;
        CategoryTotals other;
        std::vector<std::uint64_t> scratch;
        for (std::size_t rank = 0; rank < arrivals_.size(); ++rank) {
            result.barriers.push_back(finish_barrier(rank, kernels, exchange, other, scratch));
        }
        result.categories = categories(kernels, exchange, other);
        result.tiles = tiles(result.barriers);

        RunDelay& run = result.run;
        run.barriers = result.barriers.size();
        for (const TileDelay& tile : result.tiles) {
            run.tiles += tile.barriers > 0 ? 1U : 0U;
        }
        for (const BarrierDelay& barrier : result.barriers) {
            run.total_wait_cycles += barrier.total_wait_cycles;
        }
        if (!result.barriers.empty() && result.barriers.back().release > timeline_start) {
            run.critical_path_cycles = result.barriers.back().release - timeline_start;
        }
        run.tile_cycles = run.critical_path_cycles * run.tiles;
        if (run.tile_cycles != 0) {
            run.wait_share =
                static_cast<double>(run.total_wait_cycles) / static_cast<double>(run.tile_cycles);
        }
        result.arrivals = std::move(arrivals_.table);
        return result;
    }

  private:
    std::uint64_t window(std::size_t rank, std::uint64_t arrival) const noexcept {
        const std::uint64_t start = arrivals_.start[rank];
        return arrival > start ? arrival - start : 0;
    }

    static std::uint64_t cycles_of(const SuperstepActivity& activity, std::uint32_t kernel) {
        for (const KernelCycles& entry : activity.kernels) {
            if (entry.kernel == kernel) {
                return entry.cycles;
            }
        }
        return 0;
    }

    // Calls `visit(record, activity)` for every arrival record for which
    // `wanted(tile visit, record)` holds, tile by tile in sample-list order.
    template <typename Wanted, typename Visit>
    void for_each_record(Wanted&& wanted, Visit&& visit) {
        SuperstepActivity walked;
        for (std::size_t v = 0; v < profile_.tiles.size(); ++v) {
            const std::size_t first = arrivals_.tile_begin[v];
            for (std::size_t r = first; r < arrivals_.tile_begin[v + 1]; ++r) {
                const ArrivalRecord& record = arrivals_.records[r];
                if (!wanted(v, record)) {
                    continue;
                }
                if (merged_.tile_begin[v] != MergedActivities::none) {
                    visit(record, merged_.activities[merged_.tile_begin[v] + r - first]);
                    continue;
                }
                detail::walk_superstep(facts_, profile_.tiles[v], record.position,
                                       arrivals_.start[record.rank], record.arrival, base_, walked);
                visit(record, walked);
            }
        }
    }

    void settle(const ArrivalRecord& record, const SuperstepActivity& activity) {
        Superstep& step = supersteps_[record.rank];
        const std::size_t columns = step.columns.size();
        own_.assign(columns + 2, 0);
        for (const KernelCycles& kernel : activity.kernels) {
            std::size_t c = 0;
            while (c < step.sums.size() && step.sums[c].kernel != kernel.kernel) {
                ++c;
            }
            if (c == step.sums.size()) {
                step.sums.push_back(KernelCycles{kernel.kernel, 0});
            }
            step.sums[c].cycles += kernel.cycles;
            if (c < columns) {
                own_[c] = kernel.cycles;
                step.column_cycles[record.slot * columns + c] = kernel.cycles;
            }
        }
        own_[columns] = activity.exchange;
        own_[columns + 1] = activity.other(window(record.rank, record.arrival));
        step.exchange_sum += own_[columns];
        step.other_sum += own_[columns + 1];

        const std::uint64_t slack = arrivals_.release(record.rank) - record.arrival;
        if (slack == 0) {
            return;
        }
        std::uint64_t excess_sum = 0;
        for (std::size_t c = 0; c < own_.size(); ++c) {
            own_[c] = step.late[c] > own_[c] ? step.late[c] - own_[c] : 0;
            excess_sum += own_[c];
        }
        if (excess_sum == 0) {
            // The tile spent at least as long as the late tile in every
            // category: its wait is unrecorded time of the late tile's.
            step.costs[columns + 1] += slack;
            return;
        }
        detail::add_apportioned(slack, own_, step.costs, remainders_);
    }

    DelayCategory category_of(const Superstep& step, std::size_t column) const {
        const std::size_t columns = step.columns.size();
        if (column < columns) {
            return DelayCategory{DelayCategoryKind::Kernel,
                                 std::string(names_.kernel(step.columns[column]))};
        }
        return DelayCategory{
            column == columns ? DelayCategoryKind::Exchange : DelayCategoryKind::Other, {}};
    }

    BarrierDelay finish_barrier(std::size_t rank, std::vector<CategoryTotals>& kernels,
                                CategoryTotals& exchange, CategoryTotals& other,
                                std::vector<std::uint64_t>& scratch) {
        const detail::ArrivalTally& tally = arrivals_.tallies[rank];
        Superstep& step = supersteps_[rank];
        const std::size_t columns = step.columns.size();
        const std::span<const TileArrival> row(
            arrivals_.table.entries.data() + arrivals_.table.row_begin[rank], tally.tiles);

        BarrierDelay barrier;
        barrier.epoch = arrivals_.epoch[rank];
        barrier.phase = arrivals_.phase[rank];
        barrier.superstep_start = arrivals_.start[rank];
        barrier.first_arrival = tally.tally.first_entry;
        barrier.release = arrivals_.release(rank);
        barrier.late_tile = profile_.tiles[arrivals_.late_visit(rank)].physical_tile;
        barrier.tiles = tally.tiles;
        for (const TileArrival& arrival : row) {
            barrier.total_wait_cycles += barrier.release - arrival.arrival;
        }
        barrier.barrier_delay_cycles = tally.tiles > 1 ? barrier.release - tally.second_latest : 0;
        for (std::size_t c = 0; c < step.costs.size(); ++c) {
            if (step.costs[c] > 0) {
                barrier.delay_costs.push_back(DelayCost{category_of(step, c), step.costs[c]});
            }
        }
        // Columns are in category order, which a stable sort keeps for ties.
        std::stable_sort(barrier.delay_costs.begin(), barrier.delay_costs.end(),
                         [](const DelayCost& left, const DelayCost& right) {
                             return left.cycles > right.cycles;
                         });

        const auto tiles = static_cast<double>(tally.tiles);
        for (std::size_t c = 0; c < columns; ++c) {
            CategoryTotals& kernel = kernels[step.columns[c]];
            kernel.delay += step.costs[c];
            kernel.path += step.late[c];
            const std::uint64_t released = detail::release_at_median(
                std::span<const std::uint64_t>(step.column_cycles).subspan(c), columns, row,
                barrier.superstep_start, scratch);
            kernel.saving += barrier.release - released;
        }
        for (const KernelCycles& sum : step.sums) {
            kernels[sum.kernel].seen = kernels[sum.kernel].seen || sum.cycles > 0;
            kernels[sum.kernel].mean += static_cast<double>(sum.cycles) / tiles;
        }
        // A wait put down to other when no category of the late tile's
        // exceeds a tile's may be all the category holds.
        other.seen = other.seen || step.costs[columns + 1] > 0;
        exchange.delay += step.costs[columns];
        exchange.path += step.late[columns];
        exchange.mean += static_cast<double>(step.exchange_sum) / tiles;
        exchange.seen = exchange.seen || step.exchange_sum > 0;
        other.delay += step.costs[columns + 1];
        other.path += step.late[columns + 1];
        other.mean += static_cast<double>(step.other_sum) / tiles;
        other.seen = other.seen || step.other_sum > 0;
        // What the report needs of the superstep is in `barrier` and the
        // totals now.
        step = Superstep{};
        return barrier;
    }

    std::vector<CategoryDelay> categories(const std::vector<CategoryTotals>& kernels,
                                          const CategoryTotals& exchange,
                                          const CategoryTotals& other) const {
        std::vector<CategoryDelay> result;
        const auto add = [&result](DelayCategory category, const CategoryTotals& totals) {
            CategoryDelay row;
            row.category = std::move(category);
            row.delay_cost_cycles = totals.delay;
            row.critical_path_cycles = totals.path;
            row.mean_cycles_per_tile = totals.mean;
            row.imbalance_cycles = static_cast<double>(totals.path) - totals.mean;
            if (row.category.kind == DelayCategoryKind::Kernel) {
                row.what_if_saving_cycles = totals.saving;
            }
            result.push_back(std::move(row));
        };
        for (std::uint32_t id = 0; id < kernels.size(); ++id) {
            if (kernels[id].seen) {
                add(DelayCategory{DelayCategoryKind::Kernel, std::string(names_.kernel(id))},
                    kernels[id]);
            }
        }
        if (exchange.seen) {
            add(DelayCategory{DelayCategoryKind::Exchange, {}}, exchange);
        }
        if (other.seen) {
            add(DelayCategory{DelayCategoryKind::Other, {}}, other);
        }
        std::sort(result.begin(), result.end(),
                  [](const CategoryDelay& left, const CategoryDelay& right) {
                      if (left.delay_cost_cycles != right.delay_cost_cycles) {
                          return left.delay_cost_cycles > right.delay_cost_cycles;
                      }
                      return left.category < right.category;
                  });
        return result;
    }

    std::vector<TileDelay> tiles(const std::vector<BarrierDelay>& barriers) const {
        std::vector<TileDelay> result(profile_.tiles.size());
        for (std::size_t visit = 0; visit < profile_.tiles.size(); ++visit) {
            result[visit].physical_tile = profile_.tiles[visit].physical_tile;
        }
        const ArrivalTable& table = arrivals_.table;
        for (std::size_t rank = 0; rank < barriers.size(); ++rank) {
            const BarrierDelay& barrier = barriers[rank];
            TileDelay& late = result[arrivals_.late_visit(rank)];
            ++late.times_last;
            late.caused_wait_cycles += barrier.total_wait_cycles;
            late.caused_delay_cycles += barrier.barrier_delay_cycles;
            for (std::size_t e = table.row_begin[rank]; e < table.row_begin[rank + 1]; ++e) {
                TileDelay& tile = result[table.entries[e].tile];
                ++tile.barriers;
                tile.slack_cycles += barrier.release - table.entries[e].arrival;
            }
        }
        for (TileDelay& tile : result) {
            if (tile.barriers > 0) {
                tile.mean_slack_cycles =
                    static_cast<double>(tile.slack_cycles) / static_cast<double>(tile.barriers);
            }
        }
        return result;
    }

    const Profile& profile_;
    Facts& facts_;
    PathNames& names_;
    TimeBase base_;
    BarrierArrivals& arrivals_;
    MergedActivities merged_;
    std::vector<Superstep> supersteps_;
    std::vector<std::uint64_t> own_;
    std::vector<std::uint64_t> remainders_;
};

template <typename Profile>
CriticalPathReport analyse(const Profile& profile, const CriticalPathOptions& options) {
    const TimeBase base =
        options.time_base ? *options.time_base : profile_time_base(profile, options.shared_clock);
    PathNames names;
    auto facts = detail::step_facts<PathFacts>(
        profile, [&](const ProfileStep& step) { return detail::path_facts(step, names); });
    BarrierArrivals arrivals =
        detail::find_barrier_arrivals(profile, facts, names, base, options.timeline_start);
    Analysis<Profile, decltype(facts)> analysis(profile, facts, names, base, arrivals);
    analysis.measure_late_tiles();
    analysis.measure_tiles();
    return analysis.report(options.timeline_start);
}

}  // namespace

CriticalPathReport critical_path(const ProfileReport& report, const CriticalPathOptions& options) {
    return analyse(report, options);
}

CriticalPathReport critical_path(const CompactProfile& profile,
                                 const CriticalPathOptions& options) {
    return analyse(profile, options);
}

const char* category_kind_name(DelayCategoryKind kind) noexcept {
    switch (kind) {
        case DelayCategoryKind::Kernel:
            return "kernel";
        case DelayCategoryKind::Exchange:
            return "exchange";
        case DelayCategoryKind::Other:
            return "other";
    }
    return "unknown";
}

}  // namespace quarn_profile
