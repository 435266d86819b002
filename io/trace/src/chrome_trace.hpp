// The trace-event JSON form of a timeline.
#pragma once

#include "timeline_tracks.hpp"

namespace quarn_trace::detail {

// Writes the whole document for `plan` to `sink`; counts slices in `stats`.
void write_chrome_trace(TraceSink& sink, const TimelinePlan& plan, TimelineStats& stats);

}  // namespace quarn_trace::detail
