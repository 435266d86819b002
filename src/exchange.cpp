#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

#include "quarn_profile/exchange.hpp"
#include "quarn_profile/time_base.hpp"
#include "role_sweep.hpp"

namespace quarn_profile {

using quarn_package::profile::CycleSample;
using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;

bool is_exchange_boundary(const CycleSample& sample) noexcept {
    switch (sample.step.kind) {
        case StepKind::Exchange:
            return true;
        case StepKind::Synchronization:
            return std::any_of(
                sample.step.metadata.begin(), sample.step.metadata.end(), [](const auto& entry) {
                    return entry.name == "reason" && entry.value == "ExchangeBarrier";
                });
        default:
            return false;
    }
}

namespace {

void fold_barrier_sample(ExchangeBoundary& barrier, std::uint64_t start, std::uint64_t end,
                         std::uint32_t tile, std::uint64_t events) {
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

}  // namespace

std::vector<ExchangeBoundary> exchange_boundaries(const ProfileReport& report) {
    const std::uint32_t origin = cycle_origin(report);
    std::map<std::pair<std::uint32_t, std::uint32_t>, ExchangeBoundary> by_key;
    for (const auto& tile : report.tiles) {
        for (const auto& sample : tile.samples) {
            if (!is_exchange_boundary(sample)) {
                continue;
            }
            const SamplePlacement placement = place_sample(sample, origin, 0);
            const auto key = std::make_pair(sample.step.epoch, sample.step.phase);
            auto found = by_key.lower_bound(key);
            if (found == by_key.end() || found->first != key) {
                ExchangeBoundary fresh;
                fresh.epoch = key.first;
                fresh.phase = key.second;
                fresh.first_entry = placement.raw_offset;
                fresh.last_entry = placement.raw_offset;
                fresh.last_exit = placement.raw_end;
                fresh.last_arriving_tile = tile.physical_tile;
                found = by_key.emplace_hint(found, key, fresh);
            }
            fold_barrier_sample(found->second, placement.raw_offset, placement.raw_end,
                                tile.physical_tile, sample.step.exchange_event_cycles);
        }
    }
    std::vector<ExchangeBoundary> barriers;
    barriers.reserve(by_key.size());
    for (auto& [key, barrier] : by_key) {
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

ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report) {
    ExchangeActivitySummary summary;
    std::vector<detail::RoleEvent> events;
    for (const auto& tile : report.tiles) {
        for (const auto& sample : tile.samples) {
            const auto& step = sample.step;
            if (step.kind != StepKind::Exchange) {
                continue;
            }
            ++summary.exchange_samples;
            if (step.exchange_event_cycles == 0 || step.exchange_activities.empty()) {
                continue;
            }
            ++summary.described_samples;
            for (const auto& activity : step.exchange_activities) {
                switch (activity.kind) {
                    case ExchangeActivityKind::Send:
                        ++summary.send_intervals;
                        break;
                    case ExchangeActivityKind::Receive:
                        ++summary.receive_intervals;
                        break;
                    case ExchangeActivityKind::PartnerBusy:
                        ++summary.partner_busy_intervals;
                        break;
                }
            }
            const ExchangeRoleCycles roles =
                detail::sweep_roles(step.exchange_activities, step.exchange_event_cycles, events);
            summary.estimated_send_work_cycles += roles.send;
            summary.estimated_receive_work_cycles += roles.receive;
            summary.estimated_simultaneous_work_cycles += roles.simultaneous;
            summary.estimated_partner_busy_work_cycles += roles.partner_busy;
            summary.estimated_idle_work_cycles += roles.idle;
        }
    }
    for (const auto& barrier : exchange_boundaries(report)) {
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

}  // namespace quarn_profile
