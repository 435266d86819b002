/*
 * Converts between a profile report, where each sample carries its whole step, and a compact
 * profile, where each sample holds an index into one shared step table. compact assigns indices in
 * order of first appearance across tiles and their samples, so equal steps share one entry. expand
 * first checks every index with find_bad_step_index and calls detail::throw_bad_step_index instead
 * of building when any is out of range, then copies each step back out of the table.
 */
#include "quarn_profile/compact.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "profile_form.hpp"
#include "step_identity.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactSample;
using quarn_package::profile::CompactTile;
using quarn_package::profile::CycleSample;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::TileProfile;

// Scans tiles, then their samples, in order and returns the position of the first sample whose
// step index is not below the step table's size, or nothing when every index is in range.
std::optional<CompactSamplePosition> find_bad_step_index(const CompactProfile& profile) noexcept {
    for (std::size_t t = 0; t < profile.tiles.size(); ++t) {
        const auto& samples = profile.tiles[t].samples;
        for (std::size_t s = 0; s < samples.size(); ++s) {
            if (samples[s].step >= profile.steps.size()) {
                return CompactSamplePosition{t, s};
            }
        }
    }
    return std::nullopt;
}

ProfileReport expand(const CompactProfile& profile) {
    // All indexes are checked up front, before any part of the report is built.
    if (find_bad_step_index(profile)) {
        detail::throw_bad_step_index(profile);
    }
    ProfileReport report;
    report.clock_hz = profile.clock_hz;
    report.tiles.reserve(profile.tiles.size());
    for (const auto& compact_tile : profile.tiles) {
        TileProfile tile;
        tile.physical_tile = compact_tile.physical_tile;
        tile.samples.reserve(compact_tile.samples.size());
        for (const auto& compact_sample : compact_tile.samples) {
            tile.samples.push_back(CycleSample{profile.steps[compact_sample.step],
                                               compact_sample.start_cycle,
                                               compact_sample.end_cycle});
        }
        report.tiles.push_back(std::move(tile));
    }
    return report;
}

CompactProfile compact(const ProfileReport& report) {
    CompactProfile profile;
    profile.clock_hz = report.clock_hz;
    profile.tiles.reserve(report.tiles.size());
    // Keys point into the report, which outlives the table; the table order
    // is that of first occurrence.
    detail::StepIndex index_of;
    for (const auto& tile : report.tiles) {
        CompactTile compact_tile;
        compact_tile.physical_tile = tile.physical_tile;
        compact_tile.samples.reserve(tile.samples.size());
        for (const auto& sample : tile.samples) {
            // `next` is the index a step not met before would take; earlier steps all hold smaller
            // indices, so getting `next` back means the step was new and must be appended. Indices
            // thus run from 0 to steps.size() - 1 without gaps: steps A, B, A get 0, 1, 0.
            const auto next = static_cast<std::uint32_t>(profile.steps.size());
            const std::uint32_t index = index_of.find_or_add(sample.step, next);
            if (index == next) {
                profile.steps.push_back(sample.step);
            }
            compact_tile.samples.push_back(
                CompactSample{index, sample.start_cycle, sample.end_cycle});
        }
        profile.tiles.push_back(std::move(compact_tile));
    }
    return profile;
}

}  // namespace quarn_profile
