// Exchange analysis: barriers, the role split of exchange time, and the
// whole-profile exchange account.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn_package/profile.hpp"

namespace quarn_profile {

// One exchange barrier, identified by (`epoch`, `phase`). Offsets are cycles
// since the profile's cycle origin, without any crop.
//
// Invariants: `first_entry` <= `last_entry` <= `last_exit`;
// `arrival_spread_cycles` + `after_last_arrival_cycles` == `last_exit` -
// `first_entry`; `scheduled_event_cycles`, when present, is above 0.
struct ExchangeBoundary {
    std::uint32_t epoch = 0;
    std::uint32_t phase = 0;
    std::uint64_t first_entry = 0;  // earliest arrival
    std::uint64_t last_entry = 0;   // latest arrival
    std::uint64_t last_exit = 0;    // latest end of any of the barrier's samples
    // Tile whose sample set `last_entry`; on a tie, the first visited.
    std::uint32_t last_arriving_tile = 0;
    std::uint64_t arrival_spread_cycles = 0;
    std::uint64_t after_last_arrival_cycles = 0;
    // Largest non-zero scheduled exchange length; absent when every sample
    // carries 0.
    std::optional<std::uint64_t> scheduled_event_cycles;

    friend bool operator==(const ExchangeBoundary&, const ExchangeBoundary&) = default;
};

// True when the samples of `step` mark an exchange barrier: every `Exchange`
// step, and a `Synchronization` step with a metadata entry "reason" =
// "ExchangeBarrier" (whole strings, case-sensitive). Never for `Compute` or
// `Idle`.
bool is_exchange_boundary(const quarn_package::profile::ProfileStep& step) noexcept;

// The same decision for one sample, by its step.
inline bool is_exchange_boundary(const quarn_package::profile::CycleSample& sample) noexcept {
    return is_exchange_boundary(sample.step);
}

// Measures every barrier of the report: all barrier samples with the same
// epoch and phase fold into one record, whatever their tile. Ordered by
// (`last_exit`, `epoch`, `phase`), that is in the order barriers finished.
// Empty when the report has no barrier sample.
std::vector<ExchangeBoundary> exchange_boundaries(
    const quarn_package::profile::ProfileReport& report);

// The same for the compact form: equal to `exchange_boundaries(expand(profile))`.
// Throws std::out_of_range, as `expand` does, when a sample's step index is
// out of range.
std::vector<ExchangeBoundary> exchange_boundaries(
    const quarn_package::profile::CompactProfile& profile);

// `exchange_boundaries` with offsets counted from `origin` instead of the
// profile's own `cycle_origin`, so that a profile cut down to some of its
// samples keeps the whole profile's positions.
std::vector<ExchangeBoundary> exchange_boundaries(
    const quarn_package::profile::ProfileReport& report, std::uint32_t origin);
std::vector<ExchangeBoundary> exchange_boundaries(
    const quarn_package::profile::CompactProfile& profile, std::uint32_t origin);

// Cycles of an exchange's scheduled horizon split by role. Each field counts
// cycles covered by at least one interval of its kind; `simultaneous` counts
// cycles covered by a send and a receive at once; `idle` the horizon's cycles
// covered by none.
struct ExchangeRoleCycles {
    std::uint64_t send = 0;
    std::uint64_t receive = 0;
    std::uint64_t simultaneous = 0;
    std::uint64_t partner_busy = 0;
    std::uint64_t idle = 0;

    friend bool operator==(const ExchangeRoleCycles&, const ExchangeRoleCycles&) = default;
};

// Splits the horizon [0, `event_cycles`) by role. Intervals are clamped to the
// horizon; empty, reversed and beyond-horizon intervals count nothing. The
// order of `activities` does not matter. Horizon 0 gives all fields 0.
ExchangeRoleCycles exchange_role_cycles(
    std::span<const quarn_package::profile::ProfileExchangeActivity> activities,
    std::uint64_t event_cycles);

// The whole-profile account of exchange time. The first five fields are
// counts; the rest are cycles. The `estimated_*` sums add per-sample role
// splits of every described `Exchange` sample (tile-cycles); the last four sum
// over the barriers that have a scheduled length.
struct ExchangeActivitySummary {
    std::uint64_t exchange_samples = 0;
    // Exchange samples with a scheduled length and a non-empty activity list.
    std::uint64_t described_samples = 0;
    std::uint64_t send_intervals = 0;
    std::uint64_t receive_intervals = 0;
    std::uint64_t partner_busy_intervals = 0;
    std::uint64_t estimated_send_work_cycles = 0;
    std::uint64_t estimated_receive_work_cycles = 0;
    std::uint64_t estimated_simultaneous_work_cycles = 0;
    std::uint64_t estimated_partner_busy_work_cycles = 0;
    std::uint64_t estimated_idle_work_cycles = 0;
    std::uint64_t measured_phase_cycles = 0;
    std::uint64_t scheduled_event_cycles = 0;
    std::uint64_t arrival_wait_cycles = 0;
    // Sum of after-last-arrival minus scheduled cycles, each term floored at 0.
    std::uint64_t phase_boundary_cycles = 0;

    friend bool operator==(const ExchangeActivitySummary&,
                           const ExchangeActivitySummary&) = default;
};

// Totals exchange samples, their activity descriptions and role splits, and
// the timings of scheduled barriers. Barrier `Synchronization` samples count
// only through the barriers. An empty report gives the all-zero summary.
ExchangeActivitySummary exchange_activity_summary(
    const quarn_package::profile::ProfileReport& report);

// The same for the compact form: equal to
// `exchange_activity_summary(expand(profile))`. Throws std::out_of_range, as
// `expand` does, when a sample's step index is out of range.
ExchangeActivitySummary exchange_activity_summary(
    const quarn_package::profile::CompactProfile& profile);

// `exchange_activity_summary` with barrier positions counted from `origin`
// (see `exchange_boundaries` with an origin).
ExchangeActivitySummary exchange_activity_summary(
    const quarn_package::profile::ProfileReport& report, std::uint32_t origin);
ExchangeActivitySummary exchange_activity_summary(
    const quarn_package::profile::CompactProfile& profile, std::uint32_t origin);

// End of public API. Implementation details follow.

namespace detail {

// Diagnostic text: "ExchangeRoleCycles { send: 1, receive: 2, simultaneous: 0,
// partner_busy: 0, idle: 3 }".
//
// Visible for testing: readable failure output.
std::string to_string(const ExchangeRoleCycles& cycles);

}  // namespace detail
}  // namespace quarn_profile
