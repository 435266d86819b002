#include "quarn_profile/phases.hpp"

#include <algorithm>
#include <compare>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "quarn_profile/compact.hpp"
#include "quarn_profile/time_base.hpp"
#include "role_sweep.hpp"

namespace quarn_profile::phases {

using quarn_package::profile::CycleSample;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;

namespace {

struct KernelRow {
    KernelWork work;
    std::set<std::uint32_t> tiles;
};

}  // namespace

std::vector<KernelWork> kernels(std::span<const SampleEntry> samples) {
    // Keys borrow the report's strings; a row copies them once, when created.
    std::map<std::pair<std::string_view, std::string_view>, KernelRow> rows;
    for (const SampleEntry& entry : samples) {
        const auto [found, fresh] = rows.try_emplace({entry.step->operation, entry.step->kernel});
        KernelWork& row = found->second.work;
        if (fresh) {
            row.operation = entry.step->operation;
            row.kernel = entry.step->kernel;
            row.start = entry.start;
            row.end = entry.end;
        }
        const std::uint64_t cycles = entry.end - entry.start;
        ++row.samples;
        row.work_cycles += cycles;
        row.maximum_cycles = std::max(row.maximum_cycles, cycles);
        row.start = std::min(row.start, entry.start);
        row.end = std::max(row.end, entry.end);
        found->second.tiles.insert(entry.tile);
    }
    std::vector<KernelWork> result;
    result.reserve(rows.size());
    for (auto& [key, row] : rows) {
        row.work.tiles = row.tiles.size();
        result.push_back(std::move(row.work));
    }
    // Stable: rows equal in both keys keep the (operation, kernel) map order.
    std::stable_sort(result.begin(), result.end(),
                     [](const KernelWork& left, const KernelWork& right) {
                         if (left.work_cycles != right.work_cycles) {
                             return left.work_cycles > right.work_cycles;
                         }
                         return left.start < right.start;
                     });
    return result;
}

namespace {

// (epoch, closing barrier's phase number); an absent number names the open
// phase of the epoch and orders before every barrier of it.
struct PhaseKey {
    std::uint32_t epoch = 0;
    std::optional<std::uint32_t> phase;

    friend auto operator<=>(const PhaseKey&, const PhaseKey&) = default;
};

// Everything gathered for one phase during the walk.
struct PhaseAccumulator {
    // The closing barrier, cropped; absent for an open phase.
    std::optional<ExchangeBoundary> barrier;
    // Compute samples in the order the backward walk met them.
    std::vector<SampleEntry> samples;
    // Per tile, the end of its last compute sample in the phase.
    std::map<std::uint32_t, std::uint64_t> last_compute;
    // Per tile, the end of the nearest barrier sample before this phase's
    // barrier with no repeat boundary in between.
    std::map<std::uint32_t, std::uint64_t> preceding_exchange_end;
    std::set<PhaseKey> preceding_boundaries;
    // Tile-cycles in which the barrier's described samples sent or received.
    std::uint64_t exchange_work = 0;
    bool exchange_described = false;
};

using PhaseTable = std::map<PhaseKey, PhaseAccumulator>;

// What a step means to the walk. It depends on the step alone, so a caller
// holding many samples of one step can decide it once.
enum class StepRole : std::uint8_t {
    Barrier = 0,
    RepeatBoundary = 1,
    Compute = 2,
    Ignored = 3,
};

bool marked_inactive(const ProfileStep& step) {
    return std::any_of(step.metadata.begin(), step.metadata.end(), [](const auto& entry) {
        return entry.name == "active" && entry.value == "false";
    });
}

StepRole step_role(const CycleSample& sample) {
    // A barrier stays a barrier whatever kernel it names.
    if (is_exchange_boundary(sample)) {
        return StepRole::Barrier;
    }
    if (sample.step.kernel == "repeat-remainder") {
        return StepRole::RepeatBoundary;
    }
    if (sample.step.kind == StepKind::Compute && !marked_inactive(sample.step)) {
        return StepRole::Compute;
    }
    return StepRole::Ignored;
}

std::uint64_t saturating_sub(std::uint64_t value, std::uint64_t amount) {
    return value > amount ? value - amount : 0;
}

ExchangeBoundary cropped_barrier(ExchangeBoundary barrier, std::uint64_t crop) {
    barrier.first_entry = saturating_sub(barrier.first_entry, crop);
    barrier.last_entry = saturating_sub(barrier.last_entry, crop);
    barrier.last_exit = saturating_sub(barrier.last_exit, crop);
    barrier.arrival_spread_cycles = barrier.last_entry - barrier.first_entry;
    barrier.after_last_arrival_cycles = barrier.last_exit - barrier.last_entry;
    return barrier;
}

// Every barrier has a phase from the start, so that a barrier without compute
// before it still shows up as an empty phase.
PhaseTable barrier_phases(const ProfileReport& report, std::uint64_t crop) {
    PhaseTable table;
    for (const ExchangeBoundary& barrier : exchange_boundaries(report)) {
        table[PhaseKey{barrier.epoch, barrier.phase}].barrier = cropped_barrier(barrier, crop);
    }
    return table;
}

// The state of the backward walk over one tile's samples.
struct TileWalk {
    PhaseTable& table;
    std::vector<detail::RoleEvent>& events;
    std::uint32_t origin = 0;
    std::uint64_t crop = 0;
    std::uint32_t tile = 0;
    // The phase of the nearest barrier after the current sample in the tile's
    // list; unset after the tile's last barrier and past a repeat boundary.
    std::optional<PhaseTable::iterator> following;
};

void visit_barrier(TileWalk& walk, const ProfileStep& step, std::uint64_t end) {
    const PhaseKey key{step.epoch, step.phase};
    if (walk.following) {
        PhaseAccumulator& later = (*walk.following)->second;
        later.preceding_exchange_end.insert_or_assign(walk.tile, end);
        later.preceding_boundaries.insert(key);
    }
    const auto own = walk.table.try_emplace(key).first;
    walk.following = own;
    if (step.exchange_event_cycles == 0) {
        return;
    }
    const ExchangeRoleCycles roles =
        detail::sweep_roles(step.exchange_activities, step.exchange_event_cycles, walk.events);
    // `simultaneous` lies inside both `send` and `receive`; count it once.
    own->second.exchange_work += roles.send + roles.receive - roles.simultaneous;
    own->second.exchange_described = true;
}

void visit_compute(TileWalk& walk, const ProfileStep& step, std::uint64_t start,
                   std::uint64_t end) {
    // A sample wholly inside the crop, or of zero length, did no visible work.
    if (start >= end) {
        return;
    }
    const auto phase = walk.following
                           ? *walk.following
                           : walk.table.try_emplace(PhaseKey{step.epoch, std::nullopt}).first;
    PhaseAccumulator& work = phase->second;
    // The walk runs backwards, so the first end stored is the tile's last.
    work.last_compute.try_emplace(walk.tile, end);
    work.samples.push_back(SampleEntry{walk.tile, start, end, &step});
}

void visit_sample(TileWalk& walk, const ProfileStep& step, StepRole role, std::uint32_t start_cycle,
                  std::uint32_t end_cycle) {
    switch (role) {
        case StepRole::Barrier: {
            const SamplePlacement placed = place_interval(
                start_cycle, counter_distance(start_cycle, end_cycle), walk.origin, walk.crop);
            visit_barrier(walk, step, placed.end);
            return;
        }
        case StepRole::RepeatBoundary:
            // The compute before an opaque repeat cannot be tied to the barrier
            // after it, nor the barrier before it to the phase after it.
            walk.following.reset();
            return;
        case StepRole::Compute: {
            const SamplePlacement placed = place_interval(
                start_cycle, counter_distance(start_cycle, end_cycle), walk.origin, walk.crop);
            visit_compute(walk, step, placed.offset, placed.end);
            return;
        }
        case StepRole::Ignored:
            return;
    }
}

double ratio(std::uint64_t numerator, std::uint64_t cycles, std::size_t tiles) {
    return static_cast<double>(numerator) /
           (static_cast<double>(cycles) * static_cast<double>(tiles));
}

std::uint64_t unattributed_cycles(const PhaseAccumulator& work, const ExchangeBoundary& barrier) {
    const std::uint32_t late = barrier.last_arriving_tile;
    if (const auto found = work.last_compute.find(late); found != work.last_compute.end()) {
        return saturating_sub(barrier.last_entry, found->second);
    }
    if (const auto found = work.preceding_exchange_end.find(late);
        found != work.preceding_exchange_end.end()) {
        return saturating_sub(barrier.last_entry, found->second);
    }
    return 0;
}

std::optional<std::uint64_t> exposed_preparation(const PhaseTable& table,
                                                 const PhaseAccumulator& work,
                                                 const ExchangeBoundary& barrier) {
    if (work.preceding_boundaries.size() != 1) {
        return std::nullopt;
    }
    const auto previous = table.find(*work.preceding_boundaries.begin());
    if (previous == table.end() || !previous->second.barrier) {
        return std::nullopt;
    }
    return saturating_sub(barrier.last_entry, previous->second.barrier->last_exit);
}

PhaseWork summarise_phase(const PhaseTable& table, const PhaseKey& key,
                          const PhaseAccumulator& work, std::size_t tile_count,
                          std::vector<SampleEntry>& late_entries) {
    PhaseWork phase;
    phase.epoch = key.epoch;
    phase.next_exchange_phase = key.phase;
    phase.exchange = work.barrier;

    const std::uint64_t fallback = work.barrier ? work.barrier->last_entry : 0;
    phase.start = work.samples.empty() ? fallback : work.samples.front().start;
    phase.end = work.samples.empty() ? fallback : work.samples.front().end;
    for (const SampleEntry& entry : work.samples) {
        phase.start = std::min(phase.start, entry.start);
        phase.end = std::max(phase.end, entry.end);
        phase.work_cycles += entry.end - entry.start;
    }
    phase.span_cycles = phase.end - phase.start;
    phase.active_tiles = work.last_compute.size();
    if (phase.span_cycles != 0 && tile_count != 0) {
        phase.occupancy = ratio(phase.work_cycles, phase.span_cycles, tile_count);
    }
    phase.kernels = kernels(work.samples);
    if (!work.barrier) {
        return phase;
    }

    const ExchangeBoundary& barrier = *work.barrier;
    late_entries.clear();
    for (const SampleEntry& entry : work.samples) {
        if (entry.tile == barrier.last_arriving_tile) {
            late_entries.push_back(entry);
        }
    }
    phase.late_tile_kernels = kernels(late_entries);
    phase.unattributed_before_barrier_cycles = unattributed_cycles(work, barrier);
    if (barrier.scheduled_event_cycles.value_or(0) != 0 && work.exchange_described &&
        tile_count != 0) {
        phase.exchange_occupancy =
            ratio(work.exchange_work, *barrier.scheduled_event_cycles, tile_count);
    }
    phase.exposed_preparation_cycles = exposed_preparation(table, work, barrier);
    return phase;
}

}  // namespace

std::vector<PhaseWork> phase_work(const ProfileReport& report, bool shared_clock) {
    const std::uint32_t origin = cycle_origin(report);
    const std::uint64_t crop = shared_clock ? 0 : initial_sample_entry_span(report, origin);

    PhaseTable table = barrier_phases(report, crop);
    std::vector<detail::RoleEvent> events;
    for (const auto& tile : report.tiles) {
        TileWalk walk{table, events, origin, crop, tile.physical_tile, std::nullopt};
        // Backwards, so that every sample is met after the barrier that
        // follows it on its tile.
        for (auto sample = tile.samples.rbegin(); sample != tile.samples.rend(); ++sample) {
            visit_sample(walk, sample->step, step_role(*sample), sample->start_cycle,
                         sample->end_cycle);
        }
    }

    std::vector<PhaseWork> result;
    result.reserve(table.size());
    std::vector<SampleEntry> late_entries;
    for (const auto& [key, work] : table) {
        result.push_back(summarise_phase(table, key, work, report.tiles.size(), late_entries));
    }
    // Phase keys are unique, so this order is total.
    std::stable_sort(result.begin(), result.end(),
                     [](const PhaseWork& left, const PhaseWork& right) {
                         return std::tie(left.start, left.epoch, left.next_exchange_phase) <
                                std::tie(right.start, right.epoch, right.next_exchange_phase);
                     });
    return result;
}

std::vector<PhaseWork> phase_work(const quarn_package::profile::CompactProfile& profile,
                                  bool shared_clock) {
    return phase_work(expand(profile), shared_clock);
}

}  // namespace quarn_profile::phases
