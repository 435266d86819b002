/*
 * Implements the `timeline` command, which writes a per-tile track view of a profile for trace
 * viewers. register_timeline_command binds the options into Commands and must run first, because
 * run_timeline_command dereferences the sub-command it stores. run_timeline picks the format,
 * loads and windows the profile, and computes phase work and critical-path barriers on the whole
 * run's timeline. It then warns on stderr about a large estimate or a missing clock, writes to
 * standard output or a file, and reports what it wrote.
 */
#include "timeline_command.hpp"

#include <iostream>
#include <string>

#include "command_support.hpp"
#include "options.hpp"
#include "quarn_io/output_file.hpp"
#include "quarn_profile/critical_path.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_trace/timeline_export.hpp"
#include "time_window.hpp"

namespace quarn_cli {

namespace {

using quarn_package::profile::CompactProfile;
using quarn_trace::TimelineFormat;

// Files above these sizes are known to be hard for viewers: trace-event JSON
// near a gigabyte crashes browser-based viewers, and those hold about 2 GB.
constexpr std::uint64_t json_comfort_bytes = 500'000'000;
// Past these sizes run_timeline only prints a note; the file is written regardless.
constexpr std::uint64_t protobuf_comfort_bytes = 1'500'000'000;

// An explicit --format wins, and registration limits it to the two names. Otherwise the output
// name's suffix decides: run.json is chrome-json, run.pftrace is perfetto, and any other name,
// including -, throws.
TimelineFormat format_of(const TimelineCommandOptions& o) {
    if (o.format == "chrome-json") {
        return TimelineFormat::ChromeJson;
    }
    if (o.format == "perfetto") {
        return TimelineFormat::Perfetto;
    }
    const auto ends_with = [&](std::string_view suffix) { return o.output.ends_with(suffix); };
    if (ends_with(".json")) {
        return TimelineFormat::ChromeJson;
    }
    if (ends_with(".perfetto-trace") || ends_with(".pftrace")) {
        return TimelineFormat::Perfetto;
    }
    throw UsageError("--format is needed: the name '" + o.output +
                     "' ends in neither .json (chrome-json) nor .perfetto-trace or .pftrace "
                     "(perfetto)");
}

// "0-63,100": tiles and ranges of tiles.
std::vector<quarn_trace::TileRange> tile_ranges(const std::vector<std::string>& texts) {
    std::vector<quarn_trace::TileRange> ranges;
    for (const auto& text : texts) {
        std::size_t start = 0;
        // Each comma-separated item is parsed like an epoch range, so a single tile N becomes N-N.
        // When no comma remains, comma equals the text's size and start moves past it, which ends
        // the loop. Ranges from repeated --tiles are appended in order.
        while (start <= text.size()) {
            const std::size_t comma = std::min(text.find(',', start), text.size());
            const std::string_view item = std::string_view(text).substr(start, comma - start);
            const std::size_t dash = item.find('-');
            const auto first = parse_unsigned(item.substr(0, dash), u32_max);
            const auto last = dash == std::string_view::npos
                                  ? first
                                  : parse_unsigned(item.substr(dash + 1), u32_max);
            if (!first || !last || *first > *last) {
                throw UsageError("--tiles: expected tiles and ranges such as 0-63,100, got '" +
                                 text + "'");
            }
            ranges.push_back(
                {static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*last)});
            start = comma + 1;
        }
    }
    return ranges;
}

std::string megabytes(std::uint64_t bytes) {
    // Rounds to the nearest decimal megabyte: 1,499,999 bytes shows as 1 MB and 1,500,000 as 2 MB.
    return std::to_string((bytes + 500'000) / 1'000'000) + " MB";
}

int run_timeline(const TimelineCommandOptions& o, const CLI::App& command) {
    const TimelineFormat format = format_of(o);
    quarn_trace::TimelineOptions options;
    options.cycles_as_ns = o.cycles_as_ns;
    options.tiles = tile_ranges(o.tiles);
    // The kind filter is set only when --kind was given; otherwise the default is left in place.
    if (command.count("--kind") > 0) {
        options.kind = parse_kind(o.kind);
    }
    options.process_name = o.profile == "-" ? "standard input" : o.profile;
    if (o.output == "-" && command.count("--format") == 0) {
        throw UsageError("--format is needed when writing to standard output");
    }

    // Phases and barriers below see only the windowed samples, but they take their positions on
    // run.timeline, which is the whole run's.
    const WindowedProfile run =
        windowed(load_profile(o.profile), o.window, command, o.shared_clock);
    const auto phases = analyse(run.profile, [&](const CompactProfile& r) {
        return quarn_profile::phases::phase_work(r, run.timeline);
    });
    quarn_profile::CriticalPathOptions path_options;
    path_options.timeline = run.timeline;
    // The critical path starts at the window's start cycle, or at 0 when there is no window or no
    // start.
    path_options.timeline_start = run.window ? run.window->from_cycle.value_or(0) : 0;
    const auto barriers = quarn_profile::critical_path(run.profile, path_options).barriers;

    // The estimate counts the samples left after windowing, so the narrowing options lower it; the
    // comfort limit depends on the format.
    const std::uint64_t estimate =
        quarn_trace::estimated_timeline_bytes(format, sample_count(run.profile));
    const std::uint64_t comfort =
        format == TimelineFormat::ChromeJson ? json_comfort_bytes : protobuf_comfort_bytes;
    if (estimate > comfort) {
        std::cerr << "note: the timeline will be about " << megabytes(estimate)
                  << ", more than viewers open comfortably (" << megabytes(comfort)
                  << "); --tiles, --epoch, --from-cycle/--to-cycle or --kind narrow it"
                  << (format == TimelineFormat::ChromeJson ? ", and --format perfetto is smaller"
                                                           : "")
                  << ". Writing it anyway.\n";
    }
    // The note is skipped with --cycles-as-ns, since one cycle per nanosecond is then what was
    // asked for.
    if (run.profile.clock_hz == 0 && !o.cycles_as_ns) {
        std::cerr << "note: the profile has no clock frequency (clock_hz 0): one cycle is shown "
                     "as one nanosecond\n";
    }
    quarn_trace::TimelineStats stats;
    // The writer fills `stats`, which is read after the file is written. Standard output gets no
    // summary, because that stream carries the trace itself.
    const auto write = [&](std::ostream& out) {
        stats = quarn_trace::write_timeline(out, format, run.profile, run.timeline, phases,
                                            barriers, options);
    };
    if (o.output == "-") {
        write(std::cout);
    } else {
        quarn_io::write_file(o.output, write);
        std::cerr << "wrote " << o.output << ": " << stats.slices << " slices on "
                  << stats.tile_tracks << " tile tracks, " << megabytes(stats.bytes) << " ("
                  << (stats.cycles_as_ns
                          ? "one cycle per nanosecond"
                          : "real time at " + std::to_string(run.profile.clock_hz) + " Hz")
                  << ")\n";
    }
    return 0;
}

}  // namespace

// Stores the parsed sub-command in c.timeline and its values in c.timeline_options. PROFILE and -o
// are required, and --format and --kind are checked against fixed lists at parse time.
void register_timeline_command(CLI::App& app, Commands& c) {
    auto& t = c.timeline_options;
    c.timeline =
        add_command(app, "timeline",
                    "Write a timeline file for trace viewers: a track per tile, with the "
                    "supersteps and barriers.",
                    "quarn-profile timeline profile.json -o run.perfetto-trace --tiles 0-63");
    c.timeline->add_option("PROFILE", t.profile, "Profile document, or -")->required();
    add_threads_option(*c.timeline);
    c.timeline->add_option("-o,--output", t.output, "File to write, or - for standard output")
        ->type_name("PATH")
        ->required();
    c.timeline
        ->add_option("--format", t.format,
                     "chrome-json (trace-event JSON) or perfetto (protobuf, smaller); default "
                     "from the file name: .json, or .perfetto-trace/.pftrace")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"chrome-json", "perfetto"}));
    add_shared_clock_flag(*c.timeline, t.shared_clock);
    c.timeline->add_flag("--cycles-as-ns", t.cycles_as_ns,
                         "Show one cycle as one nanosecond instead of real time from clock_hz");
    add_repeated_option(*c.timeline, "--tiles", t.tiles, "LIST",
                        "Only these physical tiles, as 0-63,100 (repeatable)");
    c.timeline->add_option("--kind", t.kind, "Only samples of this step kind")
        ->check(CLI::IsMember({"exchange", "compute", "synchronization", "idle"}));
    add_window_options(*c.timeline, t.window);
}

// Expects register_timeline_command to have set c.timeline.
int run_timeline_command(const Commands& c) {
    return run_timeline(c.timeline_options, *c.timeline);
}

}  // namespace quarn_cli
