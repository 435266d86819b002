#include "quarn_profile/compact.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "profile_form.hpp"

namespace quarn_profile {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactSample;
using quarn_package::profile::CompactTile;
using quarn_package::profile::CycleSample;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;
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

namespace {

void mix(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// A hash of every field that step equality compares.
struct StepHash {
    std::size_t operator()(const ProfileStep& step) const noexcept {
        const std::hash<std::string_view> text;
        std::size_t seed = 0;
        mix(seed, step.local_index);
        mix(seed, step.phase);
        mix(seed, step.epoch);
        mix(seed, text(step.operation));
        mix(seed, static_cast<std::size_t>(step.kind));
        mix(seed, text(step.kernel));
        for (const auto& entry : step.metadata) {
            mix(seed, text(entry.name));
            mix(seed, text(entry.value));
        }
        for (const auto& activity : step.exchange_activities) {
            mix(seed, activity.fanout);
            mix(seed, activity.paired ? 1U : 0U);
            mix(seed, static_cast<std::size_t>(activity.kind));
            mix(seed, activity.start_cycle);
            mix(seed, activity.end_cycle);
        }
        mix(seed, step.exchange_event_cycles);
        return seed;
    }
};

}  // namespace

CompactProfile compact(const ProfileReport& report) {
    CompactProfile profile;
    profile.clock_hz = report.clock_hz;
    profile.tiles.reserve(report.tiles.size());
    // Keys point into the report, which outlives the table; the hash only
    // finds a step, the table order is that of first occurrence.
    std::unordered_map<std::reference_wrapper<const ProfileStep>, std::uint32_t, StepHash,
                       std::equal_to<ProfileStep>>
        index_of;
    for (const auto& tile : report.tiles) {
        CompactTile compact_tile;
        compact_tile.physical_tile = tile.physical_tile;
        compact_tile.samples.reserve(tile.samples.size());
        for (const auto& sample : tile.samples) {
            const auto next = static_cast<std::uint32_t>(profile.steps.size());
            const auto [found, fresh] = index_of.try_emplace(std::cref(sample.step), next);
            if (fresh) {
                profile.steps.push_back(sample.step);
            }
            compact_tile.samples.push_back(
                CompactSample{found->second, sample.start_cycle, sample.end_cycle});
        }
        profile.tiles.push_back(std::move(compact_tile));
    }
    return profile;
}

}  // namespace quarn_profile
