/*
 * Measures the cycles within [0, event_cycles) that an exchange spends sending, receiving, doing
 * both, with a busy partner, or idle. Each activity, clipped to event_cycles, becomes a start and
 * an end event carrying +1 or -1 for its role. After sorting by time, a sweep keeps one depth per
 * role and credits each stretch between event times to the roles open across it. The caller's
 * buffer is cleared first and reused.
 */
#include "role_sweep.hpp"

#include <algorithm>

namespace quarn_profile::detail {

using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::ProfileExchangeActivity;

ExchangeRoleCycles sweep_roles(std::span<const ProfileExchangeActivity> activities,
                               std::uint64_t event_cycles, std::vector<RoleEvent>& events) {
    events.clear();
    events.reserve(2 * activities.size());
    for (const auto& activity : activities) {
        // Clipping drops activities that start at or after event_cycles. With event_cycles 100,
        // [90, 120) becomes [90, 100), while [120, 130) becomes empty.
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
        // The cursor starts at 0, so the stretch before the first event counts as idle.
        const std::uint64_t stretch = time > cursor ? time - cursor : 0;
        if (send_depth > 0) {
            cycles.send += stretch;
        }
        if (receive_depth > 0) {
            cycles.receive += stretch;
        }
        // Simultaneous cycles are also counted in send and receive, so the totals overlap.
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
    // Every start has a matching end, so all depths are zero after the last event, and the
    // remainder up to event_cycles is idle.
    cycles.idle += event_cycles > cursor ? event_cycles - cursor : 0;
    return cycles;
}

}  // namespace quarn_profile::detail
