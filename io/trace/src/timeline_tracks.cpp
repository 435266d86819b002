/*
 * Builds the TimelinePlan that both trace writers read, and supplies the names they give tracks
 * and slices. plan_timeline picks tiles by physical id against the option ranges, labels every
 * step, converts phase and barrier spans to nanoseconds and lays each summary track end to end.
 * The plan keeps pointers to the profile, the phases and the barriers, so those must outlive it.
 * TraceSink::flush moves the buffer into the stream and counts what it wrote.
 */
#include "timeline_tracks.hpp"

#include <algorithm>
#include <stdexcept>

#include "quarn_json_text/json_text.hpp"

namespace quarn_trace::detail {

using quarn_profile::phases::PhaseWork;

void TraceSink::flush() {
    out_->write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    // The stream state is checked after the write, so a failed write throws before it is added to
    // written_ and before the buffer is cleared.
    if (!*out_) {
        throw std::ios_base::failure("the timeline could not be written");
    }
    written_ += buffer_.size();
    buffer_.clear();
}

namespace {

bool tile_chosen(const std::vector<TileRange>& ranges, std::uint32_t tile) {
    // An empty range list chooses every tile; otherwise a tile is chosen when any inclusive range
    // holds it, so a range of 2 to 4 takes tiles 2, 3 and 4.
    return ranges.empty() || std::any_of(ranges.begin(), ranges.end(), [tile](const auto& range) {
               return range.first <= tile && tile <= range.last;
           });
}

// Slices in time order on one track must not overlap part-way, or viewers
// nest them wrongly: each ends at the latest where the next begins. The
// arguments keep the phase's exact figures.
template <typename Slice>
std::vector<Slice> laid_end_to_end(std::vector<Slice> slices) {
    // A stable sort keeps slices with equal starts in their input order.
    std::stable_sort(slices.begin(), slices.end(),
                     [](const auto& a, const auto& b) { return a.start_ns < b.start_ns; });
    for (std::size_t i = 0; i + 1 < slices.size(); ++i) {
        // The end is cut at the next start but never below its own start: a slice from 10 to 30
        // followed by one at 20 becomes 10 to 20, and an end before its start becomes a
        // zero-length slice. The last slice keeps its end.
        slices[i].end_ns =
            std::max(slices[i].start_ns, std::min(slices[i].end_ns, slices[i + 1].start_ns));
    }
    return slices;
}

}  // namespace

TimelinePlan plan_timeline(const quarn_package::profile::CompactProfile& profile,
                           const quarn_profile::Timeline& timeline,
                           const std::vector<PhaseWork>& phases,
                           const std::vector<quarn_profile::BarrierDelay>& barriers,
                           const TimelineOptions& options) {
    TimelinePlan plan;
    plan.profile = &profile;
    plan.timeline = timeline;
    plan.clock_hz = profile.clock_hz;
    // A clock of zero forces cycles to stand as nanoseconds, as timeline_ns does.
    plan.cycles_as_ns = options.cycles_as_ns || profile.clock_hz == 0;
    plan.process_name = valid_utf8(options.process_name);
    // tiles holds indices into profile.tiles, not physical ids, kept in profile order.
    for (std::size_t index = 0; index < profile.tiles.size(); ++index) {
        if (tile_chosen(options.tiles, profile.tiles[index].physical_tile)) {
            plan.tiles.push_back(index);
        }
    }
    plan.labels.reserve(profile.steps.size());
    for (const auto& step : profile.steps) {
        StepLabel label;
        label.category = quarn_profile::kind_name(step.kind);
        // The name falls back from kernel to operation to the kind's name and is repaired to valid
        // UTF-8 before the writers see it.
        label.name = valid_utf8(!step.kernel.empty()      ? std::string_view(step.kernel)
                                : !step.operation.empty() ? std::string_view(step.operation)
                                                          : label.category);
        // With no kind filter every step is chosen.
        label.chosen = !options.kind || *options.kind == step.kind;
        plan.labels.push_back(std::move(label));
    }
    std::vector<PhaseSlice> supersteps;
    // Each slice points into phases or barriers, so the caller's vectors must outlive the plan.
    for (const auto& phase : phases) {
        supersteps.push_back({&phase, plan.ns(phase.start), plan.ns(phase.end)});
    }
    std::vector<BarrierSlice> arrivals;
    std::vector<BarrierSlice> path;
    for (const auto& barrier : barriers) {
        arrivals.push_back({&barrier, plan.ns(barrier.first_arrival), plan.ns(barrier.release)});
        // Every barrier yields two slices: one on the barrier track from first arrival to release,
        // and one on the critical path from superstep start to release.
        path.push_back({&barrier, plan.ns(barrier.superstep_start), plan.ns(barrier.release)});
    }
    plan.supersteps = laid_end_to_end(std::move(supersteps));
    plan.barriers = laid_end_to_end(std::move(arrivals));
    plan.critical_path = laid_end_to_end(std::move(path));
    return plan;
}

std::string barrier_name(const quarn_profile::BarrierDelay& barrier) {
    return "barrier " + std::to_string(barrier.epoch) + "/" + std::to_string(barrier.phase) +
           ": tile " + std::to_string(barrier.late_tile) + " last, " +
           std::to_string(barrier.total_wait_cycles) + " cycles of waiting";
}

std::string path_name(const quarn_profile::BarrierDelay& barrier) {
    return "tile " + std::to_string(barrier.late_tile) + " (" + std::to_string(barrier.epoch) +
           "/" + std::to_string(barrier.phase) + ")";
}

std::string tile_track_name(const TimelinePlan& plan, std::size_t index) {
    return "tile " + std::to_string(plan.profile->tiles[index].physical_tile);
}

const StepLabel& label_of(const TimelinePlan& plan,
                          const quarn_package::profile::CompactSample& sample) {
    // A sample whose step lies past the label table throws rather than reading out of range.
    if (sample.step >= plan.labels.size()) [[unlikely]] {
        throw std::out_of_range("a sample names step " + std::to_string(sample.step) +
                                " of a table of " + std::to_string(plan.labels.size()));
    }
    return plan.labels[sample.step];
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        // A length of zero means no well-formed sequence starts here: one U+FFFD is written and
        // only that byte is skipped, so the next byte is tried afresh. "a", an invalid byte, "b"
        // becomes "a", U+FFFD, "b".
        const std::size_t length = quarn_json_text::utf8_sequence_length(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

}  // namespace quarn_trace::detail
