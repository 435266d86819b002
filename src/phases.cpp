#include "quarn_profile/phases.hpp"

#include <algorithm>
#include <compare>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "profile_form.hpp"
#include "quarn_profile/time_base.hpp"
#include "role_sweep.hpp"

namespace quarn_profile::phases {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;

namespace {

// ---------------------------------------------------------------------------
// Kernel rows, shared by `kernels` and the phase walk

// The (operation, kernel) pairs met so far, numbered in order of first sight.
// The strings are borrowed from the profile.
class KernelNames {
  public:
    std::uint32_t id_of(std::string_view operation, std::string_view kernel) {
        const auto [found, fresh] = ids_.try_emplace({operation, kernel}, names_.size());
        if (fresh) {
            names_.push_back(found->first);
        }
        return found->second;
    }

    const std::pair<std::string_view, std::string_view>& name(std::uint32_t id) const {
        return names_[id];
    }

    // The position of every id in (operation, kernel) order.
    std::vector<std::uint32_t> ranks() const {
        std::vector<std::uint32_t> rank(names_.size());
        std::uint32_t next = 0;
        for (const auto& [name, id] : ids_) {
            rank[id] = next++;
        }
        return rank;
    }

  private:
    std::map<std::pair<std::string_view, std::string_view>, std::uint32_t> ids_;
    std::vector<std::pair<std::string_view, std::string_view>> names_;
};

// One `KernelWork` row while its entries are added.
struct KernelRow {
    std::uint32_t kernel = 0;
    std::uint64_t samples = 0;
    std::uint64_t work_cycles = 0;
    std::uint64_t maximum_cycles = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    detail::DistinctTiles tiles;

    void add(std::uint64_t visit, std::uint32_t tile, std::uint64_t entry_start,
             std::uint64_t entry_end, bool unique_tiles) {
        if (samples == 0) {
            start = entry_start;
            end = entry_end;
        }
        const std::uint64_t cycles = entry_end - entry_start;
        ++samples;
        work_cycles += cycles;
        maximum_cycles = std::max(maximum_cycles, cycles);
        start = std::min(start, entry_start);
        end = std::max(end, entry_end);
        tiles.add(visit, tile, unique_tiles);
    }
};

// The finished rows `ids` of `rows`, most expensive first. Each (operation,
// kernel) has at most one row among them, so ranking by name after work and
// start orders them totally, as the map order and the stable sort of the
// definition do.
std::vector<KernelWork> finish_rows(std::vector<KernelRow>& rows,
                                    const std::vector<std::uint32_t>& ids, const KernelNames& names,
                                    const std::vector<std::uint32_t>& ranks, bool unique_tiles) {
    std::vector<std::uint32_t> order(ids);
    std::sort(order.begin(), order.end(), [&](std::uint32_t left, std::uint32_t right) {
        const KernelRow& a = rows[left];
        const KernelRow& b = rows[right];
        if (a.work_cycles != b.work_cycles) {
            return a.work_cycles > b.work_cycles;
        }
        if (a.start != b.start) {
            return a.start < b.start;
        }
        return ranks[a.kernel] < ranks[b.kernel];
    });
    std::vector<KernelWork> result;
    result.reserve(order.size());
    for (const std::uint32_t id : order) {
        KernelRow& row = rows[id];
        KernelWork work;
        work.operation = names.name(row.kernel).first;
        work.kernel = names.name(row.kernel).second;
        work.samples = row.samples;
        work.tiles = row.tiles.count(unique_tiles);
        work.work_cycles = row.work_cycles;
        work.maximum_cycles = row.maximum_cycles;
        work.start = row.start;
        work.end = row.end;
        result.push_back(std::move(work));
    }
    return result;
}

}  // namespace

std::vector<KernelWork> kernels(std::span<const SampleEntry> samples) {
    KernelNames names;
    std::vector<KernelRow> rows;
    std::vector<std::uint32_t> ids;
    for (const SampleEntry& entry : samples) {
        const std::uint32_t id = names.id_of(entry.step->operation, entry.step->kernel);
        if (id == rows.size()) {
            rows.emplace_back().kernel = id;
            ids.push_back(id);
        }
        // Entries come in any order, so tiles are deduplicated by number.
        rows[id].add(entry.tile, entry.tile, entry.start, entry.end, false);
    }
    return finish_rows(rows, ids, names, names.ranks(), false);
}

namespace {

// ---------------------------------------------------------------------------
// The phase walk

// (epoch, closing barrier's phase number); an absent number names the open
// phase of the epoch and orders before every barrier of it.
struct PhaseKey {
    std::uint32_t epoch = 0;
    std::optional<std::uint32_t> phase;

    friend auto operator<=>(const PhaseKey&, const PhaseKey&) = default;
};

// Everything gathered for one phase during the walk. Of the per-tile facts
// only those of the barrier's last arriving tile are ever read, and that tile
// is known before the walk, so only its are kept.
struct PhaseAccumulator {
    // The closing barrier, cropped; absent for an open phase.
    std::optional<ExchangeBoundary> barrier;
    detail::DistinctTiles active_tiles;
    // Indices of the phase's kernel rows: all tiles, and the late tile only.
    // The phase's window and work follow from its rows.
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> late_rows;
    // The end of the late tile's last compute sample in the phase.
    std::optional<std::uint64_t> late_last_compute;
    // The end of the late tile's nearest barrier sample before this phase's
    // barrier with no repeat boundary in between.
    std::optional<std::uint64_t> late_preceding_exchange_end;
    // The keys of such preceding barrier samples over all tiles: the first,
    // and whether any other differs from it.
    std::optional<PhaseKey> preceding_boundary;
    bool preceding_boundaries_differ = false;
    // Tile-cycles in which the barrier's described samples sent or received.
    std::uint64_t exchange_work = 0;
    bool exchange_described = false;

    bool is_late(std::uint32_t tile) const {
        return barrier && barrier->last_arriving_tile == tile;
    }
};

struct PhaseTable {
    std::map<PhaseKey, std::uint32_t> index;
    std::vector<PhaseAccumulator> phases;

    std::uint32_t phase_of(const PhaseKey& key) {
        const auto [found, fresh] =
            index.try_emplace(key, static_cast<std::uint32_t>(phases.size()));
        if (fresh) {
            phases.emplace_back();
        }
        return found->second;
    }
};

// What a step means to the walk.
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

StepRole step_role(const ProfileStep& step) {
    // A barrier stays a barrier whatever kernel it names.
    if (is_exchange_boundary(step)) {
        return StepRole::Barrier;
    }
    if (step.kernel == "repeat-remainder") {
        return StepRole::RepeatBoundary;
    }
    if (step.kind == StepKind::Compute && !marked_inactive(step)) {
        return StepRole::Compute;
    }
    return StepRole::Ignored;
}

// What the walk needs of a step, and the slots it fills on first use.
struct WalkFacts {
    StepRole role = StepRole::Ignored;
    std::uint32_t epoch = 0;
    std::uint32_t phase = 0;
    // A barrier's sent-or-received tile-cycles; whether its length is set.
    bool described = false;
    std::uint64_t exchange_work = 0;
    // A compute step's (operation, kernel) id.
    std::uint32_t kernel = 0;
    // A barrier's own phase, or a compute step's open phase of its epoch.
    std::uint32_t phase_slot = detail::no_slot;
    // The row the step's last sample went to, and that row's phase.
    std::uint32_t row_phase = detail::no_slot;
    std::uint32_t row = detail::no_slot;
};

WalkFacts walk_facts(const ProfileStep& step, KernelNames& names,
                     std::vector<detail::RoleEvent>& events) {
    WalkFacts facts;
    facts.role = step_role(step);
    facts.epoch = step.epoch;
    facts.phase = step.phase;
    if (facts.role == StepRole::Barrier && step.exchange_event_cycles != 0) {
        const ExchangeRoleCycles roles =
            detail::sweep_roles(step.exchange_activities, step.exchange_event_cycles, events);
        // `simultaneous` lies inside both `send` and `receive`; count it once.
        facts.exchange_work = roles.send + roles.receive - roles.simultaneous;
        facts.described = true;
    }
    if (facts.role == StepRole::Compute) {
        facts.kernel = names.id_of(step.operation, step.kernel);
    }
    return facts;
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

// The walk's kernel rows, found by (phase, kernel id).
struct RowTable {
    std::vector<KernelRow> rows;
    std::unordered_map<std::uint64_t, std::uint32_t> all_tiles;
    std::unordered_map<std::uint64_t, std::uint32_t> late_tile;

    std::uint32_t row_of(PhaseAccumulator& phase, std::uint32_t phase_index, std::uint32_t kernel,
                         bool late) {
        auto& index = late ? late_tile : all_tiles;
        const std::uint64_t key = (std::uint64_t{phase_index} << 32U) | kernel;
        const auto [found, fresh] = index.try_emplace(key, static_cast<std::uint32_t>(rows.size()));
        if (fresh) {
            rows.emplace_back().kernel = kernel;
            (late ? phase.late_rows : phase.rows).push_back(found->second);
        }
        return found->second;
    }
};

// The state of one call's walk.
struct Walk {
    PhaseTable table;
    RowTable rows;
    std::uint32_t origin = 0;
    std::uint64_t crop = 0;
    bool unique_tiles = true;
    // The tile being walked: its visit number and physical tile, and the
    // phase of the nearest barrier after the current sample in its list;
    // unset after the tile's last barrier and past a repeat boundary.
    std::uint32_t visit = 0;
    std::uint32_t tile = 0;
    std::uint32_t following = detail::no_slot;
    // Whether this tile is the following phase's late tile, and whether it
    // has been counted as active there; kept here so that compute samples
    // need not look at the phase.
    bool following_late = false;
    bool following_counted = false;

    void follow(std::uint32_t phase) {
        following = phase;
        following_late = phase != detail::no_slot && table.phases[phase].is_late(tile);
        following_counted = false;
    }
};

void visit_barrier(Walk& walk, WalkFacts& step, std::uint64_t end) {
    const PhaseKey key{step.epoch, step.phase};
    if (walk.following != detail::no_slot) {
        PhaseAccumulator& later = walk.table.phases[walk.following];
        // The nearest one wins: the walk meets it last.
        if (walk.following_late) {
            later.late_preceding_exchange_end = end;
        }
        if (!later.preceding_boundary) {
            later.preceding_boundary = key;
        } else if (*later.preceding_boundary != key) {
            later.preceding_boundaries_differ = true;
        }
    }
    if (step.phase_slot == detail::no_slot) {
        step.phase_slot = walk.table.phase_of(key);
    }
    walk.follow(step.phase_slot);
    if (step.described) {
        PhaseAccumulator& own = walk.table.phases[step.phase_slot];
        own.exchange_work += step.exchange_work;
        own.exchange_described = true;
    }
}

void visit_compute(Walk& walk, WalkFacts& step, std::uint64_t start, std::uint64_t end) {
    std::uint32_t phase_index = walk.following;
    bool late = false;
    if (phase_index == detail::no_slot) {
        if (step.phase_slot == detail::no_slot) {
            step.phase_slot = walk.table.phase_of(PhaseKey{step.epoch, std::nullopt});
        }
        phase_index = step.phase_slot;
        walk.table.phases[phase_index].active_tiles.add(walk.visit, walk.tile, walk.unique_tiles);
    } else {
        if (!walk.following_counted) {
            walk.table.phases[phase_index].active_tiles.add(walk.visit, walk.tile,
                                                            walk.unique_tiles);
            walk.following_counted = true;
        }
        late = walk.following_late;
    }

    if (step.row_phase != phase_index) {
        step.row =
            walk.rows.row_of(walk.table.phases[phase_index], phase_index, step.kernel, false);
        step.row_phase = phase_index;
    }
    walk.rows.rows[step.row].add(walk.visit, walk.tile, start, end, walk.unique_tiles);
    if (late) {
        PhaseAccumulator& phase = walk.table.phases[phase_index];
        // The walk runs backwards, so the first end met is the tile's last.
        if (!phase.late_last_compute) {
            phase.late_last_compute = end;
        }
        const std::uint32_t late_row = walk.rows.row_of(phase, phase_index, step.kernel, true);
        walk.rows.rows[late_row].add(walk.visit, walk.tile, start, end, walk.unique_tiles);
    }
}

double ratio(std::uint64_t numerator, std::uint64_t cycles, std::size_t tiles) {
    return static_cast<double>(numerator) /
           (static_cast<double>(cycles) * static_cast<double>(tiles));
}

std::optional<std::uint64_t> exposed_preparation(const PhaseTable& table,
                                                 const PhaseAccumulator& work,
                                                 const ExchangeBoundary& barrier) {
    if (!work.preceding_boundary || work.preceding_boundaries_differ) {
        return std::nullopt;
    }
    const auto previous = table.index.find(*work.preceding_boundary);
    if (previous == table.index.end()) {
        return std::nullopt;
    }
    const PhaseAccumulator& earlier = table.phases[previous->second];
    if (!earlier.barrier) {
        return std::nullopt;
    }
    return saturating_sub(barrier.last_entry, earlier.barrier->last_exit);
}

PhaseWork summarise_phase(Walk& walk, const PhaseKey& key, PhaseAccumulator& work,
                          std::size_t tile_count, const KernelNames& names,
                          const std::vector<std::uint32_t>& ranks) {
    PhaseWork phase;
    phase.epoch = key.epoch;
    phase.next_exchange_phase = key.phase;
    phase.exchange = work.barrier;

    const std::uint64_t fallback = work.barrier ? work.barrier->last_entry : 0;
    phase.start = fallback;
    phase.end = fallback;
    for (std::size_t i = 0; i < work.rows.size(); ++i) {
        const KernelRow& row = walk.rows.rows[work.rows[i]];
        phase.start = i == 0 ? row.start : std::min(phase.start, row.start);
        phase.end = i == 0 ? row.end : std::max(phase.end, row.end);
        phase.work_cycles += row.work_cycles;
    }
    phase.span_cycles = phase.end - phase.start;
    phase.active_tiles = work.active_tiles.count(walk.unique_tiles);
    if (phase.span_cycles != 0 && tile_count != 0) {
        phase.occupancy = ratio(phase.work_cycles, phase.span_cycles, tile_count);
    }
    phase.kernels = finish_rows(walk.rows.rows, work.rows, names, ranks, walk.unique_tiles);
    if (!work.barrier) {
        return phase;
    }

    const ExchangeBoundary& barrier = *work.barrier;
    phase.late_tile_kernels =
        finish_rows(walk.rows.rows, work.late_rows, names, ranks, walk.unique_tiles);
    if (work.late_last_compute) {
        phase.unattributed_before_barrier_cycles =
            saturating_sub(barrier.last_entry, *work.late_last_compute);
    } else if (work.late_preceding_exchange_end) {
        phase.unattributed_before_barrier_cycles =
            saturating_sub(barrier.last_entry, *work.late_preceding_exchange_end);
    }
    if (barrier.scheduled_event_cycles.value_or(0) != 0 && work.exchange_described &&
        tile_count != 0) {
        phase.exchange_occupancy =
            ratio(work.exchange_work, *barrier.scheduled_event_cycles, tile_count);
    }
    phase.exposed_preparation_cycles = exposed_preparation(walk.table, work, barrier);
    return phase;
}

template <typename Profile>
std::vector<PhaseWork> work_of_phases(const Profile& profile, bool shared_clock) {
    Walk walk;
    walk.origin = cycle_origin(profile);
    walk.crop = shared_clock ? 0 : initial_sample_entry_span(profile, walk.origin);
    walk.unique_tiles = detail::physical_tiles_unique(profile);

    // Every barrier has a phase from the start, so that a barrier without
    // compute before it still shows up as an empty phase; and its last
    // arriving tile is known before the walk.
    for (const ExchangeBoundary& barrier : exchange_boundaries(profile)) {
        const std::uint32_t index = walk.table.phase_of(PhaseKey{barrier.epoch, barrier.phase});
        walk.table.phases[index].barrier = cropped_barrier(barrier, walk.crop);
    }

    KernelNames names;
    std::vector<detail::RoleEvent> events;
    auto facts = detail::step_facts<WalkFacts>(
        profile, [&](const ProfileStep& step) { return walk_facts(step, names, events); });
    for (std::size_t visit = 0; visit < profile.tiles.size(); ++visit) {
        const auto& tile = profile.tiles[visit];
        walk.visit = static_cast<std::uint32_t>(visit);
        walk.tile = tile.physical_tile;
        walk.follow(detail::no_slot);
        // Backwards, so that every sample is met after the barrier that
        // follows it on its tile.
        for (auto sample = tile.samples.rbegin(); sample != tile.samples.rend(); ++sample) {
            auto&& step = facts(*sample);
            switch (step.role) {
                case StepRole::Barrier: {
                    const SamplePlacement placed =
                        place_interval(sample->start_cycle,
                                       counter_distance(sample->start_cycle, sample->end_cycle),
                                       walk.origin, walk.crop);
                    visit_barrier(walk, step, placed.end);
                    break;
                }
                case StepRole::RepeatBoundary:
                    // The compute before an opaque repeat cannot be tied to the
                    // barrier after it, nor the barrier before it to the phase
                    // after it.
                    walk.follow(detail::no_slot);
                    break;
                case StepRole::Compute: {
                    const SamplePlacement placed =
                        place_interval(sample->start_cycle,
                                       counter_distance(sample->start_cycle, sample->end_cycle),
                                       walk.origin, walk.crop);
                    // A sample wholly inside the crop, or of zero length, did
                    // no visible work.
                    if (placed.offset < placed.end) {
                        visit_compute(walk, step, placed.offset, placed.end);
                    }
                    break;
                }
                case StepRole::Ignored:
                    break;
            }
        }
    }

    const std::vector<std::uint32_t> ranks = names.ranks();
    std::vector<PhaseWork> result;
    result.reserve(walk.table.phases.size());
    for (const auto& [key, index] : walk.table.index) {
        result.push_back(summarise_phase(walk, key, walk.table.phases[index], profile.tiles.size(),
                                         names, ranks));
    }
    // Phase keys are unique, so this order is total.
    std::stable_sort(result.begin(), result.end(),
                     [](const PhaseWork& left, const PhaseWork& right) {
                         return std::tie(left.start, left.epoch, left.next_exchange_phase) <
                                std::tie(right.start, right.epoch, right.next_exchange_phase);
                     });
    return result;
}

}  // namespace

std::vector<PhaseWork> phase_work(const ProfileReport& report, bool shared_clock) {
    return work_of_phases(report, shared_clock);
}

std::vector<PhaseWork> phase_work(const CompactProfile& profile, bool shared_clock) {
    return work_of_phases(profile, shared_clock);
}

}  // namespace quarn_profile::phases
