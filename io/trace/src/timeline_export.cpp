/*
 * Converts cycles to timeline nanoseconds and runs an export from start to finish. plan_timeline
 * first works out the chosen tiles, the step labels and the summary slices once. The writer for
 * the chosen format then fills a TraceSink. Finally the sink is flushed, and its byte count goes
 * into the stats beside the clock mode and the tile-track count set here.
 */
#include "quarn_trace/timeline_export.hpp"

#include <limits>

#include "chrome_trace.hpp"
#include "perfetto_trace.hpp"
#include "timeline_tracks.hpp"

namespace quarn_trace {

std::uint64_t timeline_ns(std::uint64_t cycles, std::uint64_t clock_hz,
                          bool cycles_as_ns) noexcept {
    if (cycles_as_ns || clock_hz == 0) {
        return cycles;
    }
    __extension__ using Wide = unsigned __int128;
    // Adding half the clock before dividing rounds to the nearest nanosecond, and the 128-bit
    // product keeps cycles times 10^9 from overflowing: 3 cycles at 2 GHz give (3e9 + 1e9) / 2e9 =
    // 2 ns.
    const Wide ns = (Wide{cycles} * 1'000'000'000U + clock_hz / 2) / clock_hz;
    constexpr Wide top = std::numeric_limits<std::uint64_t>::max();
    // A result wider than 64 bits saturates at the largest value rather than wrapping.
    return ns > top ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ns);
}

TimelineStats write_timeline(std::ostream& out, TimelineFormat format,
                             const quarn_package::profile::CompactProfile& profile,
                             const quarn_profile::Timeline& timeline,
                             const std::vector<quarn_profile::phases::PhaseWork>& phases,
                             const std::vector<quarn_profile::BarrierDelay>& barriers,
                             const TimelineOptions& options) {
    const detail::TimelinePlan plan =
        detail::plan_timeline(profile, timeline, phases, barriers, options);
    // The writer adds its own counts to these stats; the clock mode and tile count come from the
    // plan.
    TimelineStats stats;
    stats.cycles_as_ns = plan.cycles_as_ns;
    stats.tile_tracks = plan.tiles.size();
    detail::TraceSink sink(out);
    if (format == TimelineFormat::ChromeJson) {
        detail::write_chrome_trace(sink, plan, stats);
    } else {
        detail::write_perfetto_trace(sink, plan, stats);
    }
    // The last partial block stays buffered until this flush, which throws if the stream fails, so
    // bytes() is read only afterwards.
    sink.flush();
    stats.bytes = sink.bytes();
    return stats;
}

// A rough size, linear in the sample count: 1000 samples give 245000 bytes as JSON or 80000 as
// protobuf.
std::uint64_t estimated_timeline_bytes(TimelineFormat format, std::uint64_t samples) noexcept {
    // Measured on synthetic profiles: about 245 bytes per slice in JSON (its
    // arguments included) and 80 in the protobuf format.
    return samples * (format == TimelineFormat::ChromeJson ? 245U : 80U);
}

}  // namespace quarn_trace
