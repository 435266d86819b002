// The protobuf trace format of a timeline.
#pragma once

#include "timeline_tracks.hpp"

namespace quarn_trace::detail {

// Writes the whole trace for `plan` to `sink`; counts slices in `stats`.
void write_perfetto_trace(TraceSink& sink, const TimelinePlan& plan, TimelineStats& stats);

}  // namespace quarn_trace::detail
