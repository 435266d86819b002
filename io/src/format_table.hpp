// The objects of the profile format, their members and kind texts: the one
// table that the one-pass reader, the full reader and the writer all follow.
//
// Each object has an enumeration of its members, whose values index the
// table's names and give each member its bit (`1 << index`) in the readers'
// seen-sets, and a set of rules derived from the table at compile time: the
// names in index order and the bits of the required members. Adding a member
// means one line here and its reading and writing in each of the three.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarn_package/profile.hpp"

namespace quarn_io::detail::format {

// Whether an object of the format must have a member (a left-out optional
// member takes its record's default).
enum class Presence : std::uint8_t { Optional, Required };

// One member of an object: its enumerator, its name in documents, and whether
// every object must have it.
struct MemberRule {
    std::size_t index;
    std::string_view name;
    Presence presence;
};

// What the readers check about one object's members. Member names are plain
// lower-case ASCII, so that the one-pass reader can compare them unescaped
// and the writer can write them without escaping.
template <std::size_t N>
struct ObjectRules {
    static_assert(N < 32, "a member's bit must fit in a 32-bit seen-set");
    // Indexed by the object's member enumeration.
    std::array<std::string_view, N> names{};
    // The bits of the members every object must have.
    std::uint32_t required = 0;
};

// The bit of the member with enumerator `index` in a seen-set or in
// `ObjectRules::required`.
constexpr std::uint32_t member_bit(std::size_t index) noexcept {
    return std::uint32_t{1} << index;
}

// The rules of a table that lists each member once, in any order; a table
// that misses an index, repeats one or names a member with anything but
// lower-case letters and '_' does not compile.
template <std::size_t N>
consteval ObjectRules<N> object_rules(const MemberRule (&members)[N]) {
    ObjectRules<N> rules;
    std::uint32_t listed = 0;
    for (const MemberRule& member : members) {
        if (member.index >= N || (listed & member_bit(member.index)) != 0 || member.name.empty()) {
            throw "each member index must be listed exactly once";
        }
        for (const char c : member.name) {
            if (!((c >= 'a' && c <= 'z') || c == '_')) {
                throw "member names are plain lower-case ASCII";
            }
        }
        listed |= member_bit(member.index);
        rules.names[member.index] = member.name;
        if (member.presence == Presence::Required) {
            rules.required |= member_bit(member.index);
        }
    }
    return rules;
}

// The kind texts of one enumeration of the records, in the order messages
// list them.
template <typename Kind, std::size_t N>
struct KindNames {
    std::array<std::string_view, N> names;
    std::array<Kind, N> kinds;

    // The text of `kind`; empty for a code outside the enumeration.
    constexpr std::string_view name_of(Kind kind) const noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            if (kinds[i] == kind) {
                return names[i];
            }
        }
        return {};
    }
};

// The top-level object.
namespace root {
enum Member : std::size_t { FormatVersion, ClockHz, Steps, Tiles };
inline constexpr auto rules = object_rules({
    {FormatVersion, "format_version", Presence::Optional},
    {ClockHz, "clock_hz", Presence::Required},
    {Steps, "steps", Presence::Optional},
    {Tiles, "tiles", Presence::Required},
});
}  // namespace root

// An element of `tiles`.
namespace tile {
enum Member : std::size_t { PhysicalTile, Samples };
inline constexpr auto rules = object_rules({
    {PhysicalTile, "physical_tile", Presence::Required},
    {Samples, "samples", Presence::Optional},
});
}  // namespace tile

// A sample written as an object (the compact form is an array).
namespace sample {
enum Member : std::size_t { Step, StartCycle, EndCycle };
inline constexpr auto rules = object_rules({
    {Step, "step", Presence::Required},
    {StartCycle, "start_cycle", Presence::Required},
    {EndCycle, "end_cycle", Presence::Required},
});
}  // namespace sample

// An element of `steps`, or a step written inline in a sample.
namespace step {
enum Member : std::size_t {
    Kind,
    LocalIndex,
    Phase,
    Epoch,
    Operation,
    Kernel,
    Metadata,
    ExchangeActivities,
    ExchangeEventCycles
};
inline constexpr auto rules = object_rules({
    {Kind, "kind", Presence::Required},
    {LocalIndex, "local_index", Presence::Optional},
    {Phase, "phase", Presence::Optional},
    {Epoch, "epoch", Presence::Optional},
    {Operation, "operation", Presence::Optional},
    {Kernel, "kernel", Presence::Optional},
    {Metadata, "metadata", Presence::Optional},
    {ExchangeActivities, "exchange_activities", Presence::Optional},
    {ExchangeEventCycles, "exchange_event_cycles", Presence::Optional},
});
inline constexpr KindNames<quarn_package::profile::StepKind, 4> kinds{
    {"exchange", "compute", "synchronization", "idle"},
    {quarn_package::profile::StepKind::Exchange, quarn_package::profile::StepKind::Compute,
     quarn_package::profile::StepKind::Synchronization, quarn_package::profile::StepKind::Idle}};
}  // namespace step

// An element of a step's `metadata`.
namespace metadata {
enum Member : std::size_t { Name, Value };
inline constexpr auto rules = object_rules({
    {Name, "name", Presence::Required},
    {Value, "value", Presence::Required},
});
}  // namespace metadata

// An element of a step's `exchange_activities`.
namespace activity {
enum Member : std::size_t { Kind, StartCycle, EndCycle, Fanout, Paired };
inline constexpr auto rules = object_rules({
    {Kind, "kind", Presence::Required},
    {StartCycle, "start_cycle", Presence::Required},
    {EndCycle, "end_cycle", Presence::Required},
    {Fanout, "fanout", Presence::Optional},
    {Paired, "paired", Presence::Optional},
});
inline constexpr KindNames<quarn_package::profile::ExchangeActivityKind, 3> kinds{
    {"send", "receive", "partner_busy"},
    {quarn_package::profile::ExchangeActivityKind::Send,
     quarn_package::profile::ExchangeActivityKind::Receive,
     quarn_package::profile::ExchangeActivityKind::PartnerBusy}};
}  // namespace activity

}  // namespace quarn_io::detail::format
