// What both timeline formats write: the tiles chosen, each step's label, the
// placement of samples in nanoseconds, and the slices of the superstep and
// barrier tracks; and the bounded buffer they write through.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_profile/time_base.hpp"
#include "quarn_trace/timeline_export.hpp"

namespace quarn_trace::detail {

// Collects output and hands it to the stream in blocks of about a mebibyte,
// so that a file of any size costs one block of memory.
class TraceSink {
  public:
    explicit TraceSink(std::ostream& out) : out_(&out) { buffer_.reserve(block + 64 * 1024); }

    // Append to this, then call `flushed_if_full`.
    std::string& text() noexcept { return buffer_; }

    void flushed_if_full() {
        if (buffer_.size() >= block) {
            flush();
        }
    }

    void flush();

    // Bytes handed to the stream so far, and those still buffered.
    std::uint64_t bytes() const noexcept { return written_ + buffer_.size(); }

  private:
    static constexpr std::size_t block = std::size_t{1} << 20;
    std::ostream* out_;
    std::string buffer_;
    std::uint64_t written_ = 0;
};

// How the slices of one step are shown.
struct StepLabel {
    std::string name;           // kernel, else operation, else kind
    std::string_view category;  // the kind's name
    bool chosen = true;         // false when the kind filter leaves it out
};

// A sample's slice, in nanoseconds from the start of the timeline.
struct SampleSlice {
    const quarn_package::profile::CompactSample* sample = nullptr;
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
    std::uint32_t cycles = 0;  // the sample's length on the timeline
};

// A slice of a summary track: a phase on the superstep track, a barrier on
// the barrier or critical-path track.
template <typename Record>
struct SummarySlice {
    const Record* record = nullptr;
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
};
using PhaseSlice = SummarySlice<quarn_profile::phases::PhaseWork>;
using BarrierSlice = SummarySlice<quarn_profile::BarrierDelay>;

// Everything the writers need, worked out once.
struct TimelinePlan {
    const quarn_package::profile::CompactProfile* profile = nullptr;
    quarn_profile::Timeline timeline;
    std::uint64_t clock_hz = 0;
    bool cycles_as_ns = false;
    std::string process_name;
    std::vector<std::size_t> tiles;  // indices into profile->tiles, in order
    std::vector<StepLabel> labels;   // one per step of the table
    std::vector<PhaseSlice> supersteps;
    std::vector<BarrierSlice> barriers;       // first to last arrival
    std::vector<BarrierSlice> critical_path;  // superstep start to release

    std::uint64_t ns(std::uint64_t cycles) const noexcept {
        return timeline_ns(cycles, clock_hz, cycles_as_ns);
    }
};

TimelinePlan plan_timeline(const quarn_package::profile::CompactProfile& profile,
                           const quarn_profile::Timeline& timeline,
                           const std::vector<quarn_profile::phases::PhaseWork>& phases,
                           const std::vector<quarn_profile::BarrierDelay>& barriers,
                           const TimelineOptions& options);

// "barrier E/P: tile N last, W cycles of waiting": a barrier slice's name.
std::string barrier_name(const quarn_profile::BarrierDelay& barrier);

// "tile N (E/P)": the late tile a critical-path slice follows.
std::string path_name(const quarn_profile::BarrierDelay& barrier);

// "tile N" for the tile at `index` of the profile.
std::string tile_track_name(const TimelinePlan& plan, std::size_t index);

// The label of `sample`'s step; throws std::out_of_range for a bad index.
const StepLabel& label_of(const TimelinePlan& plan,
                          const quarn_package::profile::CompactSample& sample);

// Calls `visit(slice)` for every chosen sample of the tile at `index`, in
// stored order; samples wholly inside the crop are skipped.
template <typename Visit>
void for_each_sample_slice(const TimelinePlan& plan, std::size_t index, Visit&& visit) {
    for (const auto& sample : plan.profile->tiles[index].samples) {
        if (!label_of(plan, sample).chosen) {
            continue;
        }
        const std::uint32_t length = quarn_profile::duration(sample);
        const quarn_profile::SamplePlacement at = quarn_profile::place_interval(
            sample.start_cycle, length, plan.timeline.origin, plan.timeline.crop);
        if (at.cropped_duration == 0 && length > 0) {
            continue;
        }
        visit(SampleSlice{&sample, plan.ns(at.offset), plan.ns(at.end), at.cropped_duration});
    }
}

// Text that is valid UTF-8: each byte that starts no well-formed sequence is
// replaced by U+FFFD, as the JSON writers do.
std::string valid_utf8(std::string_view text);

}  // namespace quarn_trace::detail
