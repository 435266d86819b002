// What a query's filters mean: which samples a query matches. Written against
// a step and a sample's placement rather than a whole sample, so that the same
// code serves both profile forms: the pass tests the step's filters once per
// step where the form allows, the tile's once per tile and the placement's
// once per sample.
#pragma once

#include <cstdint>
#include <limits>

#include "quarn_package/profile.hpp"
#include "quarn_profile/query.hpp"

namespace quarn_profile::detail {

// The filters of `query` that look at the step alone: kind, kernel,
// operation, phase and metadata, tested in that order.
bool step_passes(const Query& query, const quarn_package::profile::ProfileStep& step);

// The filter on the sample's physical tile.
bool tile_passes(const Query& query, std::uint32_t tile) noexcept;

// The filter on the sample's placement: the half-open cropped interval
// [offset, offset + sample_duration) must contain `at_offset` (the end
// saturates at the largest offset).
inline bool offset_passes(const Query& query, std::uint64_t offset,
                          std::uint32_t sample_duration) noexcept {
    if (!query.at_offset) {
        return true;
    }
    const std::uint64_t at = *query.at_offset;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t end =
        offset > most - sample_duration ? most : offset + std::uint64_t{sample_duration};
    return at >= offset && at < end;
}

// Visible for testing.
//
// True when a sample of physical tile `tile`, placed at timeline `offset` with
// cropped duration `sample_duration`, passes every filter of `query`: kind,
// kernel, operation, phase, metadata, tile and offset. The tests have no side
// effects, so their order only decides what is skipped. Grouping, ordering,
// limits and the clock option play no part.
bool matches_query(const Query& query, std::uint32_t tile,
                   const quarn_package::profile::CycleSample& sample, std::uint64_t offset,
                   std::uint32_t sample_duration);

}  // namespace quarn_profile::detail
