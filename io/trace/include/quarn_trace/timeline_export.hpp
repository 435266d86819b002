// Timeline files for trace viewers: one track per tile with every sample as a
// slice, beside tracks of the supersteps, the barriers and the critical path.
//
// Two formats: the trace-event JSON that most trace viewers open (the object
// form with "traceEvents"), and the protobuf trace format, several times
// smaller, for runs too large for JSON. Both are written as a stream through
// a bounded buffer, so exporting holds no more than the profile itself.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarn_package/profile.hpp"
#include "quarn_profile/critical_path.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/time_base.hpp"

namespace quarn_trace {

enum class TimelineFormat : std::uint8_t { ChromeJson = 0, Perfetto = 1 };

// Physical tiles `first` to `last`, both included.
struct TileRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    friend bool operator==(const TileRange&, const TileRange&) = default;
};

struct TimelineOptions {
    // One cycle shown as one nanosecond instead of real time from `clock_hz`;
    // taken whatever this says when the profile's `clock_hz` is 0.
    bool cycles_as_ns = false;
    // Tiles whose physical number lies in one of these ranges; every tile when
    // empty.
    std::vector<TileRange> tiles;
    // Only samples of this step kind; every kind when absent.
    std::optional<quarn_package::profile::StepKind> kind;
    // The name of the one process all tracks belong to.
    std::string process_name = "profile";
};

// What an export wrote.
struct TimelineStats {
    std::uint64_t slices = 0;       // sample slices on tile tracks
    std::uint64_t tile_tracks = 0;  // tiles chosen, each one track
    std::uint64_t bytes = 0;
    // True when time is shown as one nanosecond per cycle.
    bool cycles_as_ns = false;
};

// The nanosecond at which `cycles` of the timeline fall at `clock_hz`, rounded
// to the nearest nanosecond (halves up); `cycles` itself when `cycles_as_ns`
// or when `clock_hz` is 0. Saturates at the largest 64-bit value.
std::uint64_t timeline_ns(std::uint64_t cycles, std::uint64_t clock_hz, bool cycles_as_ns) noexcept;

// Writes `profile` as a timeline in `format` to `out`.
//
// Samples are placed on `timeline` as the analyses place them (pass the whole
// profile's `analysis_timeline` when `profile` is a window of it), time 0 at
// offset 0; a sample that lies wholly in the crop is left out, one cut by it
// starts at 0. Slices are named after the step's kernel, else its operation,
// else its kind; their category is the kind. Tile tracks are "tile N", in
// the profile's tile order, with unique thread ids from 1 (a physical tile
// listed twice gets two tracks). `phases` (from `phase_work` on the same
// timeline) give the "supersteps" track, one slice per phase over its compute
// span. `barriers` (from `critical_path` on the same timeline) give the
// "barriers" track, one slice per barrier from its first to its last arrival
// named after the late tile and the wait, and the "critical path" track,
// which follows the late tile of each superstep from the previous release to
// its arrival. On these tracks each slice ends where the next begins when
// they overlap, with the exact figures in the arguments. Throws
// std::out_of_range for a sample whose step index is out of range, and
// std::ios_base::failure when `out` fails.
TimelineStats write_timeline(std::ostream& out, TimelineFormat format,
                             const quarn_package::profile::CompactProfile& profile,
                             const quarn_profile::Timeline& timeline,
                             const std::vector<quarn_profile::phases::PhaseWork>& phases,
                             const std::vector<quarn_profile::BarrierDelay>& barriers,
                             const TimelineOptions& options);

// A rough size in bytes of the file `write_timeline` writes for `samples`
// samples, from the average cost of one slice in each format; for warning
// before writing a file that viewers struggle to open.
std::uint64_t estimated_timeline_bytes(TimelineFormat format, std::uint64_t samples) noexcept;

}  // namespace quarn_trace
