// The member names and kind texts of the profile format, shared by the
// reader's two paths.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "quarn_package/profile.hpp"

namespace quarn_io::detail::format {

using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::StepKind;

// Member names of each object of the format; a member's bit in a seen-set is
// `1 << index`.
constexpr std::array<std::string_view, 4> root_members{"format_version", "clock_hz", "steps",
                                                       "tiles"};
// Each enumerator's value is the index of its name in root_members, so the two must stay in the
// same order: FormatVersion is 0 and Tiles is 3.
enum RootMember : std::size_t { FormatVersion, ClockHz, Steps, Tiles };

constexpr std::array<std::string_view, 2> tile_members{"physical_tile", "samples"};
enum TileMember : std::size_t { PhysicalTile, Samples };

constexpr std::array<std::string_view, 3> sample_members{"step", "start_cycle", "end_cycle"};
// These unscoped enumerators all share one namespace, so each needs a distinct name; that is why
// they carry the Sample prefix here and the Activity prefix below.
enum SampleMember : std::size_t { SampleStep, SampleStart, SampleEnd };

constexpr std::array<std::string_view, 9> step_members{
    "kind",     "local_index",         "phase",
    "epoch",    "operation",           "kernel",
    "metadata", "exchange_activities", "exchange_event_cycles"};
// The nine enumerators, 0 through 8, follow the nine names of step_members, so ExchangeEventCycles
// gets bit 1 << 8.
enum StepMember : std::size_t {
    // A plain StepKind enumerator would clash with the StepKind alias brought in above.
    StepKindMember,
    LocalIndex,
    Phase,
    Epoch,
    Operation,
    Kernel,
    Metadata,
    ExchangeActivities,
    ExchangeEventCycles
};

constexpr std::array<std::string_view, 2> metadata_members{"name", "value"};
enum MetadataMember : std::size_t { MetadataName, MetadataValue };

constexpr std::array<std::string_view, 5> activity_members{"kind", "start_cycle", "end_cycle",
                                                           "fanout", "paired"};
enum ActivityMember : std::size_t {
    ActivityKindMember,
    ActivityStart,
    ActivityEnd,
    ActivityFanout,
    ActivityPaired
};

// The two arrays are parallel: the name at index i reads as the kind at index i, so "idle" at 3
// pairs with StepKind::Idle.
constexpr std::array<std::string_view, 4> step_kind_names{"exchange", "compute", "synchronization",
                                                          "idle"};
constexpr std::array<StepKind, 4> step_kinds{StepKind::Exchange, StepKind::Compute,
                                             StepKind::Synchronization, StepKind::Idle};
// The same pairing holds here: "partner_busy" at index 2 maps to
// ExchangeActivityKind::PartnerBusy.
constexpr std::array<std::string_view, 3> activity_kind_names{"send", "receive", "partner_busy"};
constexpr std::array<ExchangeActivityKind, 3> activity_kinds{
    ExchangeActivityKind::Send, ExchangeActivityKind::Receive, ExchangeActivityKind::PartnerBusy};

}  // namespace quarn_io::detail::format
