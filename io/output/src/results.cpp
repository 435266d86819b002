#include "quarn_io/results.hpp"

namespace quarn_io {

JsonValue to_json(const quarn_profile::ExchangeBoundary& b) {
    return JsonObject{
        {"epoch", b.epoch},
        {"phase", b.phase},
        {"first_entry", b.first_entry},
        {"last_entry", b.last_entry},
        {"last_exit", b.last_exit},
        {"last_arriving_tile", b.last_arriving_tile},
        {"arrival_spread_cycles", b.arrival_spread_cycles},
        {"after_last_arrival_cycles", b.after_last_arrival_cycles},
        {"scheduled_event_cycles", b.scheduled_event_cycles},
    };
}

JsonValue to_json(const quarn_profile::ExchangeRoleCycles& c) {
    return JsonObject{
        {"send", c.send},
        {"receive", c.receive},
        {"simultaneous", c.simultaneous},
        {"partner_busy", c.partner_busy},
        {"idle", c.idle},
    };
}

JsonValue to_json(const quarn_profile::ExchangeActivitySummary& s) {
    return JsonObject{
        {"exchange_samples", s.exchange_samples},
        {"described_samples", s.described_samples},
        {"send_intervals", s.send_intervals},
        {"receive_intervals", s.receive_intervals},
        {"partner_busy_intervals", s.partner_busy_intervals},
        {"estimated_send_work_cycles", s.estimated_send_work_cycles},
        {"estimated_receive_work_cycles", s.estimated_receive_work_cycles},
        {"estimated_simultaneous_work_cycles", s.estimated_simultaneous_work_cycles},
        {"estimated_partner_busy_work_cycles", s.estimated_partner_busy_work_cycles},
        {"estimated_idle_work_cycles", s.estimated_idle_work_cycles},
        {"measured_phase_cycles", s.measured_phase_cycles},
        {"scheduled_event_cycles", s.scheduled_event_cycles},
        {"arrival_wait_cycles", s.arrival_wait_cycles},
        {"phase_boundary_cycles", s.phase_boundary_cycles},
    };
}

}  // namespace quarn_io
