/*
 * Cuts a profile down to the samples a TimeWindow selects. A sample is kept when its step's epoch
 * lies in one of the window's epoch ranges and its interval, placed on the timeline, meets the
 * window's cycle range. Every tile stays in the result with its physical tile number, even one
 * left with no samples. The compact form also copies its step table into the result.
 */
#include "quarn_profile/time_window.hpp"

#include <algorithm>

#include "profile_form.hpp"

namespace quarn_profile {

namespace {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;

bool in_epochs(const std::vector<EpochRange>& epochs, std::uint32_t epoch) noexcept {
    // An empty list admits every epoch; ranges include both ends, so {2, 4} admits 2, 3 and 4.
    return epochs.empty() || std::any_of(epochs.begin(), epochs.end(), [epoch](const auto& range) {
               return range.first <= epoch && epoch <= range.last;
           });
}

bool in_range(const TimeWindow& window, const SamplePlacement& placement) noexcept {
    const std::uint64_t from = window.from_cycle.value_or(0);
    // The end bound is exclusive: a sample placed exactly at `to_cycle` is dropped.
    if (window.to_cycle && placement.offset >= *window.to_cycle) {
        return false;
    }
    // A sample of no length is a point; any other is the half-open interval
    // it covers.
    return placement.end == placement.offset ? placement.offset >= from : placement.end > from;
}

void copy_header(const ProfileReport& from, ProfileReport& to) {
    to.clock_hz = from.clock_hz;
}

void copy_header(const CompactProfile& from, CompactProfile& to) {
    to.clock_hz = from.clock_hz;
    to.steps = from.steps;
}

template <typename Profile>
Profile cut(const Profile& profile, const TimeWindow& window, const Timeline& timeline) {
    Profile result;
    copy_header(profile, result);
    // A struct rather than bool: the compact form's table hands out references.
    struct EpochPass {
        bool passes = false;
    };
    auto epoch_facts = detail::step_facts<EpochPass>(profile, [&](const ProfileStep& step) {
        return EpochPass{in_epochs(window.epochs, step.epoch)};
    });
    result.tiles.reserve(profile.tiles.size());
    for (const auto& tile : profile.tiles) {
        auto& kept = result.tiles.emplace_back();
        kept.physical_tile = tile.physical_tile;
        for (const auto& sample : tile.samples) {
            // The epoch test comes first and skips placing samples of excluded epochs.
            if (!epoch_facts(sample).passes) {
                continue;
            }
            const SamplePlacement placement = place_interval(sample.start_cycle, duration(sample),
                                                             timeline.origin, timeline.crop);
            if (in_range(window, placement)) {
                kept.samples.push_back(sample);
            }
        }
    }
    return result;
}

}  // namespace

bool selects_everything(const TimeWindow& window) noexcept {
    // A start of 0 selects the same samples as no start at all.
    return window.epochs.empty() && window.from_cycle.value_or(0) == 0 && !window.to_cycle;
}

ProfileReport window_samples(const ProfileReport& report, const TimeWindow& window,
                             const Timeline& timeline) {
    return cut(report, window, timeline);
}

CompactProfile window_samples(const CompactProfile& profile, const TimeWindow& window,
                              const Timeline& timeline) {
    return cut(profile, window, timeline);
}

}  // namespace quarn_profile
