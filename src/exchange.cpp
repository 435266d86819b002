#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

#include "profile_form.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/time_base.hpp"
#include "role_sweep.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CycleSample;
using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;

bool is_exchange_boundary(const CycleSample& sample) noexcept {
    return is_exchange_boundary(sample.step);
}

bool is_exchange_boundary(const ProfileStep& step) noexcept {
    switch (step.kind) {
        case StepKind::Exchange:
            return true;
        case StepKind::Synchronization:
            return std::any_of(step.metadata.begin(), step.metadata.end(), [](const auto& entry) {
                return entry.name == "reason" && entry.value == "ExchangeBarrier";
            });
        default:
            return false;
    }
}

namespace {

// What the barrier pass needs of a step.
struct BarrierFacts {
    bool barrier = false;
    std::uint32_t epoch = 0;
    std::uint32_t phase = 0;
    std::uint32_t events = 0;
    // Index of the barrier's record, filled when the first sample is met.
    std::uint32_t record = detail::no_slot;
};

BarrierFacts barrier_facts(const ProfileStep& step) {
    BarrierFacts facts;
    facts.barrier = is_exchange_boundary(step);
    facts.epoch = step.epoch;
    facts.phase = step.phase;
    facts.events = step.exchange_event_cycles;
    return facts;
}

// The barriers met so far, in the order they were first met, and where each
// (epoch, phase) has its record. A record is filled by its first sample.
struct BarrierRecords {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> by_key;
    std::vector<ExchangeBoundary> records;
    std::vector<bool> filled;

    std::uint32_t record_of(std::uint32_t epoch, std::uint32_t phase) {
        const auto [found, fresh] =
            by_key.try_emplace({epoch, phase}, static_cast<std::uint32_t>(records.size()));
        if (fresh) {
            ExchangeBoundary barrier;
            barrier.epoch = epoch;
            barrier.phase = phase;
            records.push_back(barrier);
            filled.push_back(false);
        }
        return found->second;
    }
};

// Folds one barrier sample into its record; `fresh` for the record's first.
void fold_barrier_sample(ExchangeBoundary& barrier, bool fresh, std::uint64_t start,
                         std::uint64_t end, std::uint32_t tile, std::uint64_t events) {
    if (fresh) {
        barrier.first_entry = start;
        barrier.last_entry = start;
        barrier.last_exit = end;
        barrier.last_arriving_tile = tile;
    }
    barrier.first_entry = std::min(barrier.first_entry, start);
    // Strictly later only: on a tie the first visited tile keeps the title.
    if (start > barrier.last_entry) {
        barrier.last_entry = start;
        barrier.last_arriving_tile = tile;
    }
    barrier.last_exit = std::max(barrier.last_exit, end);
    if (events != 0) {
        barrier.scheduled_event_cycles =
            std::max(events, barrier.scheduled_event_cycles.value_or(0));
    }
}

// The barrier pass over either profile form. `make` gives the facts of a step
// (a `BarrierFacts` or a record extending it) and `visit(facts)` sees every
// sample's facts, so that other per-sample totals ride along on the same pass.
template <typename Facts, typename Profile, typename Make, typename Visit>
std::vector<ExchangeBoundary> measure_barriers(const Profile& profile, Make&& make, Visit&& visit) {
    const std::uint32_t origin = cycle_origin(profile);
    BarrierRecords table;
    auto facts = detail::step_facts<Facts>(profile, std::forward<Make>(make));
    for (const auto& tile : profile.tiles) {
        for (const auto& sample : tile.samples) {
            auto&& step = facts(sample);
            visit(std::as_const(step));
            if (!step.barrier) {
                continue;
            }
            if (step.record == detail::no_slot) {
                step.record = table.record_of(step.epoch, step.phase);
            }
            const bool fresh = !table.filled[step.record];
            table.filled[step.record] = true;
            const SamplePlacement placement =
                place_interval(sample.start_cycle,
                               counter_distance(sample.start_cycle, sample.end_cycle), origin, 0);
            fold_barrier_sample(table.records[step.record], fresh, placement.raw_offset,
                                placement.raw_end, tile.physical_tile, step.events);
        }
    }
    // Every record was created by a sample; take them out in key order.
    std::vector<ExchangeBoundary> barriers;
    barriers.reserve(table.records.size());
    for (const auto& [key, index] : table.by_key) {
        ExchangeBoundary& barrier = table.records[index];
        barrier.arrival_spread_cycles = barrier.last_entry - barrier.first_entry;
        barrier.after_last_arrival_cycles = barrier.last_exit - barrier.last_entry;
        barriers.push_back(barrier);
    }
    std::stable_sort(barriers.begin(), barriers.end(), [](const auto& left, const auto& right) {
        return std::tie(left.last_exit, left.epoch, left.phase) <
               std::tie(right.last_exit, right.epoch, right.phase);
    });
    return barriers;
}

template <typename Profile>
std::vector<ExchangeBoundary> measure_barriers(const Profile& profile) {
    return measure_barriers<BarrierFacts>(profile, barrier_facts, [](const BarrierFacts&) {});
}

}  // namespace

std::vector<ExchangeBoundary> exchange_boundaries(const ProfileReport& report) {
    return measure_barriers(report);
}

std::vector<ExchangeBoundary> exchange_boundaries(const CompactProfile& profile) {
    return measure_barriers(profile);
}

std::string to_string(const ExchangeRoleCycles& cycles) {
    std::ostringstream out;
    out << cycles;
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const ExchangeRoleCycles& cycles) {
    return out << "ExchangeRoleCycles { send: " << cycles.send << ", receive: " << cycles.receive
               << ", simultaneous: " << cycles.simultaneous
               << ", partner_busy: " << cycles.partner_busy << ", idle: " << cycles.idle << " }";
}

namespace detail {

ExchangeRoleCycles sweep_roles(std::span<const ProfileExchangeActivity> activities,
                               std::uint64_t event_cycles, std::vector<RoleEvent>& events) {
    events.clear();
    events.reserve(2 * activities.size());
    for (const auto& activity : activities) {
        const std::uint64_t start = std::min<std::uint64_t>(activity.start_cycle, event_cycles);
        const std::uint64_t end = std::min<std::uint64_t>(activity.end_cycle, event_cycles);
        if (end <= start) {
            continue;
        }
        const std::int32_t send = activity.kind == ExchangeActivityKind::Send ? 1 : 0;
        const std::int32_t receive = activity.kind == ExchangeActivityKind::Receive ? 1 : 0;
        const std::int32_t busy = activity.kind == ExchangeActivityKind::PartnerBusy ? 1 : 0;
        events.push_back({start, send, receive, busy});
        events.push_back({end, -send, -receive, -busy});
    }
    // Events of one time are applied together before the next stretch is
    // measured, so their relative order cannot matter.
    std::sort(events.begin(), events.end(),
              [](const RoleEvent& left, const RoleEvent& right) { return left.time < right.time; });

    ExchangeRoleCycles cycles;
    std::int32_t send_depth = 0;
    std::int32_t receive_depth = 0;
    std::int32_t busy_depth = 0;
    std::uint64_t cursor = 0;
    for (std::size_t next = 0; next < events.size();) {
        const std::uint64_t time = events[next].time;
        const std::uint64_t stretch = time > cursor ? time - cursor : 0;
        if (send_depth > 0) {
            cycles.send += stretch;
        }
        if (receive_depth > 0) {
            cycles.receive += stretch;
        }
        if (send_depth > 0 && receive_depth > 0) {
            cycles.simultaneous += stretch;
        }
        if (busy_depth > 0) {
            cycles.partner_busy += stretch;
        }
        if (send_depth == 0 && receive_depth == 0 && busy_depth == 0) {
            cycles.idle += stretch;
        }
        for (; next < events.size() && events[next].time == time; ++next) {
            send_depth += events[next].send;
            receive_depth += events[next].receive;
            busy_depth += events[next].partner_busy;
        }
        cursor = time;
    }
    cycles.idle += event_cycles > cursor ? event_cycles - cursor : 0;
    return cycles;
}

}  // namespace detail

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

struct SummaryFacts : BarrierFacts {
    bool exchange = false;
    ExchangeSampleShare share;
};

SummaryFacts summary_facts(const ProfileStep& step, std::vector<detail::RoleEvent>& events) {
    SummaryFacts facts;
    static_cast<BarrierFacts&>(facts) = barrier_facts(step);
    facts.exchange = step.kind == StepKind::Exchange;
    if (!facts.exchange || step.exchange_event_cycles == 0 || step.exchange_activities.empty()) {
        return facts;
    }
    ExchangeSampleShare& share = facts.share;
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
    return facts;
}

void add_exchange_sample(ExchangeActivitySummary& summary, const ExchangeSampleShare& share) {
    ++summary.exchange_samples;
    if (!share.described) {
        return;
    }
    ++summary.described_samples;
    summary.send_intervals += share.send_intervals;
    summary.receive_intervals += share.receive_intervals;
    summary.partner_busy_intervals += share.partner_busy_intervals;
    summary.estimated_send_work_cycles += share.roles.send;
    summary.estimated_receive_work_cycles += share.roles.receive;
    summary.estimated_simultaneous_work_cycles += share.roles.simultaneous;
    summary.estimated_partner_busy_work_cycles += share.roles.partner_busy;
    summary.estimated_idle_work_cycles += share.roles.idle;
}

// One pass: the exchange samples' totals ride along on the barrier pass.
template <typename Profile>
ExchangeActivitySummary summarise_exchanges(const Profile& profile) {
    ExchangeActivitySummary summary;
    std::vector<detail::RoleEvent> events;
    const std::vector<ExchangeBoundary> barriers = measure_barriers<SummaryFacts>(
        profile, [&events](const ProfileStep& step) { return summary_facts(step, events); },
        [&summary](const SummaryFacts& facts) {
            if (facts.exchange) {
                add_exchange_sample(summary, facts.share);
            }
        });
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
    return summarise_exchanges(report);
}

ExchangeActivitySummary exchange_activity_summary(const CompactProfile& profile) {
    return summarise_exchanges(profile);
}

}  // namespace quarn_profile
