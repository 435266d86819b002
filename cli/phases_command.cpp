/*
 * Implements the `phases` sub-command: it loads a profile, narrows it to the chosen window and
 * timeline, computes the work of each phase, and writes it in one of three shapes. JSON always
 * writes the full phase records and ignores --kernels; a table writes a header record, then one
 * row per phase with the closing barrier's last tile and spread; with --kernels, table and CSV
 * flatten to one row per kernel. The layout chosen before loading and the rows written afterwards
 * must follow the same three-way choice.
 */
#include "phases_command.hpp"

#include <iostream>
#include <optional>
#include <vector>

#include "command_support.hpp"
#include "quarn_output/results.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query_notes.hpp"
#include "time_window.hpp"

namespace quarn_cli {

namespace {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;
using quarn_package::profile::CompactProfile;

// One row per kernel of every phase, led by the phase it belongs to.
JsonArray kernel_rows(const std::vector<quarn_profile::phases::PhaseWork>& phases) {
    JsonArray rows;
    for (const auto& phase : phases) {
        // A phase without kernels contributes no row.
        for (const auto& kernel : phase.kernels) {
            JsonObject row;
            row.emplace_back("epoch", JsonValue(phase.epoch));
            row.emplace_back("next_exchange_phase", JsonValue(phase.next_exchange_phase));
            JsonValue kernel_json = quarn_io::to_json(kernel);
            // The kernel's members follow the two phase columns in their serialised order; this
            // relies on a kernel serialising as a JSON object.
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
        // A phase with no exchange gets null in both barrier columns rather than omitting them, so
        // every row has the same fields.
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

// What a person needs to read the phase table: what the crop and the window
// left out.
JsonObject phase_table_header(const CompactProfile& profile, std::size_t phases,
                              const quarn_profile::Timeline& timeline,
                              const std::optional<quarn_profile::TimeWindow>& window) {
    // The notes are computed for a default-constructed Query; only their cropped cycle count and
    // the matched samples in the crop reach the header.
    quarn_profile::Query every_sample;
    const quarn_profile::QueryNotes notes =
        quarn_profile::query_notes(profile, every_sample, timeline);
    JsonObject header;
    header.emplace_back("tile_count", JsonValue(std::uint64_t{profile.tiles.size()}));
    header.emplace_back("sample_count", JsonValue(sample_count(profile)));
    header.emplace_back("phase_count", JsonValue(std::uint64_t{phases}));
    header.emplace_back("cropped_cycles", JsonValue(notes.cropped_cycles));
    header.emplace_back("samples_in_crop", JsonValue(notes.matched_samples_in_crop));
    // The window line appears only when a window was chosen.
    if (window) {
        header.emplace_back("window", JsonValue(describe_window(*window, timeline)));
    }
    return header;
}

int run_phases(const PhasesOptions& o, const CLI::App& command) {
    // Fields of a row of each list, from a phase with one kernel.
    quarn_profile::phases::PhaseWork example;
    // Without this kernel, kernel_rows would return no rows and the front() below would have
    // nothing to read.
    example.kernels.emplace_back();
    const std::vector<quarn_profile::phases::PhaseWork> examples{example};
    const Format format = format_of(o.output);
    // Table columns get an explicit order; CSV without --kernels and every JSON run fall to the
    // last branch and use the plain phase fields.
    const Layout layout =
        o.kernel_rows && format != Format::Json
            ? list_layout(o.output, field_names(kernel_rows(examples).front()))
        : format == Format::Table
            ? list_layout(o.output, field_names(phase_table_rows(examples).front()),
                          {"epoch", "next_exchange_phase", "start", "end", "span_cycles",
                           "work_cycles", "active_tiles", "occupancy", "exposed_preparation_cycles",
                           "exchange_occupancy", "last_arriving_tile", "arrival_spread_cycles",
                           "unattributed_before_barrier_cycles"})
            : list_layout(o.output, field_names(quarn_io::to_json(example)));
    const WindowedProfile run =
        windowed(load_profile(o.profile), o.window, command, o.shared_clock);
    const auto phases = analyse(run.profile, [&](const CompactProfile& r) {
        return quarn_profile::phases::phase_work(r, run.timeline);
    });
    // Only the table starts with the header record, set off from the list by a blank line.
    if (format == Format::Table) {
        write_record(std::cout, format,
                     phase_table_header(run.profile, phases.size(), run.timeline, run.window));
        std::cout << '\n';
    }
    // This follows the same branch order as the layout choice above, so the rows match their
    // columns.
    if (o.kernel_rows && format != Format::Json) {
        write_list(std::cout, kernel_rows(phases), layout);
    } else if (format == Format::Table) {
        write_list(std::cout, phase_table_rows(phases), layout);
    } else {
        write_list(std::cout, quarn_io::to_json(phases), layout);
    }
    return 0;
}

}  // namespace

void register_phases_command(CLI::App& app, Commands& c) {
    auto& p = c.phases_options;
    c.phases = add_command(app, "phases", "Report the compute work of every phase.",
                           "quarn-profile phases profile.json --shared-clock");
    c.phases->add_option("PROFILE", p.profile, "Profile document, or -")->required();
    add_output_options(*c.phases, p.output);
    add_threads_option(*c.phases);
    add_shared_clock_flag(*c.phases, p.shared_clock);
    // The flag changes table and CSV output only; run_phases ignores it for JSON.
    c.phases->add_flag("--kernels", p.kernel_rows,
                       "Table and CSV: one row per kernel of each phase instead of per phase");
    add_window_options(*c.phases, p.window);
}

int run_phases_command(const Commands& c) {
    return run_phases(c.phases_options, *c.phases);
}

}  // namespace quarn_cli
