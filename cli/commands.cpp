#include "commands.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>

#include "options.hpp"
#include "progress.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_output/results.hpp"
#include "quarn_profile/calibration.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query.hpp"
#include "render.hpp"
#include "synth_commands.hpp"

namespace quarn_cli {

namespace {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;
using quarn_package::profile::CompactProfile;

constexpr std::size_t default_table_rows = 40;
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

void add_output_options(CLI::App& command, OutputOptions& output) {
    command.add_option("--format", output.format, "Output format: table, json or csv")
        ->check(CLI::IsMember({"table", "json", "csv"}))
        ->default_str("table");
    command.add_flag("--all", output.all_rows, "Show every row of a table (default: the first 40)");
}

Format format_of(const OutputOptions& output) {
    if (output.format == "json") {
        return Format::Json;
    }
    return output.format == "csv" ? Format::Csv : Format::Table;
}

RowLimit row_limit(const OutputOptions& output) {
    return output.all_rows ? RowLimit{} : RowLimit{default_table_rows};
}

CompactProfile load_profile(const std::string& path) {
    if (path == "-") {
        return quarn_io::read_compact_profile_stream(std::cin);
    }
    std::error_code unknown_size;
    const auto size = std::filesystem::file_size(path, unknown_size);
    const ProgressStep step =
        begin_step(!unknown_size && size > slow_read_bytes,
                   "reading " + path + " (" + std::to_string(size >> 20) + " MiB)");
    CompactProfile profile = quarn_io::read_compact_profile_file(path);
    finish_step(step);
    return profile;
}

// Runs `analysis` on `profile`, saying so when that takes a while.
template <typename Analysis>
auto analyse(const CompactProfile& profile, Analysis analysis) {
    const std::uint64_t samples = sample_count(profile);
    const ProgressStep step = begin_step(samples > slow_analysis_samples,
                                         "analysing " + std::to_string(samples) + " samples");
    auto result = analysis(profile);
    finish_step(step);
    return result;
}

quarn_profile::Query build_query(const QueryOptions& o, const CLI::App& command) {
    quarn_profile::Query query;
    query.group_by = *parse_group_by(o.group_by);
    query.sort_by = *parse_sort_by(o.sort_by);
    if (command.count("--kind") > 0) {
        query.kind = parse_kind(o.kind);
    }
    if (command.count("--kernel") > 0) {
        query.kernel = o.kernel;
    }
    if (command.count("--operation-contains") > 0) {
        query.operation_contains = o.operation_contains;
    }
    for (const auto& tile : o.tiles) {
        query.tiles.insert(static_cast<std::uint32_t>(number_option("--tile", tile, u32_max)));
    }
    for (const auto& phase : o.phases) {
        query.phases.insert(static_cast<std::uint32_t>(number_option("--phase", phase, u32_max)));
    }
    for (const auto& filter : o.metadata) {
        query.metadata.push_back(parse_metadata_filter(filter));
    }
    if (command.count("--metadata-key") > 0) {
        query.metadata_key = o.metadata_key;
    }
    if (command.count("--at-offset") > 0) {
        query.at_offset = number_option("--at-offset", o.at_offset, u64_max);
    }
    query.shared_clock = o.shared_clock;
    if (command.count("--limit") > 0) {
        query.limit = number_option("--limit", o.limit, u64_max);
    }
    if (command.count("--sample-limit") > 0) {
        query.sample_limit = number_option("--sample-limit", o.sample_limit, u64_max);
    }
    return query;
}

int run_query(const QueryOptions& o, const CLI::App& command) {
    const quarn_profile::Query query = build_query(o, command);
    const CompactProfile profile = load_profile(o.profile);
    const JsonValue result = quarn_io::to_json(
        analyse(profile, [&](const CompactProfile& r) { return quarn_profile::query(r, query); }));
    const auto& members = std::get<JsonObject>(result.value);
    const Format format = format_of(o.output);
    if (format == Format::Json) {
        write_record(std::cout, format, result);
        return 0;
    }
    const JsonValue& groups = members[7].second;
    const JsonValue& samples = members[8].second;
    if (format == Format::Csv) {
        // The list result is the groups; listed samples follow as a second
        // table only when asked for.
        write_list(std::cout, format, groups, {});
        if (!std::get<JsonArray>(samples.value).empty()) {
            std::cout << '\n';
            write_list(std::cout, format, samples, {});
        }
        return 0;
    }
    write_record(std::cout, format, JsonObject(members.begin(), members.begin() + 7));
    std::cout << '\n';
    write_list(std::cout, format, groups, row_limit(o.output),
               {"name", "sample_count", "tile_count", "phase_count", "phase_cycles", "phase_ms",
                "work_cycles", "average_active_tiles", "useful_utilization", "mean_cycles",
                "p50_cycles", "p95_cycles", "maximum_cycles"});
    if (!std::get<JsonArray>(samples.value).empty()) {
        std::cout << '\n';
        write_list(std::cout, format, samples, row_limit(o.output));
    }
    return 0;
}

int run_boundaries(const std::string& path, const OutputOptions& output) {
    const CompactProfile profile = load_profile(path);
    write_list(std::cout, format_of(output),
               quarn_io::to_json(analyse(
                   profile,
                   [](const CompactProfile& r) { return quarn_profile::exchange_boundaries(r); })),
               row_limit(output));
    return 0;
}

int run_exchange_summary(const std::string& path, const OutputOptions& output) {
    const CompactProfile profile = load_profile(path);
    write_record(std::cout, format_of(output),
                 quarn_io::to_json(analyse(profile, [](const CompactProfile& r) {
                     return quarn_profile::exchange_activity_summary(r);
                 })));
    return 0;
}

// One row per kernel of every phase, led by the phase it belongs to.
JsonArray kernel_rows(const std::vector<quarn_profile::phases::PhaseWork>& phases) {
    JsonArray rows;
    for (const auto& phase : phases) {
        for (const auto& kernel : phase.kernels) {
            JsonObject row;
            row.emplace_back("epoch", JsonValue(phase.epoch));
            row.emplace_back("next_exchange_phase", JsonValue(phase.next_exchange_phase));
            JsonValue kernel_json = quarn_io::to_json(kernel);
            for (auto& member : std::get<JsonObject>(kernel_json.value)) {
                row.push_back(std::move(member));
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// The table view of a phase adds the closing barrier's last tile and spread.
JsonArray phase_table_rows(const std::vector<quarn_profile::phases::PhaseWork>& phases) {
    JsonArray rows;
    for (const auto& phase : phases) {
        auto row = std::get<JsonObject>(quarn_io::to_json(phase).value);
        row.emplace_back("last_arriving_tile", phase.exchange
                                                   ? JsonValue(phase.exchange->last_arriving_tile)
                                                   : JsonValue(nullptr));
        row.emplace_back(
            "arrival_spread_cycles",
            phase.exchange ? JsonValue(phase.exchange->arrival_spread_cycles) : JsonValue(nullptr));
        rows.push_back(std::move(row));
    }
    return rows;
}

int run_phases(const PhasesOptions& o) {
    const CompactProfile profile = load_profile(o.profile);
    const auto phases = analyse(profile, [&](const CompactProfile& r) {
        return quarn_profile::phases::phase_work(r, o.shared_clock);
    });
    const Format format = format_of(o.output);
    if (format == Format::Json) {
        write_list(std::cout, format, quarn_io::to_json(phases), {});
    } else if (o.kernel_rows) {
        write_list(std::cout, format, kernel_rows(phases), row_limit(o.output));
    } else if (format == Format::Csv) {
        write_list(std::cout, format, quarn_io::to_json(phases), {});
    } else {
        write_list(
            std::cout, format, phase_table_rows(phases), row_limit(o.output),
            {"epoch", "next_exchange_phase", "start", "end", "span_cycles", "work_cycles",
             "active_tiles", "occupancy", "exposed_preparation_cycles", "exchange_occupancy",
             "last_arriving_tile", "arrival_spread_cycles", "unattributed_before_barrier_cycles"});
    }
    return 0;
}

// Tables and CSV show a measurement's key as two flat columns: the kernel, and
// its dimensions as "name=value" pairs for a person or a JSON object for CSV.
JsonArray measurement_rows(const quarn_profile::CalibrationDatabase& database, Format format) {
    JsonArray rows;
    for (const auto& measurement : database.measurements) {
        auto members = std::get<JsonObject>(quarn_io::to_json(measurement).value);
        auto key = std::get<JsonObject>(members.front().second.value);
        std::string dimensions;
        if (format == Format::Csv) {
            dimensions = quarn_io::to_compact_json(key[1].second);
        } else {
            for (const auto& [name, value] : measurement.key.dimensions) {
                dimensions += (dimensions.empty() ? "" : ", ") + name + "=" + value;
            }
        }
        members.front() = {"kernel", std::move(key[0].second)};
        members.insert(members.begin() + 1, {"dimensions", JsonValue(std::move(dimensions))});
        rows.push_back(std::move(members));
    }
    return rows;
}

int run_calibrate(const CalibrateOptions& o) {
    std::vector<CompactProfile> profiles;
    profiles.reserve(o.profiles.size());
    for (const auto& path : o.profiles) {
        profiles.push_back(load_profile(path));
    }
    const auto result = quarn_profile::calibrate_profiles(profiles, o.target, o.build_id);
    if (!result.has_value()) {
        std::cerr << "error: " << result.error().message << "\n";
        return 1;
    }
    const JsonValue database = quarn_io::to_json(result.value());
    const Format format = format_of(o.output);
    const auto& members = std::get<JsonObject>(database.value);
    if (format == Format::Json) {
        write_record(std::cout, format, database);
    } else {
        if (format == Format::Table) {
            write_record(std::cout, format, JsonObject(members.begin(), members.begin() + 4));
            std::cout << '\n';
        }
        write_list(std::cout, format, measurement_rows(result.value(), format),
                   row_limit(o.output));
    }
    return 0;
}

CLI::App* add_command(CLI::App& app, const char* name, const char* summary, const char* example) {
    CLI::App* command = app.add_subcommand(name, std::string(summary) + "\nExample: " + example);
    return command;
}

}  // namespace

void register_commands(CLI::App& app, Commands& c) {
    auto& q = c.query_options;
    c.query = add_command(app, "query", "Filter, group and summarise the samples of a profile.",
                          "quarn-profile query profile.json --kind compute --group-by kernel "
                          "--limit 10 --sample-limit 5");
    c.query->add_option("PROFILE", q.profile, "Profile document, or - for standard input")
        ->required();
    add_output_options(*c.query, q.output);
    c.query
        ->add_option("--group-by", q.group_by,
                     "Group by kind, kernel, operation, phase, tile or metadata")
        ->check(CLI::IsMember({"kind", "kernel", "operation", "phase", "tile", "metadata"}))
        ->default_str("kernel");
    c.query
        ->add_option("--sort-by", q.sort_by,
                     "Order groups by phase-cycles, work-cycles, maximum-cycles, samples or name")
        ->check(CLI::IsMember({"phase-cycles", "work-cycles", "maximum-cycles", "samples", "name"}))
        ->default_str("phase-cycles");
    c.query->add_option("--kind", q.kind, "Only samples of this step kind")
        ->check(CLI::IsMember({"exchange", "compute", "synchronization", "idle"}));
    c.query->add_option("--kernel", q.kernel, "Only samples of exactly this kernel (may be empty)");
    c.query->add_option("--operation-contains", q.operation_contains,
                        "Only samples whose operation contains TEXT (may be empty)");
    c.query->add_option("--tile", q.tiles, "Only samples of this physical tile (repeatable)")
        ->allow_extra_args(false);
    c.query->add_option("--phase", q.phases, "Only samples of this phase, any epoch (repeatable)")
        ->allow_extra_args(false);
    c.query
        ->add_option("--metadata", q.metadata,
                     "Only samples with metadata NAME, or NAME=VALUE (repeatable)")
        ->allow_extra_args(false);
    c.query->add_option("--metadata-key", q.metadata_key,
                        "Metadata name whose value names groups with --group-by metadata");
    c.query->add_option("--at-offset", q.at_offset,
                        "Only samples running at this timeline offset (cycles)");
    c.query->add_flag("--shared-clock", q.shared_clock,
                      "Treat tile counters as one clock: keep entry skew, crop nothing");
    c.query->add_option("--limit", q.limit, "Return at most N groups");
    c.query->add_option("--sample-limit", q.sample_limit,
                        "List the N longest matching samples (default 0)");

    c.boundaries = add_command(app, "boundaries", "Measure every exchange barrier of a profile.",
                               "quarn-profile boundaries profile.json --format csv");
    c.boundaries->add_option("PROFILE", c.boundaries_profile, "Profile document, or -")->required();
    add_output_options(*c.boundaries, c.boundaries_output);

    c.exchange_summary =
        add_command(app, "exchange-summary", "Account for the exchange time of a profile.",
                    "quarn-profile exchange-summary profile.json --format json");
    c.exchange_summary->add_option("PROFILE", c.summary_profile, "Profile document, or -")
        ->required();
    add_output_options(*c.exchange_summary, c.summary_output);

    auto& p = c.phases_options;
    c.phases = add_command(app, "phases", "Report the compute work of every phase.",
                           "quarn-profile phases profile.json --shared-clock");
    c.phases->add_option("PROFILE", p.profile, "Profile document, or -")->required();
    add_output_options(*c.phases, p.output);
    c.phases->add_flag("--shared-clock", p.shared_clock,
                       "Treat tile counters as one clock: keep entry skew, crop nothing");
    c.phases->add_flag("--kernels", p.kernel_rows,
                       "Table and CSV: one row per kernel of each phase instead of per phase");

    auto& k = c.calibrate_options;
    c.calibrate = add_command(app, "calibrate",
                              "Build a kernel cycle calibration database from profiles of a build.",
                              "quarn-profile calibrate run1.json run2.json --target board-a "
                              "--build-id 4f2a --format json");
    c.calibrate->add_option("PROFILE", k.profiles, "Profile documents, or - for standard input");
    add_output_options(*c.calibrate, k.output);
    c.calibrate->add_option("--target", k.target, "Name of the target the profiles ran on")
        ->required();
    c.calibrate->add_option("--build-id", k.build_id, "Identifier of the build profiled")
        ->required();

    register_synth_commands(app, c);
}

int run_selected(const CLI::App& app, const Commands& c) {
    (void)app;
    if (c.query->parsed()) {
        return run_query(c.query_options, *c.query);
    }
    if (c.boundaries->parsed()) {
        return run_boundaries(c.boundaries_profile, c.boundaries_output);
    }
    if (c.exchange_summary->parsed()) {
        return run_exchange_summary(c.summary_profile, c.summary_output);
    }
    if (c.phases->parsed()) {
        return run_phases(c.phases_options);
    }
    if (c.calibrate->parsed()) {
        return run_calibrate(c.calibrate_options);
    }
    return run_synth_commands(c);
}

}  // namespace quarn_cli
