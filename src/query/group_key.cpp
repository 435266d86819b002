/*
 * Builds a sample's full `GroupKey`, which owns its name and its dimensions. Phase, tile and
 * metadata groupings build both here, while the other groupings take their name from
 * `group_name_view` and keep empty dimensions. The `CycleSample` overload forwards to the step
 * overload.
 */
#include "query/group_key.hpp"

#include <string>

namespace quarn_profile::detail {

using quarn_package::profile::CycleSample;
using quarn_package::profile::ProfileStep;

GroupKey group_key(const Query& query, std::uint32_t tile, const ProfileStep& step) {
    // Unknown codes become `GroupBy::Kernel`, so the `default` branch covers Kind, Kernel and
    // Operation.
    const GroupBy grouping = effective_grouping(query.group_by);
    GroupKey key;
    switch (grouping) {
        case GroupBy::Phase: {
            const std::string phase = std::to_string(step.phase);
            const std::string epoch = std::to_string(step.epoch);
            // For example, phase 3 in epoch 1 is named "phase 3/1".
            key.name = "phase " + phase + "/" + epoch;
            key.dimensions.emplace("phase", phase);
            key.dimensions.emplace("epoch", epoch);
            break;
        }
        case GroupBy::Tile: {
            const std::string number = std::to_string(tile);
            key.name = "tile " + number;
            key.dimensions.emplace("physicalTile", number);
            break;
        }
        case GroupBy::Metadata: {
            key.name = std::string(metadata_group_value(query, step));
            key.dimensions.emplace("metadataKey", std::string(metadata_group_key(query)));
            // The value is both the name and a dimension, so a step with no matching entry is
            // grouped under `missing_value_name`.
            key.dimensions.emplace("metadataValue", key.name);
            break;
        }
        default:
            key.name = std::string(group_name_view(query, grouping, step));
            break;
    }
    return key;
}

GroupKey group_key(const Query& query, std::uint32_t tile, const CycleSample& sample) {
    return group_key(query, tile, sample.step);
}

}  // namespace quarn_profile::detail
