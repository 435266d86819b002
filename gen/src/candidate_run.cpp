#include "quarn_synth/candidate_run.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "quarn_profile/compact.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/time_base.hpp"
#include "random.hpp"

namespace quarn_synth {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactSample;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;

namespace {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

// Only compute samples are a kernel's work; another step's kernel name does
// not make its samples scale.
bool kernel_changes_apply(const ProfileStep& step) noexcept {
    return step.kind == StepKind::Compute;
}

// What the retiming needs of a step.
struct StepChange {
    std::uint32_t barrier = none;
    bool scaled = false;
    std::int64_t percent = 0;
};

// A tile's first sample of a barrier in the base.
struct Arrival {
    std::size_t visit = 0;
    std::size_t position = 0;
    std::int64_t offset = 0;
};

struct Barrier {
    std::uint32_t epoch = 0;
    std::uint32_t phase = 0;
    std::int64_t release = 0;
    std::vector<Arrival> arrivals;
};

// How one tile's base offsets map to the candidate's. Before the tile's
// first barrier, by the changes of its own samples only; after a barrier,
// what lay after the base release moves with the release, and the wait
// between its arrival and the release becomes the wait between its new
// arrival and the new release.
struct TileClock {
    bool waited = false;
    std::int64_t arrival = 0;      // base
    std::int64_t new_arrival = 0;  // candidate
    std::int64_t release = 0;      // base
    std::int64_t moved = 0;        // the release's move
    // What scaled samples since added.
    std::int64_t stretch = 0;
    std::size_t next = 0;  // the first sample not yet mapped
    std::int64_t late = 0;

    // Continuous at the release and never decreasing, so that samples keep
    // their order; the identity when nothing moved. A sample after the
    // arrival in the list but before it in time (a tile out of order) moves
    // as the arrival did.
    std::int64_t map(std::int64_t offset) const noexcept {
        std::int64_t mapped = offset;
        if (waited) {
            mapped = offset >= release   ? offset + moved
                     : offset >= arrival ? std::max(new_arrival, offset + moved)
                                         : offset + (new_arrival - arrival);
        }
        return mapped + stretch;
    }
};

class Retiming {
  public:
    Retiming(const CompactProfile& base, const CandidateChanges& changes)
        : base_(base), random_(changes.seed), candidate_(base) {
        origin_ = quarn_profile::cycle_origin(base);
        std::map<std::string_view, std::int64_t> percents;
        for (const KernelChange& change : changes.kernels) {
            percents[change.kernel] = std::max<std::int64_t>(change.percent, -100);
        }
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> barrier_ids;
        for (const auto& step : base.steps) {
            StepChange change;
            if (quarn_profile::is_exchange_boundary(step)) {
                const auto [found, fresh] =
                    barrier_ids.try_emplace(std::pair{step.epoch, step.phase},
                                            static_cast<std::uint32_t>(barriers_.size()));
                if (fresh) {
                    barriers_.push_back(Barrier{step.epoch, step.phase, 0, {}});
                }
                change.barrier = found->second;
            } else if (kernel_changes_apply(step)) {
                const auto found = percents.find(step.kernel);
                change.scaled = found != percents.end();
                change.percent = change.scaled ? found->second : 0;
            }
            steps_.push_back(change);
        }
        clocks_.resize(base.tiles.size());
        for (std::size_t visit = 0; visit < base.tiles.size(); ++visit) {
            for (const LateTile& late : changes.late_tiles) {
                if (late.physical_tile == base.tiles[visit].physical_tile) {
                    clocks_[visit].late += late.cycles;
                }
            }
        }
    }

    CompactProfile run() {
        find_arrivals();
        for (const Barrier& barrier : barriers_) {
            release(barrier);
        }
        for (std::size_t visit = 0; visit < base_.tiles.size(); ++visit) {
            advance(visit, base_.tiles[visit].samples.size());
        }
        return std::move(candidate_);
    }

  private:
    std::int64_t offset_of(std::uint32_t reading) const noexcept {
        return quarn_profile::counter_distance(origin_, reading);
    }

    void find_arrivals() {
        std::vector<std::size_t> seen(barriers_.size(), std::numeric_limits<std::size_t>::max());
        for (std::size_t visit = 0; visit < base_.tiles.size(); ++visit) {
            const auto& samples = base_.tiles[visit].samples;
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const std::uint32_t barrier = steps_[samples[i].step].barrier;
                if (barrier == none || seen[barrier] == visit) {
                    continue;
                }
                seen[barrier] = visit;
                const std::int64_t offset = offset_of(samples[i].start_cycle);
                Barrier& b = barriers_[barrier];
                b.release = b.arrivals.empty() ? offset : std::max(b.release, offset);
                b.arrivals.push_back(Arrival{visit, i, offset});
            }
        }
        // In the order the base released them, as the analyses order them.
        std::sort(barriers_.begin(), barriers_.end(), [](const Barrier& a, const Barrier& b) {
            return std::tie(a.release, a.epoch, a.phase) < std::tie(b.release, b.epoch, b.phase);
        });
    }

    // Writes the candidate's readings of sample `position` of tile `visit`.
    void write(std::size_t visit, std::size_t position, std::int64_t start, std::int64_t end) {
        start = std::max<std::int64_t>(start, 0);
        end = std::max(end, start);
        CompactSample& sample = candidate_.tiles[visit].samples[position];
        sample.start_cycle = origin_ + static_cast<std::uint32_t>(start);
        sample.end_cycle = origin_ + static_cast<std::uint32_t>(end);
    }

    // A length `percent` per cent longer, rounded up with the probability of
    // its fraction.
    std::int64_t scaled(std::int64_t length, std::int64_t percent) {
        const std::int64_t hundredths = length * (100 + percent);
        const std::int64_t whole = hundredths / 100;
        return whole + (random_.below(100) < hundredths % 100 ? 1 : 0);
    }

    // Maps tile `visit`'s samples up to (not including) `until`.
    void advance(std::size_t visit, std::size_t until) {
        TileClock& clock = clocks_[visit];
        const auto& samples = base_.tiles[visit].samples;
        for (; clock.next < until; ++clock.next) {
            const CompactSample& sample = samples[clock.next];
            const StepChange& change = steps_.at(sample.step);
            const std::int64_t offset = offset_of(sample.start_cycle);
            const std::int64_t length = quarn_profile::duration(sample);
            const std::int64_t start = clock.map(offset);
            const std::int64_t end = clock.map(offset + length);
            if (!change.scaled) {
                write(visit, clock.next, start, end);
                continue;
            }
            const std::int64_t new_length = scaled(length, change.percent);
            write(visit, clock.next, start, start + new_length);
            clock.stretch += new_length - (end - start);
        }
    }

    void release(const Barrier& barrier) {
        // The tiles that reach the barrier in sample order, with their new
        // arrivals; one that met it out of order keeps the start it got.
        std::vector<std::pair<const Arrival*, std::int64_t>> waiting;
        std::int64_t new_release = std::numeric_limits<std::int64_t>::min();
        for (const Arrival& arrival : barrier.arrivals) {
            TileClock& clock = clocks_[arrival.visit];
            std::int64_t new_arrival = 0;
            if (arrival.position < clock.next) {
                new_arrival = offset_of(
                    candidate_.tiles[arrival.visit].samples[arrival.position].start_cycle);
            } else {
                advance(arrival.visit, arrival.position);
                new_arrival = clock.map(arrival.offset) + clock.late;
                waiting.emplace_back(&arrival, new_arrival);
            }
            new_release = std::max(new_release, new_arrival);
        }
        for (const auto& [arrival, new_arrival] : waiting) {
            TileClock& clock = clocks_[arrival->visit];
            clock.waited = true;
            clock.arrival = arrival->offset;
            clock.new_arrival = new_arrival;
            clock.release = barrier.release;
            clock.moved = new_release - barrier.release;
            clock.stretch = 0;
            const CompactSample& sample = base_.tiles[arrival->visit].samples[arrival->position];
            write(arrival->visit, arrival->position, new_arrival,
                  clock.map(arrival->offset + quarn_profile::duration(sample)));
            clock.next = arrival->position + 1;
        }
    }

    const CompactProfile& base_;
    detail::Random random_;
    CompactProfile candidate_;
    std::uint32_t origin_ = 0;
    std::vector<StepChange> steps_;
    std::vector<Barrier> barriers_;
    std::vector<TileClock> clocks_;
};

}  // namespace

CompactProfile candidate_run(const CompactProfile& base, const CandidateChanges& changes) {
    if (quarn_profile::find_bad_step_index(base)) {
        // Refused as every reader of the compact form refuses it.
        static_cast<void>(quarn_profile::expand(base));
    }
    return Retiming(base, changes).run();
}

UnmatchedChanges unmatched_changes(const CompactProfile& base, const CandidateChanges& changes) {
    UnmatchedChanges unmatched;
    for (std::size_t i = 0; i < changes.kernels.size(); ++i) {
        const std::string& kernel = changes.kernels[i].kernel;
        if (std::none_of(base.steps.begin(), base.steps.end(), [&kernel](const ProfileStep& step) {
                return kernel_changes_apply(step) && step.kernel == kernel;
            })) {
            unmatched.kernels.push_back(i);
        }
    }
    for (std::size_t i = 0; i < changes.late_tiles.size(); ++i) {
        const std::uint32_t tile = changes.late_tiles[i].physical_tile;
        if (std::none_of(base.tiles.begin(), base.tiles.end(),
                         [tile](const auto& listed) { return listed.physical_tile == tile; })) {
            unmatched.late_tiles.push_back(i);
        }
    }
    return unmatched;
}

}  // namespace quarn_synth
