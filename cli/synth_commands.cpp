/*
 * Implements the synth and demo sub-commands. synth either generates a profile from a seed, a tile
 * count and a sample count, refusing shapes too large for physical memory, or loads a base run
 * with --from. It then applies any --slow-kernel, --fast-kernel and --late-tile changes, refusing
 * any change that matches nothing in the base, and writes the profile document to a file or
 * standard output. demo generates a profile from the same shape options, runs several analyses and
 * prints each as a headed table with the command that gives those figures. run_synth_commands runs
 * whichever sub-command was parsed.
 */
#include "synth_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "command_support.hpp"
#include "critical_path_command.hpp"
#include "progress.hpp"
#include "quarn_io/profile_writer.hpp"
#include "quarn_output/json_value.hpp"
#include "quarn_output/results.hpp"
#include "quarn_output/tabular.hpp"
#include "quarn_profile/critical_path.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_synth/candidate_run.hpp"
#include "quarn_synth/synthetic_profile.hpp"
#include "render.hpp"

namespace quarn_cli {

namespace {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;
using quarn_package::profile::CompactProfile;
using quarn_profile::ExchangeBoundary;
using quarn_profile::phases::PhaseWork;

// A synthetic profile is built in memory at 12 bytes a sample; a billion
// samples is already far beyond any test or benchmark.
constexpr std::uint64_t max_synthetic_samples = 1'000'000'000;
// Rows shown in each demo section. The kernel count is also the query's limit, and the
// critical-path count is the number of rows write_critical_path_head shows.
constexpr std::size_t demo_kernel_rows = 6;
constexpr std::size_t demo_barrier_rows = 5;
constexpr std::size_t demo_phase_rows = 12;
constexpr std::uint64_t demo_critical_path_rows = 3;

// The machine's physical memory in bytes, 0 when unknown.
std::uint64_t physical_memory_bytes() {
    // Pages times page size from sysconf. A failed or non-positive answer gives 0, which shape_of
    // treats as unknown and skips its memory check.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Bytes of memory a synthetic profile of this shape takes, as measured: its
// samples at 12 bytes and per tile a record and the spare room of its list.
std::uint64_t estimated_bytes(const quarn_synth::SyntheticShape& shape) {
    // For example, 100,000,000 samples on 1,472 tiles: 1,300,000,000 + 141,312 = 1,300,141,312
    // bytes, shown as "1.3 GB". Samples are capped at a billion, so the sum stays far inside
    // uint64.
    constexpr std::uint64_t bytes_per_sample = 13;
    constexpr std::uint64_t bytes_per_tile = 96;
    return shape.samples * bytes_per_sample + std::uint64_t{shape.tiles} * bytes_per_tile;
}

std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    // Decimal gigabytes with one decimal place; even the largest uint64 gives about 16 characters,
    // within the buffer.
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

quarn_synth::SyntheticShape shape_of(const std::string& seed, const std::string& tiles,
                                     const std::string& samples) {
    quarn_synth::SyntheticShape shape;
    // The seed may be any uint64, tiles at most u32_max and samples at most a billion;
    // number_option receives each bound before the casts.
    shape.seed = number_option("--seed", seed, std::numeric_limits<std::uint64_t>::max());
    shape.tiles = static_cast<std::uint32_t>(number_option("--tiles", tiles, u32_max));
    shape.samples = number_option("--samples", samples, max_synthetic_samples);
    // Zero tiles is refused here. Zero samples passes, and demo refuses it on its own.
    if (shape.tiles == 0) {
        throw UsageError("--tiles: a profile needs at least 1 tile, got 0");
    }
    // Refused before generating, rather than ending in the middle of it.
    const std::uint64_t needed = estimated_bytes(shape);
    const std::uint64_t memory = physical_memory_bytes();
    // Only a known memory size can refuse a shape; 0 skips the check.
    if (memory != 0 && needed > memory) {
        throw UsageError("--samples " + samples + " and --tiles " + tiles + " need about " +
                         gigabytes(needed) + " of memory, more than this machine's " +
                         gigabytes(memory));
    }
    return shape;
}

void add_shape_options(CLI::App& command, std::string& seed, std::string& tiles,
                       std::string& samples) {
    // default_str shows each string's current text, so help reports whatever value the options
    // struct starts with.
    add_number_option(command, "--seed", seed,
                      "Seed of the generator; equal seeds give equal profiles")
        ->default_str(seed);
    add_number_option(command, "--tiles", tiles, "Number of tiles")->default_str(tiles);
    add_number_option(command, "--samples", samples, "Total number of samples over all tiles")
        ->default_str(samples);
}

// "NAME=NUMBER", split at the last '=' (a kernel's name may hold one).
std::pair<std::string, std::uint64_t> named_number(const std::string& option,
                                                   const std::string& text, std::uint64_t maximum) {
    // Splits at the last '=', so "a=b=5" names "a=b" with 5 and "=5" names the empty string. Text
    // with no '=' is refused, and the number is parsed against maximum.
    const std::size_t equals = text.rfind('=');
    if (equals == std::string::npos) {
        throw UsageError(option + " takes NAME=NUMBER, got '" + text + "'");
    }
    return {text.substr(0, equals), number_option(option, text.substr(equals + 1), maximum)};
}

// The changes that make a candidate run of the base, in the order given, with
// the argument that asked for each (`--slow-kernel gemm=10`), for messages.
struct Changes {
    // kernel_arguments[i] is the argument of changes.kernels[i], and tile_arguments[i] is that of
    // changes.late_tiles[i], because each pair is pushed in the same loop. changed() relies on
    // this to name the argument in a refusal.
    quarn_synth::CandidateChanges changes;
    std::vector<std::string> kernel_arguments;
    std::vector<std::string> tile_arguments;
};

Changes candidate_changes(const SynthOptions& o) {
    Changes c;
    // The seed is read here as well, so --seed also applies to a candidate derived with --from.
    c.changes.seed = number_option("--seed", o.seed, std::numeric_limits<std::uint64_t>::max());
    for (const auto& text : o.slow_kernels) {
        // Slow kernels come first, then fast ones, as positive and negative percents. Slowing
        // allows up to 1,000,000 and speeding up to 100, so a change never falls below -100 and
        // always fits int32.
        const auto [kernel, percent] = named_number("--slow-kernel", text, 1'000'000);
        c.changes.kernels.push_back({kernel, static_cast<std::int32_t>(percent)});
        c.kernel_arguments.push_back("--slow-kernel " + text);
    }
    for (const auto& text : o.fast_kernels) {
        const auto [kernel, percent] = named_number("--fast-kernel", text, 100);
        c.changes.kernels.push_back({kernel, -static_cast<std::int32_t>(percent)});
        c.kernel_arguments.push_back("--fast-kernel " + text);
    }
    for (const auto& text : o.late_tiles) {
        const auto [tile, cycles] = named_number("--late-tile", text, u32_max);
        // named_number checks only the cycles, so the name part must itself parse as a tile
        // number; "x=10" is refused here.
        const auto number = parse_unsigned(tile, u32_max);
        if (!number) {
            throw UsageError(
                "--late-tile takes TILE=CYCLES with TILE a physical tile number, "
                "got '" +
                text + "'");
        }
        c.changes.late_tiles.push_back(
            {static_cast<std::uint32_t>(*number), static_cast<std::uint32_t>(cycles)});
        c.tile_arguments.push_back("--late-tile " + text);
    }
    return c;
}

// `base` with the changes the options ask for. A change the base has nothing
// to act on is refused: the candidate would silently be the base, which is
// what a misspelt kernel or tile would otherwise give. `base_name` says which
// base in the message.
CompactProfile changed(const CompactProfile& base, const std::string& base_name,
                       const SynthOptions& o) {
    const Changes c = candidate_changes(o);
    // unmatched_changes gives positions into the change lists. Only the first unmatched kernel is
    // reported or, if every kernel matched, the first unmatched tile.
    const auto unmatched = quarn_synth::unmatched_changes(base, c.changes);
    if (!unmatched.kernels.empty()) {
        const std::size_t i = unmatched.kernels.front();
        throw UsageError(c.kernel_arguments[i] + ": no compute step of " + base_name +
                         " runs a kernel named '" + c.changes.kernels[i].kernel + "'");
    }
    if (!unmatched.late_tiles.empty()) {
        const std::size_t i = unmatched.late_tiles.front();
        throw UsageError(c.tile_arguments[i] + ": " + base_name + " has no tile " +
                         std::to_string(c.changes.late_tiles[i].physical_tile));
    }
    return quarn_synth::candidate_run(base, c.changes);
}

CompactProfile synthesised(const SynthOptions& o, const CLI::App& command) {
    const bool has_changes =
        !o.slow_kernels.empty() || !o.fast_kernels.empty() || !o.late_tiles.empty();
    // Without --from, the shape options build a new profile, and --run picks another timing of the
    // same program.
    if (command.count("--from") == 0) {
        const auto shape = shape_of(o.seed, o.tiles, o.samples);
        CompactProfile generated =
            command.count("--run") > 0
                ? quarn_synth::synthetic_profile(
                      shape,
                      number_option("--run", o.run, std::numeric_limits<std::uint64_t>::max()))
                : quarn_synth::synthetic_profile(shape);
        return has_changes ? changed(generated, "the generated profile", o) : generated;
    }
    // These are refused only when given on the command line; their help defaults do not count.
    if (command.count("--tiles") > 0 || command.count("--samples") > 0) {
        throw UsageError(
            "--from derives a run from a base run, which has its shape: "
            "--tiles and --samples make a new one");
    }
    if (command.count("--run") > 0) {
        throw UsageError(
            "--from derives a run from a base run, which has its timing: "
            "--run picks a run of a generated program");
    }
    // The base is named "standard input" in messages when its path is -.
    return changed(load_profile(o.from), o.from == "-" ? "standard input" : o.from, o);
}

int run_synth(const SynthOptions& o, const CLI::App& command) {
    const CompactProfile profile = synthesised(o, command);
    // Standard output is flushed right after the document.
    if (o.output == "-") {
        quarn_io::write_profile_json(std::cout, profile);
        std::cout.flush();
    } else {
        quarn_io::write_profile_json_file(o.output, profile);
    }
    return 0;
}

void heading(std::ostream& out, const std::string& title, const std::string& explanation) {
    out << "\n== " << title << "\n" << explanation << "\n\n";
}

// Compute samples at most six groups long. The groups are member 7 of the result, as run_query
// reads them, and nine of their columns are kept.
JsonArray costliest_kernels(const CompactProfile& profile) {
    quarn_profile::Query query;
    query.kind = quarn_package::profile::StepKind::Compute;
    query.limit = demo_kernel_rows;
    const JsonValue result = quarn_io::to_json(quarn_profile::query(profile, query));
    const auto& groups = std::get<JsonArray>(std::get<JsonObject>(result.value)[7].second.value);
    return select_columns(groups,
                          {"name", "sample_count", "tile_count", "phase_cycles", "phase_ms",
                           "useful_utilization", "p50_cycles", "p95_cycles", "maximum_cycles"});
}

// What the last tile ran before a barrier: its kernels in that phase, costliest
// first, as "kernel (cycles)".
std::string late_tile_work(const PhaseWork* phase) {
    // Returns "-" when there is no phase or no kernel list. Otherwise it shows at most the first
    // two entries, with an empty kernel name as (no kernel), e.g. "k1 (1200), (no kernel) (300)".
    if (phase == nullptr || phase->late_tile_kernels.empty()) {
        return "-";
    }
    std::string text;
    const std::size_t shown = std::min<std::size_t>(phase->late_tile_kernels.size(), 2);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& kernel = phase->late_tile_kernels[i];
        text += (i == 0 ? "" : ", ") + (kernel.kernel.empty() ? "(no kernel)" : kernel.kernel) +
                " (" + std::to_string(kernel.work_cycles) + ")";
    }
    return text;
}

JsonArray widest_barriers(const std::vector<PhaseWork>& phases) {
    std::vector<const PhaseWork*> closed;
    for (const auto& phase : phases) {
        // Only phases closed by an exchange have a barrier to rank.
        if (phase.exchange) {
            closed.push_back(&phase);
        }
    }
    // Widest spread first. stable_sort keeps equal spreads in phase order, and then only the first
    // five are kept.
    std::stable_sort(closed.begin(), closed.end(), [](const PhaseWork* a, const PhaseWork* b) {
        return a->exchange->arrival_spread_cycles > b->exchange->arrival_spread_cycles;
    });
    closed.resize(std::min(closed.size(), demo_barrier_rows));
    JsonArray rows;
    for (const PhaseWork* phase : closed) {
        // The phase pointer is kept, not just its barrier, so late_tile_work reads that same
        // phase's kernels.
        const ExchangeBoundary& barrier = *phase->exchange;
        JsonObject row;
        row.emplace_back("epoch", JsonValue(barrier.epoch));
        row.emplace_back("phase", JsonValue(barrier.phase));
        row.emplace_back("arrival_spread_cycles", JsonValue(barrier.arrival_spread_cycles));
        row.emplace_back("last_arriving_tile", JsonValue(barrier.last_arriving_tile));
        row.emplace_back("last_tile_was_running", JsonValue(late_tile_work(phase)));
        row.emplace_back("unattributed_before_barrier_cycles",
                         JsonValue(phase->unattributed_before_barrier_cycles));
        rows.push_back(std::move(row));
    }
    return rows;
}

JsonArray phase_rows(const std::vector<PhaseWork>& phases) {
    JsonArray rows;
    // One row per phase, for every phase, with absent optional figures written as null.
    for (const auto& phase : phases) {
        JsonObject row;
        row.emplace_back("epoch", JsonValue(phase.epoch));
        row.emplace_back("next_exchange_phase", phase.next_exchange_phase
                                                    ? JsonValue(*phase.next_exchange_phase)
                                                    : JsonValue(nullptr));
        row.emplace_back("start", JsonValue(phase.start));
        row.emplace_back("span_cycles", JsonValue(phase.span_cycles));
        row.emplace_back("work_cycles", JsonValue(phase.work_cycles));
        row.emplace_back("active_tiles", JsonValue(phase.active_tiles));
        row.emplace_back("occupancy", JsonValue(phase.occupancy));
        row.emplace_back("exposed_preparation_cycles",
                         phase.exposed_preparation_cycles
                             ? JsonValue(*phase.exposed_preparation_cycles)
                             : JsonValue(nullptr));
        row.emplace_back("exchange_occupancy", phase.exchange_occupancy
                                                   ? JsonValue(*phase.exchange_occupancy)
                                                   : JsonValue(nullptr));
        rows.push_back(std::move(row));
    }
    return rows;
}

int run_demo(const DemoOptions& o) {
    const auto shape = shape_of(o.seed, o.tiles, o.samples);
    // synth accepts zero samples, but the demo refuses them.
    if (shape.samples == 0) {
        throw UsageError("--samples: the demo needs at least 1 sample, got 0");
    }
    const CompactProfile profile = quarn_synth::synthetic_profile(shape);
    const auto phases = quarn_profile::phases::phase_work(profile, false);
    std::ostream& out = std::cout;

    // The printed synth command uses the parsed shape, so it writes the very profile analysed
    // here.
    out << "quarn-profile demo: a synthetic capture of " << profile.tiles.size() << " tiles, "
        << sample_count(profile) << " samples, clock " << profile.clock_hz << " Hz (seed "
        << shape.seed << ").\n"
        << "The same profile as a document: quarn-profile synth --seed " << shape.seed
        << " --tiles " << shape.tiles << " --samples " << shape.samples << " -o demo.json\n";

    heading(out, "Costliest kernels",
            "Compute samples grouped by kernel; phase_cycles is the time in which at least one "
            "tile ran the kernel.\nquarn-profile query demo.json --kind compute --limit 6");
    quarn_io::write_table(out, costliest_kernels(profile));

    heading(out, "Barriers with the widest arrival spread",
            "How long the first tile at each exchange barrier waited for the last, and what the "
            "last one was\nrunning before it arrived (kernel and its cycles in the phase).\n"
            "quarn-profile phases demo.json --format json");
    quarn_io::write_table(out, widest_barriers(phases));

    heading(out, "Why the barriers wait",
            "What waiting at barriers costs the run, the kernels on the late tiles that cause "
            "it, what running\none at its median would save, and the tiles that arrived last "
            "most often.\nquarn-profile critical-path demo.json --top 3");
    // Three rows of the critical-path head, with default output options.
    write_critical_path_head(out, quarn_profile::critical_path(profile), demo_critical_path_rows,
                             OutputOptions{});

    heading(out, "Phases",
            "Compute work between barriers: occupancy is work over span times tiles; "
            "exchange_occupancy the\nshare of the scheduled exchange spent sending or "
            "receiving.\nquarn-profile phases demo.json");
    // write_table gets demo_phase_rows as its row limit.
    quarn_io::write_table(out, phase_rows(phases), demo_phase_rows);

    heading(out, "Exchange summary",
            "Where the exchange time went, estimated from the activity intervals of every "
            "exchange sample.\nquarn-profile exchange-summary demo.json");
    // The exchange summary is a single record, written as a field/value table.
    quarn_io::write_record_table(
        out, std::get<JsonObject>(
                 quarn_io::to_json(quarn_profile::exchange_activity_summary(profile)).value));
    return 0;
}

}  // namespace

void register_synth_commands(CLI::App& app, Commands& c) {
    auto& s = c.synth_options;
    // synth is added with add_subcommand and its own help text, examples included.
    c.synth = app.add_subcommand(
        "synth",
        "Write a synthetic profile document (compact samples) that looks like a capture of a "
        "bulk-synchronous program, or a candidate run derived from a base run: kernels slowed "
        "or sped up, tiles made late, every barrier releasing when its last tile arrives. "
        "--seed decides the profile and how scaled lengths round.\n"
        "Example: quarn-profile synth --seed 7 --tiles 1472 --samples 1000000 -o profile.json\n"
        "Example: quarn-profile synth --from base.json --slow-kernel gemm_block=10 --late-tile "
        "15=2000 -o cand.json");
    add_shape_options(*c.synth, s.seed, s.tiles, s.samples);
    // Help shows - as the default, meaning standard output.
    c.synth->add_option("-o,--output", s.output, "File to write, or - for standard output")
        ->type_name("PATH")
        ->default_str("-");
    add_number_option(*c.synth, "--run", s.run,
                      "Another run of the program --seed describes: the same steps, fresh "
                      "timing (jitter, stragglers, gaps); equal runs give equal profiles");
    c.synth
        ->add_option("--from", s.from,
                     "Derive a candidate run from this base run (a profile document, or -) "
                     "instead of generating one; the changes below apply to either")
        ->type_name("PROFILE");
    add_threads_option(*c.synth);
    add_repeated_option(*c.synth, "--slow-kernel", s.slow_kernels, "NAME=PERCENT",
                        "Every sample of kernel NAME takes PERCENT per cent longer; a kernel "
                        "the profile does not run is refused (repeatable)");
    add_repeated_option(*c.synth, "--fast-kernel", s.fast_kernels, "NAME=PERCENT",
                        "Every sample of kernel NAME takes PERCENT per cent less, up to 100; a "
                        "kernel the profile does not run is refused (repeatable)");
    add_repeated_option(*c.synth, "--late-tile", s.late_tiles, "TILE=CYCLES",
                        "Physical tile TILE arrives CYCLES later at every barrier; the "
                        "others wait for it; a tile the profile lacks is refused (repeatable)");

    // demo takes only the shape options, so it shares their bounds and memory check with synth.
    auto& d = c.demo_options;
    c.demo = app.add_subcommand(
        "demo",
        "Analyse a built-in synthetic profile and explain what the analyses show.\n"
        "Example: quarn-profile demo --tiles 64");
    add_shape_options(*c.demo, d.seed, d.tiles, d.samples);
}

// Runs whichever sub-command was parsed; with neither, it returns 2.
int run_synth_commands(const Commands& c) {
    if (c.synth->parsed()) {
        return run_synth(c.synth_options, *c.synth);
    }
    if (c.demo->parsed()) {
        return run_demo(c.demo_options);
    }
    return 2;
}

}  // namespace quarn_cli
