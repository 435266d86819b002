#include "quarn_profile/phases.hpp"

#include <algorithm>
#include <compare>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "barrier_arrival.hpp"
#include "barrier_tally.hpp"
#include "phase_kernel_rows.hpp"
#include "phase_key.hpp"
#include "prefetch.hpp"
#include "profile_form.hpp"
#include "quarn_profile/time_base.hpp"
#include "role_sweep.hpp"
#include "step_role.hpp"

namespace quarn_profile::phases {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;

namespace {

// One backward pass over every tile measures the barriers and attributes the
// compute at once. What only the barrier's last arriving tile contributes
// (its kernels, its last compute, its preceding barrier) cannot be told
// during that pass, since the last arrival is known only at its end; the pass
// keeps where each barrier's latest arrival sits in its tile, and a short
// second walk over that stretch of the late tile fills those facts in.

// (epoch, closing barrier's phase number); an absent number names the open
// phase of the epoch and orders before every barrier of it.
struct PhaseKey {
    std::uint32_t epoch = 0;
    std::optional<std::uint32_t> phase;

    friend auto operator<=>(const PhaseKey&, const PhaseKey&) = default;
};

// What the pass touches for every sample of a phase, kept apart from the rest
// of the phase so that the pass reads little memory.
struct PhaseTally {
    // The closing barrier's samples, uncropped.
    detail::BarrierTally barrier;
    // Where the sample of the latest arrival sits in its tile's list.
    std::uint64_t arrival_position = 0;
    // The last visit with a sample of the barrier, and whether some visit
    // had more than one.
    std::uint32_t barrier_visit = detail::no_slot;
    std::uint32_t repeated = 0;
    // The last visit with compute in the phase, and how many visits had some.
    std::uint32_t active_visit = detail::no_slot;
    std::uint64_t active_tiles = 0;
};

// Everything else gathered for one phase.
struct PhaseAccumulator {
    PhaseKey key;
    // The closing barrier, cropped; absent for an open phase.
    std::optional<ExchangeBoundary> barrier;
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
    // The largest scheduled length among the barrier's samples.
    std::uint32_t scheduled = 0;
    // Distinct tiles with compute, when physical tiles repeat (see
    // `DistinctTiles`); counted by visits otherwise.
    detail::DistinctTiles active_tiles;
};

struct PhaseTable {
    std::map<PhaseKey, std::uint32_t> index;
    // The barriers' phases again, by (epoch, phase number) in one word: the
    // report form looks one up for every barrier sample.
    std::unordered_map<std::uint64_t, std::uint32_t> barriers;
    std::vector<PhaseAccumulator> phases;
    std::vector<PhaseTally> tallies;

    std::uint32_t barrier_phase(std::uint32_t epoch, std::uint32_t phase) {
        const auto [found, fresh] =
            barriers.try_emplace(detail::packed_phase_key(epoch, phase), detail::no_slot);
        if (fresh) {
            found->second = phase_of(PhaseKey{epoch, phase});
        }
        return found->second;
    }

    std::uint32_t phase_of(const PhaseKey& key) {
        const auto [found, fresh] =
            index.try_emplace(key, static_cast<std::uint32_t>(phases.size()));
        if (fresh) {
            phases.emplace_back().key = key;
            tallies.emplace_back();
        }
        return found->second;
    }
};

using detail::StepRole;

// A slot that has not been filled yet and differs from every phase and from
// "no phase" (`detail::no_slot`).
constexpr std::uint32_t unseen = detail::no_slot - 1;

// What the pass needs of a step, and the slots it fills on first use; small,
// because the pass reads an entry for every sample. `Count` counts a barrier
// step's samples on the compact form.
template <typename Count>
struct WalkFacts {
    // A barrier's own phase; a compute step's open phase of its epoch, once
    // a sample has gone there.
    std::uint32_t phase = detail::no_slot;
    // A compute step: the phase its last sample went to, and that phase's
    // row of its kernel. A barrier: the phase that followed its last sample
    // on the tile.
    std::uint32_t seen = unseen;
    std::uint32_t row = detail::no_slot;
    StepRole role = StepRole::Ignored;
    Count samples = 0;
};

std::uint64_t saturating_sub(std::uint64_t value, std::uint64_t amount) {
    return value > amount ? value - amount : 0;
}

// The state of one call's walk.
struct Walk {
    // `unique`: no two tiles of the profile share a physical tile.
    explicit Walk(bool unique) : rows(unique), late_rows(unique), unique_tiles(unique) {}

    PhaseTable table;
    // The phases' kernel rows over all tiles, and over the late tile of each
    // barrier only. The phase's window and work follow from its rows.
    detail::PhaseKernelRows rows;
    detail::PhaseKernelRows late_rows;
    detail::KernelNames names;
    std::vector<detail::RoleEvent> events;
    std::uint32_t origin = 0;
    std::uint64_t crop = 0;
    const bool unique_tiles;

    // The tile-cycles in which one sample of the described barrier step
    // `step` sends or receives.
    std::uint64_t exchange_work_of(const ProfileStep& step) {
        const ExchangeRoleCycles roles =
            detail::sweep_roles(step.exchange_activities, step.exchange_event_cycles, events);
        // `simultaneous` lies inside both `send` and `receive`; count it once.
        return roles.send + roles.receive - roles.simultaneous;
    }

    // Adds `samples` samples of the barrier step `step` of phase `phase`.
    void add_barrier_samples(std::uint32_t phase, const ProfileStep& step, std::uint64_t samples) {
        if (samples == 0) {
            return;
        }
        PhaseAccumulator& own = table.phases[phase];
        own.scheduled = std::max(own.scheduled, step.exchange_event_cycles);
        if (step.exchange_event_cycles != 0) {
            own.exchange_work += samples * exchange_work_of(step);
            own.exchange_described = true;
        }
    }

    // A barrier sample of phase `barrier` met with `following` after it on
    // its tile, where its step's previous sample had `seen` after it: notes
    // the barrier as preceding `following` and keeps `following` in `seen`,
    // so that the step's later samples with the same phase after them skip
    // this.
    [[gnu::noinline]] void follow_barrier(std::uint32_t& seen, std::uint32_t following,
                                          std::uint32_t barrier) {
        seen = following;
        if (following == detail::no_slot) {
            return;
        }
        PhaseAccumulator& later = table.phases[following];
        const PhaseKey& key = table.phases[barrier].key;
        if (!later.preceding_boundary) {
            later.preceding_boundary = key;
        } else if (*later.preceding_boundary != key) {
            later.preceding_boundaries_differ = true;
        }
    }
};

template <typename Count>
WalkFacts<Count> walk_facts(const ProfileStep& step, PhaseTable& table) {
    WalkFacts<Count> facts;
    facts.role = detail::step_role(step);
    if (facts.role == StepRole::Barrier) {
        facts.phase = table.barrier_phase(step.epoch, step.phase);
    }
    return facts;
}

// The phase a compute sample goes to when `following` differs from the phase
// its step's samples went to so far (or none has gone anywhere yet): finds
// the open phase and the kernel row, and keeps them in the step's facts.
// Out of the walk's loop, which it is rare in on the compact form; on the
// report form it runs for every compute sample, so what it calls is inlined
// into it.
template <typename Facts>
[[gnu::noinline, gnu::flatten]] std::uint32_t enter_compute(Walk& walk, Facts& facts,
                                                            const ProfileStep& step,
                                                            std::uint32_t following) {
    std::uint32_t phase = following;
    if (phase == detail::no_slot) {
        if (facts.phase == detail::no_slot) {
            facts.phase = walk.table.phase_of(PhaseKey{step.epoch, std::nullopt});
        }
        phase = facts.phase;
    }
    facts.row = walk.rows.row_of(phase, step, walk.names);
    facts.seen = phase;
    return phase;
}

// The pass over every tile. `Unique`: no two tiles share a physical tile, so
// distinct tiles are counted as distinct visits.
template <bool Unique, typename Profile, typename Facts>
void walk_tiles(const Profile& profile, Walk& walk, Facts& facts) {
    constexpr bool per_step = Facts::shared;
    const std::uint32_t origin = walk.origin;
    const std::uint64_t crop = walk.crop;
    // The tables, as pointers in locals: the rare calls that grow them
    // refresh these, and the compiler need not reload them for every sample.
    detail::KernelRowTally* rows = walk.rows.data();
    PhaseTally* tallies = walk.table.tallies.data();
    for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
        const auto& tile = profile.tiles[index];
        const auto visit = static_cast<std::uint32_t>(index);
        const std::uint64_t inverted_visit = detail::inverted_visit(visit);
        // The phase of the nearest barrier after the current sample in the
        // tile's list; none after the tile's last barrier and past a repeat
        // boundary.
        std::uint32_t following = detail::no_slot;
        // Backwards, so that every sample is met after the barrier that
        // follows it on its tile.
        const auto* const first = tile.samples.data();
        for (const auto* sample = first + tile.samples.size(); sample != first;) {
            --sample;
            detail::prefetch_ahead<-1>(sample);
            auto&& step = facts(*sample);
            if constexpr (!per_step) {
                // The report form makes a step's facts here, adding phases.
                tallies = walk.table.tallies.data();
            }
            const std::uint32_t start_cycle = sample->start_cycle;
            const std::uint64_t raw_offset = counter_distance(origin, start_cycle);
            const std::uint64_t raw_end =
                raw_offset + counter_distance(start_cycle, sample->end_cycle);
            if (step.role == StepRole::Compute) {
                const std::uint64_t start = saturating_sub(raw_offset, crop);
                const std::uint64_t end = saturating_sub(raw_end, crop);
                // A sample wholly inside the crop, or of zero length, did no
                // visible work.
                if (start >= end) {
                    continue;
                }
                std::uint32_t phase = following == detail::no_slot ? step.phase : following;
                if (phase != step.seen) [[unlikely]] {
                    phase = enter_compute(walk, step, detail::step_of(profile, *sample), following);
                    rows = walk.rows.data();
                    tallies = walk.table.tallies.data();
                }
                const bool new_visit = rows[step.row].add(visit, start, end);
                PhaseTally& tally = tallies[phase];
                if constexpr (Unique) {
                    tally.active_tiles += tally.active_visit != visit ? 1U : 0U;
                    tally.active_visit = visit;
                } else {
                    if (new_visit) {
                        walk.rows.add_tile(step.row, visit, tile.physical_tile);
                    }
                    if (tally.active_visit != visit) {
                        tally.active_visit = visit;
                        walk.table.phases[phase].active_tiles.add(visit, tile.physical_tile, false);
                    }
                }
            } else if (step.role == StepRole::Barrier) {
                if (following != step.seen) [[unlikely]] {
                    walk.follow_barrier(step.seen, following, step.phase);
                }
                if constexpr (per_step) {
                    ++step.samples;
                } else {
                    walk.add_barrier_samples(step.phase, detail::step_of(profile, *sample), 1);
                }
                PhaseTally& tally = tallies[step.phase];
                const bool later = tally.barrier.add(raw_offset, raw_end, inverted_visit);
                tally.arrival_position =
                    later ? static_cast<std::uint64_t>(sample - first) : tally.arrival_position;
                tally.repeated |= tally.barrier_visit == visit ? 1U : 0U;
                tally.barrier_visit = visit;
                following = step.phase;
            } else if (step.role == StepRole::RepeatBoundary) {
                // The compute before an opaque repeat cannot be tied to the
                // barrier after it, nor the barrier before it to the phase
                // after it.
                following = detail::no_slot;
            }
        }
    }
}

// Walks tile `visit` back from just before `from` with `following` as the
// phase after it, and adds what the late tiles contribute: to the phases for
// which `late(phase)` holds. With `stop` set, the walk ends where the
// following phase changes; otherwise it runs to the tile's first sample.
template <typename Profile, typename Facts, typename Late>
void walk_late_tile(const Profile& profile, Walk& walk, Facts& facts, std::size_t visit,
                    std::size_t from, std::uint32_t following, bool stop, Late&& late) {
    const auto& tile = profile.tiles[visit];
    for (std::size_t position = from; position-- > 0;) {
        const auto& sample = tile.samples[position];
        auto&& step = facts(sample);
        if (step.role == StepRole::Barrier) {
            if (following != detail::no_slot && late(following)) {
                const SamplePlacement placed = place_interval(
                    sample.start_cycle, counter_distance(sample.start_cycle, sample.end_cycle),
                    walk.origin, walk.crop);
                // The nearest one wins: the walk meets it last.
                walk.table.phases[following].late_preceding_exchange_end = placed.end;
            }
            following = step.phase;
        } else if (step.role == StepRole::RepeatBoundary) {
            following = detail::no_slot;
        } else if (step.role == StepRole::Compute && following != detail::no_slot &&
                   late(following)) {
            const SamplePlacement placed = place_interval(
                sample.start_cycle, counter_distance(sample.start_cycle, sample.end_cycle),
                walk.origin, walk.crop);
            if (placed.offset < placed.end) {
                PhaseAccumulator& phase = walk.table.phases[following];
                // The walk runs backwards, so the first end met is the
                // tile's last.
                if (!phase.late_last_compute) {
                    phase.late_last_compute = placed.end;
                }
                const std::uint32_t row =
                    walk.late_rows.row_of(following, detail::step_of(profile, sample), walk.names);
                walk.late_rows.add(row, static_cast<std::uint32_t>(visit), tile.physical_tile,
                                   placed.offset, placed.end);
            }
        }
        if (stop && (step.role == StepRole::Barrier || step.role == StepRole::RepeatBoundary)) {
            return;
        }
    }
}

ExchangeBoundary cropped_barrier(ExchangeBoundary barrier, std::uint64_t crop) {
    barrier.first_entry = saturating_sub(barrier.first_entry, crop);
    barrier.last_entry = saturating_sub(barrier.last_entry, crop);
    barrier.last_exit = saturating_sub(barrier.last_exit, crop);
    barrier.arrival_spread_cycles = barrier.last_entry - barrier.first_entry;
    barrier.after_last_arrival_cycles = barrier.last_exit - barrier.last_entry;
    return barrier;
}

// Turns the barrier tallies into the phases' barriers and walks the late
// tiles. A barrier met at most once per tile, with physical tiles unique, is
// closed by one stretch of its late tile, found from the latest arrival's
// position; any other is handled by walking its late tiles in full.
template <typename Profile, typename Facts>
void finish_barriers(const Profile& profile, Walk& walk, Facts& facts) {
    std::vector<std::uint32_t> full;
    for (std::uint32_t index = 0; index < walk.table.phases.size(); ++index) {
        const PhaseTally& tally = walk.table.tallies[index];
        if (!tally.barrier.reached()) {
            continue;
        }
        PhaseAccumulator& closed = walk.table.phases[index];
        closed.barrier =
            cropped_barrier(detail::measured_barrier(profile, closed.key.epoch, *closed.key.phase,
                                                     tally.barrier, closed.scheduled),
                            walk.crop);
        if (walk.unique_tiles && !tally.repeated) {
            walk_late_tile(profile, walk, facts, tally.barrier.latest_visit(),
                           static_cast<std::size_t>(tally.arrival_position), index, true,
                           [index](std::uint32_t phase) { return phase == index; });
        } else {
            full.push_back(index);
        }
    }
    if (full.empty()) {
        return;
    }
    std::vector<bool> walked_in_full(walk.table.phases.size(), false);
    std::vector<std::uint32_t> late_tiles;
    for (const std::uint32_t index : full) {
        walked_in_full[index] = true;
        late_tiles.push_back(walk.table.phases[index].barrier->last_arriving_tile);
    }
    std::sort(late_tiles.begin(), late_tiles.end());
    const auto late = [&](std::uint32_t phase, std::uint32_t tile) {
        return walked_in_full[phase] && walk.table.phases[phase].barrier &&
               walk.table.phases[phase].barrier->last_arriving_tile == tile;
    };
    for (std::size_t visit = 0; visit < profile.tiles.size(); ++visit) {
        const std::uint32_t tile = profile.tiles[visit].physical_tile;
        if (std::binary_search(late_tiles.begin(), late_tiles.end(), tile)) {
            walk_late_tile(profile, walk, facts, visit, profile.tiles[visit].samples.size(),
                           detail::no_slot, false,
                           [&](std::uint32_t phase) { return late(phase, tile); });
        }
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

PhaseWork summarise_phase(Walk& walk, std::uint32_t index, std::size_t tile_count,
                          const std::vector<std::uint32_t>& ranks) {
    PhaseAccumulator& work = walk.table.phases[index];
    PhaseWork phase;
    phase.epoch = work.key.epoch;
    phase.next_exchange_phase = work.key.phase;
    phase.exchange = work.barrier;

    const std::uint64_t fallback = work.barrier ? work.barrier->last_entry : 0;
    phase.start = fallback;
    phase.end = fallback;
    std::vector<detail::FinishedRow> rows = walk.rows.finished(index);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        phase.start = i == 0 ? rows[i].start : std::min(phase.start, rows[i].start);
        phase.end = i == 0 ? rows[i].end : std::max(phase.end, rows[i].end);
        phase.work_cycles += rows[i].work_cycles;
    }
    phase.span_cycles = phase.end - phase.start;
    phase.active_tiles =
        walk.unique_tiles ? walk.table.tallies[index].active_tiles : work.active_tiles.count(false);
    if (phase.span_cycles != 0 && tile_count != 0) {
        phase.occupancy = ratio(phase.work_cycles, phase.span_cycles, tile_count);
    }
    phase.kernels = detail::finish_rows(std::move(rows), walk.names, ranks);
    if (!work.barrier) {
        return phase;
    }

    const ExchangeBoundary& barrier = *work.barrier;
    phase.late_tile_kernels =
        detail::finish_rows(walk.late_rows.finished(index), walk.names, ranks);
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

template <typename Count, typename Profile>
std::vector<PhaseWork> work_of_phases(const Profile& profile, const Timeline& timeline) {
    Walk walk(detail::physical_tiles_unique(profile));
    walk.origin = timeline.origin;
    walk.crop = timeline.crop;

    auto facts = detail::step_facts<WalkFacts<Count>>(
        profile, [&](const ProfileStep& step) { return walk_facts<Count>(step, walk.table); });
    if (walk.unique_tiles) {
        walk_tiles<true>(profile, walk, facts);
    } else {
        walk_tiles<false>(profile, walk, facts);
    }

    // On the compact form the barrier steps' samples were counted; what they
    // add is worked out once per step.
    if constexpr (decltype(facts)::shared) {
        facts.for_each([&](const ProfileStep& step, const WalkFacts<Count>& entry) {
            if (entry.role == StepRole::Barrier) {
                walk.add_barrier_samples(entry.phase, step, entry.samples);
            }
        });
    }
    finish_barriers(profile, walk, facts);

    const std::vector<std::uint32_t> ranks = walk.names.ranks();
    std::vector<PhaseWork> result;
    result.reserve(walk.table.phases.size());
    for (const auto& [key, index] : walk.table.index) {
        // A phase whose barrier had no samples, or an open phase nothing
        // went to, was made ahead of need and does not exist.
        const bool exists = key.phase ? walk.table.tallies[index].barrier.reached()
                                      : !walk.rows.rows_of(index).empty();
        if (exists) {
            result.push_back(summarise_phase(walk, index, profile.tiles.size(), ranks));
        }
    }
    // Phase keys are unique, so this order is total.
    std::stable_sort(result.begin(), result.end(),
                     [](const PhaseWork& left, const PhaseWork& right) {
                         return std::tie(left.start, left.epoch, left.next_exchange_phase) <
                                std::tie(right.start, right.epoch, right.next_exchange_phase);
                     });
    return result;
}

template <typename Profile>
std::vector<PhaseWork> work_of_phases(const Profile& profile, const Timeline& timeline) {
    std::uint64_t samples = 0;
    for (const auto& tile : profile.tiles) {
        samples += tile.samples.size();
    }
    return samples <= std::numeric_limits<std::uint32_t>::max()
               ? work_of_phases<std::uint32_t>(profile, timeline)
               : work_of_phases<std::uint64_t>(profile, timeline);
}

}  // namespace

std::vector<PhaseWork> phase_work(const ProfileReport& report, bool shared_clock) {
    return work_of_phases(report, analysis_timeline(report, shared_clock));
}

std::vector<PhaseWork> phase_work(const CompactProfile& profile, bool shared_clock) {
    return work_of_phases(profile, analysis_timeline(profile, shared_clock));
}

std::vector<PhaseWork> phase_work(const ProfileReport& report, const Timeline& timeline) {
    return work_of_phases(report, timeline);
}

std::vector<PhaseWork> phase_work(const CompactProfile& profile, const Timeline& timeline) {
    return work_of_phases(profile, timeline);
}

}  // namespace quarn_profile::phases
