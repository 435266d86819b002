/*
 * Decides whether one sample matches a query by combining the step filters defined here with the
 * tile filter and the inline offset filter from the header. Each step filter passes when its query
 * field is absent or its list is empty, so an empty query matches every sample. The checks are
 * joined with short-circuiting `&&`, so later checks are skipped once one fails.
 */
#include "query/filters.hpp"

#include <algorithm>
#include <string>

namespace quarn_profile::detail {

using quarn_package::profile::CycleSample;
using quarn_package::profile::ProfileStep;

namespace {

// The step filters, in the order they are tested.

bool kind_passes(const Query& query, const ProfileStep& step) noexcept {
    return !query.kind || *query.kind == step.kind;
}

bool kernel_passes(const Query& query, const ProfileStep& step) noexcept {
    return !query.kernel || *query.kernel == step.kernel;
}

bool operation_passes(const Query& query, const ProfileStep& step) noexcept {
    // This is a substring test: operation "matmul_fwd" passes `operation_contains` "mat" but fails
    // "conv".
    return !query.operation_contains ||
           step.operation.find(*query.operation_contains) != std::string::npos;
}

bool phase_passes(const Query& query, const ProfileStep& step) noexcept {
    // Only the step's phase number is compared; its epoch plays no part in this filter.
    return query.phases.empty() || query.phases.contains(step.phase);
}

// Any entry may satisfy a filter, so several entries sharing a name each get
// their chance.
bool satisfies(const ProfileStep& step, const MetadataFilter& filter) noexcept {
    return std::any_of(step.metadata.begin(), step.metadata.end(), [&](const auto& entry) {
        // A filter with no value is met by any entry with that name, whatever its value.
        return entry.name == filter.name && (!filter.value || entry.value == *filter.value);
    });
}

bool metadata_passes(const Query& query, const ProfileStep& step) noexcept {
    // Every metadata filter must be met, and an empty filter list passes any step, since `all_of`
    // over an empty range is true.
    return std::all_of(query.metadata.begin(), query.metadata.end(),
                       [&](const MetadataFilter& filter) { return satisfies(step, filter); });
}

}  // namespace

bool step_passes(const Query& query, const ProfileStep& step) {
    return kind_passes(query, step) && kernel_passes(query, step) &&
           operation_passes(query, step) && phase_passes(query, step) &&
           metadata_passes(query, step);
}

bool tile_passes(const Query& query, std::uint32_t tile) noexcept {
    return query.tiles.empty() || query.tiles.contains(tile);
}

bool matches_query(const Query& query, std::uint32_t tile, const CycleSample& sample,
                   std::uint64_t offset, std::uint32_t sample_duration) {
    // A step that fails its filters never reaches the tile or offset tests.
    return step_passes(query, sample.step) && tile_passes(query, tile) &&
           offset_passes(query, offset, sample_duration);
}

}  // namespace quarn_profile::detail
