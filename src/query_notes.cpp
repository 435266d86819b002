/*
 * Gathers notes on how a query treats a profile of either form. For samples that pass the tile and
 * step filters, it counts those the crop removes entirely, work annotations it ignores as
 * malformed, and uncut samples whose declared useful cycles exceed their length. `collect` walks
 * every tile's samples in order and asks a form-specific callback for each step's notes. For the
 * report form these notes are recomputed per sample, and for the compact form they are worked out
 * once per step index. The two-argument overloads first build the timeline from the profile and
 * the query's shared clock.
 */
#include "quarn_profile/query_notes.hpp"

#include <optional>
#include <vector>

#include "profile_form.hpp"
#include "quarn_package/metadata_names.hpp"
#include "quarn_profile/time_base.hpp"
#include "query/filters.hpp"
#include "query/useful_work.hpp"
#include "step_metadata.hpp"

namespace quarn_profile {

namespace {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileReport;
using quarn_package::profile::ProfileStep;

// What the notes need of a step: whether it passes the step filters, whether
// it is annotated with work figures, and the figures the query uses.
struct StepNotes {
    bool passes = false;
    bool annotated = false;
    std::optional<detail::UsefulWork> useful;
};

StepNotes notes_of(const Query& query, const ProfileStep& step) {
    namespace metadata = quarn_package::profile::metadata;
    StepNotes notes;
    notes.passes = detail::step_passes(query, step);
    // A step counts as annotated when either entry is present, whatever its value, so that an
    // annotation with `useful` absent can be told apart from no annotation at all.
    notes.annotated = detail::first_metadata_entry(step, metadata::useful_cycles) != nullptr ||
                      detail::first_metadata_entry(step, metadata::physical_work_cycles) != nullptr;
    notes.useful = detail::useful_work(step);
    return notes;
}

template <typename Profile, typename NotesOf>
QueryNotes collect(const Profile& profile, const Query& query, const Timeline& timeline,
                   NotesOf&& notes_of_sample) {
    QueryNotes notes;
    const std::uint32_t base = timeline.origin;
    const std::uint64_t crop = timeline.crop;
    notes.cropped_cycles = crop;
    for (const auto& tile : profile.tiles) {
        if (!detail::tile_passes(query, tile.physical_tile)) {
            continue;
        }
        for (const auto& sample : tile.samples) {
            // For the report form this refers to the callback's scratch, which the next call
            // overwrites, so it is used only within this iteration.
            const StepNotes& step = notes_of_sample(sample);
            if (!step.passes) {
                continue;
            }
            const std::uint32_t length = duration(sample);
            const SamplePlacement placement =
                place_interval(sample.start_cycle, length, base, crop);
            // A sample the crop removes entirely is counted only when it has a length. It then
            // skips the offset filter and the annotation checks.
            if (placement.cropped_duration == 0) {
                notes.matched_samples_in_crop += length > 0 ? 1 : 0;
                continue;
            }
            if (!detail::offset_passes(query, placement.offset, placement.cropped_duration)) {
                continue;
            }
            // A malformed annotation is counted once and never compared with the length. The other
            // check applies only to uncut samples: a 100-cycle sample declaring 150 useful cycles
            // counts, but not once it is cropped to 60.
            if (step.annotated && !step.useful) {
                ++notes.ignored_work_annotations;
            } else if (step.useful && placement.cropped_duration == length &&
                       step.useful->useful_cycles > static_cast<double>(length)) {
                ++notes.useful_cycles_beyond_sample;
            }
        }
    }
    return notes;
}

}  // namespace

QueryNotes query_notes(const ProfileReport& report, const Query& query, const Timeline& timeline) {
    // There is one scratch for the whole walk, refilled for every sample.
    StepNotes scratch;
    return collect(report, query, timeline, [&](const auto& sample) -> const StepNotes& {
        scratch = notes_of(query, sample.step);
        return scratch;
    });
}

QueryNotes query_notes(const CompactProfile& profile, const Query& query,
                       const Timeline& timeline) {
    // Worked out once per step on first use: most profiles repeat few steps.
    std::vector<std::optional<StepNotes>> steps(profile.steps.size());
    return collect(profile, query, timeline, [&](const auto& sample) -> const StepNotes& {
        // An out-of-range step index throws before the vector is indexed.
        if (sample.step >= steps.size()) {
            detail::throw_bad_step_index(profile);
        }
        // `steps` is never resized, so this reference stays valid.
        auto& entry = steps[sample.step];
        if (!entry) {
            entry = notes_of(query, profile.steps[sample.step]);
        }
        return *entry;
    });
}

QueryNotes query_notes(const ProfileReport& report, const Query& query) {
    return query_notes(report, query, analysis_timeline(report, query.shared_clock));
}

QueryNotes query_notes(const CompactProfile& profile, const Query& query) {
    return query_notes(profile, query, analysis_timeline(profile, query.shared_clock));
}

}  // namespace quarn_profile
