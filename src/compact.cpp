#include "quarn_profile/compact.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CycleSample;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::TileProfile;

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
    if (const auto bad = find_bad_step_index(profile)) {
        const auto& sample = profile.tiles[bad->tile].samples[bad->sample];
        throw std::out_of_range("tile " + std::to_string(bad->tile) + " sample " +
                                std::to_string(bad->sample) + " names step " +
                                std::to_string(sample.step) + " of a table of " +
                                std::to_string(profile.steps.size()));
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

}  // namespace quarn_profile
