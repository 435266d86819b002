#include <algorithm>
#include <limits>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "quarn_package/metadata_names.hpp"

#include "barrier_arrival.hpp"
#include "barrier_tally.hpp"
#include "phase_key.hpp"
#include "prefetch.hpp"
#include "profile_form.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/time_base.hpp"
#include "role_sweep.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;
namespace metadata = quarn_package::profile::metadata;

bool is_exchange_boundary(const ProfileStep& step) noexcept {
    switch (step.kind) {
        case StepKind::Exchange:
            return true;
        case StepKind::Synchronization:
            return std::any_of(step.metadata.begin(), step.metadata.end(), [](const auto& entry) {
                return entry.name == metadata::reason &&
                       entry.value == metadata::exchange_barrier_reason;
            });
        default:
            return false;
    }
}

namespace {

using detail::BarrierTally;

// The barriers of one pass and where each (epoch, phase) has its tallies.
// Samples are tallied apart by their scheduled length as well, so that the
// pass need not carry the largest length along: the tallies of one barrier
// merge when the pass is over.
class BarrierTable {
  public:
    // The tally of a barrier step's (epoch, phase, scheduled length);
    // `detail::no_slot` for a step that is no barrier.
    std::uint32_t tally_of(const ProfileStep& step) {
        if (!is_exchange_boundary(step)) {
            return detail::no_slot;
        }
        const auto [found, fresh] =
            by_key_.try_emplace(TallyKey{step.epoch, step.phase, step.exchange_event_cycles},
                                static_cast<std::uint32_t>(tallies_.size()));
        if (fresh) {
            tallies_.emplace_back();
        }
        return found->second;
    }

    BarrierTally& operator[](std::uint32_t index) noexcept { return tallies_[index]; }

    // The measured barriers of `profile`, ordered as `exchange_boundaries`
    // lists them. A tally that no sample reached (its steps had no samples)
    // is no barrier.
    template <typename Profile>
    std::vector<ExchangeBoundary> barriers(const Profile& profile) const {
        std::vector<ExchangeBoundary> result;
        BarrierTally merged;
        std::uint32_t events = 0;
        // Sorted, the tallies of one barrier lie next to each other; each
        // run is folded into one record.
        std::vector<std::pair<TallyKey, std::uint32_t>> keys(by_key_.begin(), by_key_.end());
        std::sort(keys.begin(), keys.end(),
                  [](const auto& left, const auto& right) { return left.first < right.first; });
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const TallyKey& key = keys[i].first;
            const BarrierTally& tally = tallies_[keys[i].second];
            if (tally.reached()) {
                merged.merge(tally);
                events = std::max(events, key.scheduled);
            }
            if (i + 1 == keys.size() || keys[i + 1].first.epoch != key.epoch ||
                keys[i + 1].first.phase != key.phase) {
                if (merged.reached()) {
                    result.push_back(
                        detail::measured_barrier(profile, key.epoch, key.phase, merged, events));
                }
                merged = BarrierTally{};
                events = 0;
            }
        }
        // Keys are unique, so the order is total.
        std::sort(result.begin(), result.end(), [](const auto& left, const auto& right) {
            return std::tie(left.last_exit, left.epoch, left.phase) <
                   std::tie(right.last_exit, right.epoch, right.phase);
        });
        return result;
    }

  private:
    struct TallyKey {
        std::uint32_t epoch = 0;
        std::uint32_t phase = 0;
        std::uint32_t scheduled = 0;

        friend auto operator<=>(const TallyKey&, const TallyKey&) = default;
    };
    struct TallyKeyHash {
        std::size_t operator()(const TallyKey& key) const noexcept {
            const std::uint64_t word = detail::packed_phase_key(key.epoch, key.phase);
            return std::hash<std::uint64_t>{}((word * 0x9E3779B97F4A7C15ULL) ^ key.scheduled);
        }
    };
    // A hash map: the report form looks a key up for every barrier sample.
    std::unordered_map<TallyKey, std::uint32_t, TallyKeyHash> by_key_;
    std::vector<BarrierTally> tallies_;
};

// What the barrier pass needs of a step: its tally.
struct BarrierFacts {
    std::uint32_t tally = detail::no_slot;
};

BarrierFacts barrier_facts(BarrierTable& table, const ProfileStep& step) {
    return BarrierFacts{table.tally_of(step)};
}

// The barrier pass over either profile form. `make(table, step)` gives the
// facts of a step (a `BarrierFacts` or a record extending it with a
// `samples` count). When `Totals::counts_samples`, `totals.add(step, facts,
// n)` receives every barrier sample's step along the same pass: once per
// sample on the report form, once per step with its number of barrier samples
// on the compact form.
template <typename Facts, typename Profile, typename Make, typename Totals>
std::vector<ExchangeBoundary> measure_barriers(const Profile& profile, std::uint32_t origin,
                                               Make&& make, Totals& totals) {
    BarrierTable table;
    auto facts = detail::step_facts<Facts>(
        profile, [&](const ProfileStep& step) { return make(table, step); });
    constexpr bool per_step = decltype(facts)::shared;
    for (std::size_t visit = 0; visit < profile.tiles.size(); ++visit) {
        const std::uint64_t inverted_visit = detail::inverted_visit(visit);
        const auto& samples = profile.tiles[visit].samples;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto& sample = samples[i];
            detail::prefetch_ahead<+1>(&sample);
            auto&& step = facts(sample);
            if (step.tally == detail::no_slot) {
                continue;
            }
            if constexpr (Totals::counts_samples) {
                if constexpr (per_step) {
                    ++step.samples;
                } else {
                    totals.add(detail::step_of(profile, sample), step, 1);
                }
            }
            const std::uint64_t raw_offset = counter_distance(origin, sample.start_cycle);
            const std::uint64_t raw_end =
                raw_offset + counter_distance(sample.start_cycle, sample.end_cycle);
            table[step.tally].add(raw_offset, raw_end, inverted_visit);
        }
    }
    if constexpr (Totals::counts_samples && per_step) {
        facts.for_each([&totals](const ProfileStep& described, const Facts& step) {
            totals.add(described, step, step.samples);
        });
    }
    return table.barriers(profile);
}

struct NoTotals {
    static constexpr bool counts_samples = false;
};

template <typename Profile>
std::vector<ExchangeBoundary> measure_barriers(const Profile& profile, std::uint32_t origin) {
    NoTotals none;
    return measure_barriers<BarrierFacts>(profile, origin, barrier_facts, none);
}

}  // namespace

std::vector<ExchangeBoundary> exchange_boundaries(const ProfileReport& report) {
    return measure_barriers(report, cycle_origin(report));
}

std::vector<ExchangeBoundary> exchange_boundaries(const ProfileReport& report,
                                                  std::uint32_t origin) {
    return measure_barriers(report, origin);
}

std::vector<ExchangeBoundary> exchange_boundaries(const CompactProfile& profile) {
    return measure_barriers(profile, cycle_origin(profile));
}

std::vector<ExchangeBoundary> exchange_boundaries(const CompactProfile& profile,
                                                  std::uint32_t origin) {
    return measure_barriers(profile, origin);
}

ExchangeRoleCycles exchange_role_cycles(std::span<const ProfileExchangeActivity> activities,
                                        std::uint64_t event_cycles) {
    std::vector<detail::RoleEvent> events;
    return detail::sweep_roles(activities, event_cycles, events);
}

namespace {

// What one `Exchange` sample of a step adds to the summary's sample totals.
struct ExchangeSampleShare {
    bool described = false;
    std::uint64_t send_intervals = 0;
    std::uint64_t receive_intervals = 0;
    std::uint64_t partner_busy_intervals = 0;
    ExchangeRoleCycles roles;
};

// On the compact form, the step's barrier samples, added up at the end. The
// count is as narrow as the profile allows, so that the table of a large
// profile stays small.
template <typename Count>
struct SummaryFacts : BarrierFacts {
    Count samples = 0;
};

// What one `Exchange` sample of `step` adds to the summary's sample totals.
ExchangeSampleShare share_of(const ProfileStep& step, std::vector<detail::RoleEvent>& events) {
    ExchangeSampleShare share;
    if (step.exchange_event_cycles == 0 || step.exchange_activities.empty()) {
        return share;
    }
    share.described = true;
    for (const auto& activity : step.exchange_activities) {
        switch (activity.kind) {
            case ExchangeActivityKind::Send:
                ++share.send_intervals;
                break;
            case ExchangeActivityKind::Receive:
                ++share.receive_intervals;
                break;
            case ExchangeActivityKind::PartnerBusy:
                ++share.partner_busy_intervals;
                break;
        }
    }
    share.roles = detail::sweep_roles(step.exchange_activities, step.exchange_event_cycles, events);
    return share;
}

// Adds `samples` exchange samples that share one step's `share`.
void add_exchange_samples(ExchangeActivitySummary& summary, const ExchangeSampleShare& share,
                          std::uint64_t samples) {
    summary.exchange_samples += samples;
    if (!share.described) {
        return;
    }
    summary.described_samples += samples;
    summary.send_intervals += samples * share.send_intervals;
    summary.receive_intervals += samples * share.receive_intervals;
    summary.partner_busy_intervals += samples * share.partner_busy_intervals;
    summary.estimated_send_work_cycles += samples * share.roles.send;
    summary.estimated_receive_work_cycles += samples * share.roles.receive;
    summary.estimated_simultaneous_work_cycles += samples * share.roles.simultaneous;
    summary.estimated_partner_busy_work_cycles += samples * share.roles.partner_busy;
    summary.estimated_idle_work_cycles += samples * share.roles.idle;
}

// The exchange samples' totals; the share of a step is worked out only when
// it is added, once per step on the compact form.
struct ExchangeTotals {
    static constexpr bool counts_samples = true;
    ExchangeActivitySummary& summary;
    std::vector<detail::RoleEvent>& events;

    template <typename Facts>
    void add(const ProfileStep& step, const Facts& /*facts*/, std::uint64_t samples) const {
        if (step.kind == StepKind::Exchange && samples > 0) {
            add_exchange_samples(summary, share_of(step, events), samples);
        }
    }
};

// One pass: the exchange samples' totals ride along on the barrier pass.
template <typename Count, typename Profile>
std::vector<ExchangeBoundary> measure_exchanges(const Profile& profile, std::uint32_t origin,
                                                ExchangeTotals& totals) {
    return measure_barriers<SummaryFacts<Count>>(
        profile, origin,
        [](BarrierTable& table, const ProfileStep& step) {
            SummaryFacts<Count> facts;
            static_cast<BarrierFacts&>(facts) = barrier_facts(table, step);
            return facts;
        },
        totals);
}

template <typename Profile>
ExchangeActivitySummary summarise_exchanges(const Profile& profile, std::uint32_t origin) {
    ExchangeActivitySummary summary;
    std::vector<detail::RoleEvent> events;
    ExchangeTotals totals{summary, events};
    std::uint64_t samples = 0;
    for (const auto& tile : profile.tiles) {
        samples += tile.samples.size();
    }
    const std::vector<ExchangeBoundary> barriers =
        samples <= std::numeric_limits<std::uint32_t>::max()
            ? measure_exchanges<std::uint32_t>(profile, origin, totals)
            : measure_exchanges<std::uint64_t>(profile, origin, totals);
    for (const auto& barrier : barriers) {
        if (!barrier.scheduled_event_cycles) {
            continue;
        }
        const std::uint64_t scheduled = *barrier.scheduled_event_cycles;
        summary.measured_phase_cycles += barrier.after_last_arrival_cycles;
        summary.scheduled_event_cycles += scheduled;
        summary.arrival_wait_cycles += barrier.arrival_spread_cycles;
        summary.phase_boundary_cycles += barrier.after_last_arrival_cycles > scheduled
                                             ? barrier.after_last_arrival_cycles - scheduled
                                             : 0;
    }
    return summary;
}

}  // namespace

ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report) {
    return summarise_exchanges(report, cycle_origin(report));
}

ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report,
                                                  std::uint32_t origin) {
    return summarise_exchanges(report, origin);
}

ExchangeActivitySummary exchange_activity_summary(const CompactProfile& profile) {
    return summarise_exchanges(profile, cycle_origin(profile));
}

ExchangeActivitySummary exchange_activity_summary(const CompactProfile& profile,
                                                  std::uint32_t origin) {
    return summarise_exchanges(profile, origin);
}

namespace detail {

std::string to_string(const ExchangeRoleCycles& cycles) {
    std::ostringstream out;
    out << "ExchangeRoleCycles { send: " << cycles.send << ", receive: " << cycles.receive
        << ", simultaneous: " << cycles.simultaneous << ", partner_busy: " << cycles.partner_busy
        << ", idle: " << cycles.idle << " }";
    return out.str();
}

}  // namespace detail
}  // namespace quarn_profile
