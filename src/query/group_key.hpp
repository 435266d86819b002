// What a query's groups mean: which group a matched sample falls in under
// `Query::group_by`, what the group is called and what its dimensions are.
// Samples with equal names fall in one group, however the name came about.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "phase_key.hpp"
#include "quarn_package/profile.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_profile/time_base.hpp"
#include "step_metadata.hpp"

namespace quarn_profile::detail {

// The name of the group of samples whose step has no kernel, under
// `GroupBy::Kernel`.
inline constexpr std::string_view no_kernel_name = "(no kernel)";

// The name of the group of samples whose step has no entry named the metadata
// key, under `GroupBy::Metadata`.
inline constexpr std::string_view missing_value_name = "(missing)";

// The grouping a `group_by` code stands for: unknown codes fall back to the
// default grouping rather than to no group.
inline GroupBy effective_grouping(GroupBy group_by) noexcept {
    switch (group_by) {
        case GroupBy::Kind:
        case GroupBy::Kernel:
        case GroupBy::Operation:
        case GroupBy::Phase:
        case GroupBy::Tile:
        case GroupBy::Metadata:
            return group_by;
    }
    return GroupBy::Kernel;
}

// True for the groupings whose names are built from numbers (kind, phase,
// tile): their groups are found by `group_number`, which stands for the name
// one to one, so that finding a group formats nothing. The others are found
// by `group_name_view`.
inline bool grouped_by_number(GroupBy grouping) noexcept {
    return grouping == GroupBy::Kind || grouping == GroupBy::Phase || grouping == GroupBy::Tile;
}

// The number standing for the kind name `kind`. Kind codes outside the
// enumeration all share the one name "unknown", so they share one number too.
inline std::uint64_t kind_group_number(quarn_package::profile::StepKind kind) noexcept {
    using quarn_package::profile::StepKind;
    switch (kind) {
        case StepKind::Exchange:
        case StepKind::Compute:
        case StepKind::Synchronization:
        case StepKind::Idle:
            return static_cast<std::uint64_t>(kind);
    }
    return 4;
}

// The number standing for the group name of a sample of `step` on physical
// tile `tile`, under a `grouping` that `grouped_by_number`; 0 under the
// others.
inline std::uint64_t group_number(GroupBy grouping, std::uint32_t tile,
                                  const quarn_package::profile::ProfileStep& step) noexcept {
    switch (grouping) {
        case GroupBy::Kind:
            return kind_group_number(step.kind);
        case GroupBy::Phase:
            return packed_phase_key(step.epoch, step.phase);
        case GroupBy::Tile:
            return tile;
        default:
            return 0;
    }
}

// The metadata name whose value names the groups under `GroupBy::Metadata`:
// absent acts as the empty name.
inline std::string_view metadata_group_key(const Query& query) noexcept {
    return query.metadata_key ? std::string_view(*query.metadata_key) : std::string_view();
}

// The group name of a sample of `step` under `GroupBy::Metadata`: the value
// of its first entry named the metadata key, `missing_value_name` when none.
inline std::string_view metadata_group_value(
    const Query& query, const quarn_package::profile::ProfileStep& step) noexcept {
    const quarn_package::profile::ProfileMetadata* entry =
        first_metadata_entry(step, metadata_group_key(query));
    return entry != nullptr ? std::string_view(entry->value) : missing_value_name;
}

// The group name of a sample of `step`, under a `grouping` that is not
// `grouped_by_number` (Kind is answered too). It refers into the step, the
// query or a constant and lives as long as they do. Inline: on the
// per-sample form every sample's group is found by it.
inline std::string_view group_name_view(const Query& query, GroupBy grouping,
                                        const quarn_package::profile::ProfileStep& step) noexcept {
    switch (grouping) {
        case GroupBy::Kind:
            return kind_name(step.kind);
        case GroupBy::Operation:
            return step.operation;
        case GroupBy::Metadata:
            return metadata_group_value(query, step);
        default:
            return step.kernel.empty() ? no_kernel_name : std::string_view(step.kernel);
    }
}

// The name of a sample's group and the group's dimensions (empty for Kind,
// Kernel and Operation; "epoch"/"phase", "physicalTile", or
// "metadataKey"/"metadataValue" otherwise). Samples with equal names always get
// equal dimensions. Numbers are plain unsigned decimal.
struct GroupKey {
    std::string name;
    std::map<std::string, std::string> dimensions;

    friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// The group of a sample of `step` on physical tile `tile` under the query's
// `group_by` (and `metadata_key`, absent acting as the empty name). Only the
// first metadata entry with the key counts.
GroupKey group_key(const Query& query, std::uint32_t tile,
                   const quarn_package::profile::ProfileStep& step);

// Visible for testing.
//
// The same for a sample of the per-sample form.
GroupKey group_key(const Query& query, std::uint32_t tile,
                   const quarn_package::profile::CycleSample& sample);

}  // namespace quarn_profile::detail
