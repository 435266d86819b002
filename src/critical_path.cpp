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
#include "prefetch.hpp"
#include "profile_form.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;

namespace {

// After the arrivals, one walk over the barriers in release order measures
// each barrier's late tile and then every tile of the barrier against it,
// so that what a barrier gathers stays in cache while its tiles are read. A
// superstep's samples lie just before the arrival that closes it, so on a
// tile whose samples are in order the walk reads only those; the supersteps
// of any other tile are worked out beforehand by sorting its samples.

using detail::BarrierArrivalList;
using detail::BarrierArrivals;
using detail::BarrierEntry;
using detail::KernelCycles;
using detail::PathFacts;
using detail::PathNames;
using detail::SuperstepActivity;
using detail::SuperstepWindow;

// How many tiles ahead of the one being measured the walk requests the
// samples of: the tiles' supersteps lie far apart in memory.
constexpr std::size_t prefetch_tiles = 8;

// One category's figures summed over the barriers.
struct CategoryTotals {
    bool seen = false;
    std::uint64_t delay = 0;
    std::uint64_t path = 0;
    double mean = 0.0;
    std::uint64_t saving = 0;
};

// The activities of the supersteps of every tile whose samples are out of
// order, parallel to its `UnorderedTile::arrivals`.
template <typename Profile, typename Facts>
std::vector<std::vector<SuperstepActivity>> merge_unordered_tiles(const Profile& profile,
                                                                  Facts& facts,
                                                                  const BarrierArrivals& arrivals,
                                                                  const TimeBase& base) {
    std::vector<std::vector<SuperstepActivity>> merged(arrivals.unordered.size());
    std::vector<SuperstepWindow> windows;
    for (std::size_t u = 0; u < arrivals.unordered.size(); ++u) {
        const detail::UnorderedTile& tile = arrivals.unordered[u];
        merged[u].resize(tile.arrivals.size());
        windows.clear();
        // By rank, so by start: a tile's non-empty supersteps are disjoint,
        // each ending at its arrival, at or before the release that starts
        // the next.
        for (std::size_t a = 0; a < tile.arrivals.size(); ++a) {
            const auto [rank, slot] = tile.arrivals[a];
            const std::uint64_t start = arrivals.start[rank];
            const std::uint64_t arrival = arrivals.lists[rank].entries[slot].arrival;
            if (arrival > start) {
                windows.push_back(SuperstepWindow{start, arrival, a});
            }
        }
        detail::merge_supersteps(facts, profile.tiles[tile.visit], base,
                                 std::span<const SuperstepWindow>(windows),
                                 std::span<SuperstepActivity>(merged[u]));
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
          merged_(merge_unordered_tiles(profile, facts, arrivals, base)) {}

    CriticalPathReport report(std::uint64_t timeline_start) {
        CriticalPathReport result;
        kernels_.assign(names_.kernel_count(), CategoryTotals{});
        result.tiles.resize(profile_.tiles.size());
        for (std::size_t visit = 0; visit < profile_.tiles.size(); ++visit) {
            result.tiles[visit].physical_tile = profile_.tiles[visit].physical_tile;
        }
        result.barriers.reserve(arrivals_.size());
        for (std::size_t rank = 0; rank < arrivals_.size(); ++rank) {
            measure_late_tile(rank);
            measure_tiles(rank);
            result.barriers.push_back(finish_barrier(rank, result));
        }
        result.categories = categories();
        for (TileDelay& tile : result.tiles) {
            if (tile.barriers > 0) {
                tile.mean_slack_cycles =
                    static_cast<double>(tile.slack_cycles) / static_cast<double>(tile.barriers);
            }
        }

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
        return result;
    }

  private:
    std::uint64_t window(std::size_t rank, std::uint64_t arrival) const noexcept {
        const std::uint64_t start = arrivals_.start[rank];
        return arrival > start ? arrival - start : 0;
    }

    // The activity of the tile of barrier `rank`'s entry `slot` in its
    // superstep.
    const SuperstepActivity& activity_of(std::size_t rank, std::uint32_t slot) {
        const BarrierEntry& entry = arrivals_.lists[rank].entries[slot];
        const std::uint32_t unordered = arrivals_.unordered_index[entry.visit];
        if (unordered != detail::no_slot) {
            const auto& tile = arrivals_.unordered[unordered].arrivals;
            const auto found = std::lower_bound(tile.begin(), tile.end(),
                                                std::pair{static_cast<std::uint32_t>(rank), slot});
            return merged_[unordered][static_cast<std::size_t>(found - tile.begin())];
        }
        detail::walk_superstep(facts_, profile_.tiles[entry.visit], entry.position,
                               arrivals_.start[rank], entry.arrival, base_, walked_);
        return walked_;
    }

    static std::uint64_t cycles_of(const SuperstepActivity& activity, std::uint32_t kernel) {
        for (const KernelCycles& entry : activity.kernels) {
            if (entry.kernel == kernel) {
                return entry.cycles;
            }
        }
        return 0;
    }

    // The late tile's kernels (ids) in name order become the columns a
    // tile's cycles are compared in, followed by exchange and other: category
    // order.
    void measure_late_tile(std::size_t rank) {
        const BarrierArrivalList& list = arrivals_.lists[rank];
        const SuperstepActivity& activity = activity_of(rank, list.late_slot);
        columns_.clear();
        for (const KernelCycles& kernel : activity.kernels) {
            columns_.push_back(kernel.kernel);
        }
        std::sort(columns_.begin(), columns_.end(), [&](std::uint32_t left, std::uint32_t right) {
            return names_.kernel(left) < names_.kernel(right);
        });
        const std::size_t columns = columns_.size();
        late_.assign(columns + 2, 0);
        sums_.clear();
        for (std::size_t c = 0; c < columns; ++c) {
            sums_.push_back(KernelCycles{columns_[c], 0});
            late_[c] = cycles_of(activity, columns_[c]);
        }
        late_[columns] = activity.exchange;
        late_[columns + 1] = activity.other(window(rank, list.entries[list.late_slot].arrival));
        costs_.assign(late_.size(), 0);
        exchange_sum_ = 0;
        other_sum_ = 0;
        column_cycles_.assign(list.entries.size() * columns, 0);
    }

    void measure_tiles(std::size_t rank) {
        const auto& entries = arrivals_.lists[rank].entries;
        for (std::size_t slot = 0; slot < entries.size(); ++slot) {
            if (slot + prefetch_tiles < entries.size()) {
                const BarrierEntry& ahead = entries[slot + prefetch_tiles];
                // The arrival sample and the few before it: a superstep's.
                detail::prefetch_back(profile_.tiles[ahead.visit].samples.data() + ahead.position,
                                      4);
            }
            settle(rank, static_cast<std::uint32_t>(slot));
        }
    }

    void settle(std::size_t rank, std::uint32_t slot) {
        const SuperstepActivity& activity = activity_of(rank, slot);
        const BarrierEntry& entry = arrivals_.lists[rank].entries[slot];
        const std::size_t columns = columns_.size();
        own_.assign(columns + 2, 0);
        for (const KernelCycles& kernel : activity.kernels) {
            std::size_t c = 0;
            while (c < sums_.size() && sums_[c].kernel != kernel.kernel) {
                ++c;
            }
            if (c == sums_.size()) {
                sums_.push_back(KernelCycles{kernel.kernel, 0});
            }
            sums_[c].cycles += kernel.cycles;
            if (c < columns) {
                own_[c] = kernel.cycles;
                column_cycles_[slot * columns + c] = kernel.cycles;
            }
        }
        own_[columns] = activity.exchange;
        own_[columns + 1] = activity.other(window(rank, entry.arrival));
        exchange_sum_ += own_[columns];
        other_sum_ += own_[columns + 1];

        const std::uint64_t slack = arrivals_.lists[rank].release() - entry.arrival;
        if (slack == 0) {
            return;
        }
        std::uint64_t excess_sum = 0;
        for (std::size_t c = 0; c < own_.size(); ++c) {
            own_[c] = late_[c] > own_[c] ? late_[c] - own_[c] : 0;
            excess_sum += own_[c];
        }
        if (excess_sum == 0) {
            // The tile spent at least as long as the late tile in every
            // category: its wait is unrecorded time of the late tile's.
            costs_[columns + 1] += slack;
            return;
        }
        detail::add_apportioned(slack, own_, costs_, remainders_);
    }

    DelayCategory category_of(std::size_t column) const {
        const std::size_t columns = columns_.size();
        if (column < columns) {
            return DelayCategory{DelayCategoryKind::Kernel,
                                 std::string(names_.kernel(columns_[column]))};
        }
        return DelayCategory{
            column == columns ? DelayCategoryKind::Exchange : DelayCategoryKind::Other, {}};
    }

    BarrierDelay finish_barrier(std::size_t rank, CriticalPathReport& result) {
        BarrierArrivalList& list = arrivals_.lists[rank];
        const std::size_t columns = columns_.size();

        BarrierDelay barrier;
        barrier.epoch = arrivals_.epoch[rank];
        barrier.phase = arrivals_.phase[rank];
        barrier.superstep_start = arrivals_.start[rank];
        barrier.first_arrival = list.tally.first_entry;
        barrier.release = list.release();
        const std::uint32_t late_visit = list.entries[list.late_slot].visit;
        barrier.late_tile = profile_.tiles[late_visit].physical_tile;
        barrier.tiles = list.entries.size();
        barrier.barrier_delay_cycles =
            list.entries.size() > 1 ? barrier.release - list.second_latest : 0;
        ArrivalTable& table = result.arrivals;
        for (const BarrierEntry& entry : list.entries) {
            const std::uint64_t slack = barrier.release - entry.arrival;
            barrier.total_wait_cycles += slack;
            TileDelay& tile = result.tiles[entry.visit];
            ++tile.barriers;
            tile.slack_cycles += slack;
            table.entries.push_back(
                TileArrival{entry.visit, entry.arrival,
                            static_cast<std::uint32_t>(entry.arrival - barrier.first_arrival)});
        }
        table.row_begin.push_back(table.entries.size());
        TileDelay& late = result.tiles[late_visit];
        ++late.times_last;
        late.caused_wait_cycles += barrier.total_wait_cycles;
        late.caused_delay_cycles += barrier.barrier_delay_cycles;

        for (std::size_t c = 0; c < costs_.size(); ++c) {
            if (costs_[c] > 0) {
                barrier.delay_costs.push_back(DelayCost{category_of(c), costs_[c]});
            }
        }
        // Columns are in category order, which a stable sort keeps for ties.
        std::stable_sort(barrier.delay_costs.begin(), barrier.delay_costs.end(),
                         [](const DelayCost& left, const DelayCost& right) {
                             return left.cycles > right.cycles;
                         });

        const auto tiles = static_cast<double>(list.entries.size());
        const std::span<const TileArrival> row(
            table.entries.end() - static_cast<std::ptrdiff_t>(list.entries.size()),
            table.entries.end());
        for (std::size_t c = 0; c < columns; ++c) {
            CategoryTotals& kernel = kernels_[columns_[c]];
            kernel.delay += costs_[c];
            kernel.path += late_[c];
            const std::uint64_t released =
                detail::release_at_median(std::span<const std::uint64_t>(column_cycles_).subspan(c),
                                          columns, row, barrier.superstep_start, scratch_);
            kernel.saving += barrier.release - released;
        }
        for (const KernelCycles& sum : sums_) {
            kernels_[sum.kernel].seen = kernels_[sum.kernel].seen || sum.cycles > 0;
            kernels_[sum.kernel].mean += static_cast<double>(sum.cycles) / tiles;
        }
        exchange_.delay += costs_[columns];
        exchange_.path += late_[columns];
        exchange_.mean += static_cast<double>(exchange_sum_) / tiles;
        exchange_.seen = exchange_.seen || exchange_sum_ > 0;
        other_.delay += costs_[columns + 1];
        other_.path += late_[columns + 1];
        other_.mean += static_cast<double>(other_sum_) / tiles;
        // A wait put down to other when no category of the late tile's
        // exceeds a tile's may be all the category holds.
        other_.seen = other_.seen || other_sum_ > 0 || costs_[columns + 1] > 0;
        // The barrier's arrivals are in the table now.
        std::vector<BarrierEntry>().swap(list.entries);
        return barrier;
    }

    std::vector<CategoryDelay> categories() const {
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
        for (std::uint32_t id = 0; id < kernels_.size(); ++id) {
            if (kernels_[id].seen) {
                add(DelayCategory{DelayCategoryKind::Kernel, std::string(names_.kernel(id))},
                    kernels_[id]);
            }
        }
        if (exchange_.seen) {
            add(DelayCategory{DelayCategoryKind::Exchange, {}}, exchange_);
        }
        if (other_.seen) {
            add(DelayCategory{DelayCategoryKind::Other, {}}, other_);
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

    const Profile& profile_;
    Facts& facts_;
    PathNames& names_;
    TimeBase base_;
    BarrierArrivals& arrivals_;
    std::vector<std::vector<SuperstepActivity>> merged_;
    SuperstepActivity walked_;
    // The barrier being measured: its columns, the late tile's cycles and
    // the delay costs per column, every kernel's cycles summed over its
    // tiles (columns first), and each tile's cycles per kernel column
    // (`slot * columns + column`) for the what-if.
    std::vector<std::uint32_t> columns_;
    std::vector<std::uint64_t> late_;
    std::vector<std::uint64_t> costs_;
    std::vector<KernelCycles> sums_;
    std::uint64_t exchange_sum_ = 0;
    std::uint64_t other_sum_ = 0;
    std::vector<std::uint64_t> column_cycles_;
    // Totals over the barriers.
    std::vector<CategoryTotals> kernels_;
    CategoryTotals exchange_;
    CategoryTotals other_;
    // Scratch.
    std::vector<std::uint64_t> own_;
    std::vector<std::uint64_t> remainders_;
    std::vector<std::uint64_t> scratch_;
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
