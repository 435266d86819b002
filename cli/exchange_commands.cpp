/*
 * Implements the `boundaries` and `exchange-summary` sub-commands, which share one registration
 * helper and one loading path. Each run takes its output layout from the field names of a
 * default-constructed result, loads the profile, picks a time window, cuts the profile to it on
 * the uncropped cycle timeline, runs the analysis against the origin found before the cut, and
 * writes the result to standard output. The window is reported beside the result only in table
 * format.
 */
#include "exchange_commands.hpp"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command_support.hpp"
#include "quarn_output/results.hpp"
#include "quarn_profile/exchange.hpp"
#include "time_window.hpp"

namespace quarn_cli {

namespace {

using quarn_io::JsonObject;
using quarn_io::JsonValue;
using quarn_package::profile::CompactProfile;

// Barriers are measured on the uncropped timeline: every tile's wait counts,
// even one that began before the last tile started recording. Cuts `profile`
// to the window on it and returns its origin.
std::uint32_t keep_uncropped_window(CompactProfile& profile,
                                    const std::optional<quarn_profile::TimeWindow>& window) {
    // The origin is taken before cutting, so the cut and the later analysis both measure from the
    // same point of the whole profile.
    const std::uint32_t origin = quarn_profile::cycle_origin(profile);
    keep_window(profile, window, {origin, 0});
    return origin;
}

int run_boundaries(const ExchangeOptions& o, const CLI::App& command) {
    // Columns come from a default-constructed ExchangeBoundary, so the layout is fixed before, and
    // regardless of, the profile's contents.
    const Layout layout =
        list_layout(o.output, field_names(quarn_io::to_json(quarn_profile::ExchangeBoundary{})));
    CompactProfile profile = load_profile(o.profile);
    const auto window = chosen_window(o.window, command, profile.clock_hz);
    const std::uint32_t origin = keep_uncropped_window(profile, window);
    const Format format = layout.format;
    const JsonValue barriers = quarn_io::to_json(analyse(profile, [&](const CompactProfile& r) {
        return quarn_profile::exchange_boundaries(r, origin);
    }));
    // JSON and CSV stay a single list; only a table gets the window as a separate record above it,
    // followed by a blank line.
    if (window && format == Format::Table) {
        write_record(std::cout, format,
                     JsonObject{{"window", JsonValue(describe_window(*window, {origin, 0}))}});
        std::cout << '\n';
    }
    write_list(std::cout, barriers, layout);
    return 0;
}

int run_exchange_summary(const ExchangeOptions& o, const CLI::App& command) {
    std::vector<std::string> fields =
        field_names(quarn_io::to_json(quarn_profile::ExchangeActivitySummary{}));
    // The table gains a window column because the window is added to the record below only for
    // tables.
    if (format_of(o.output) == Format::Table) {
        fields.emplace_back("window");
    }
    const Layout layout = record_layout(o.output, fields);
    CompactProfile profile = load_profile(o.profile);
    const auto window = chosen_window(o.window, command, profile.clock_hz);
    const std::uint32_t origin = keep_uncropped_window(profile, window);
    const Format format = layout.format;
    JsonValue summary = quarn_io::to_json(analyse(profile, [&](const CompactProfile& r) {
        return quarn_profile::exchange_activity_summary(r, origin);
    }));
    if (window && format == Format::Table) {
        // This relies on the summary serialising as a JSON object.
        std::get<JsonObject>(summary.value)
            .emplace_back("window", JsonValue(describe_window(*window, {origin, 0})));
    }
    write_record(std::cout, summary, layout);
    return 0;
}

CLI::App* add_exchange_command(CLI::App& app, const char* name, const char* summary,
                               const char* example, ExchangeOptions& o) {
    CLI::App* command = add_command(app, name, summary, example);
    command->add_option("PROFILE", o.profile, "Profile document, or -")->required();
    add_output_options(*command, o.output);
    add_threads_option(*command);
    add_window_options(*command, o.window);
    return command;
}

}  // namespace

void register_exchange_commands(CLI::App& app, Commands& c) {
    c.boundaries = add_exchange_command(
        app, "boundaries", "Measure every exchange barrier of a profile.",
        "quarn-profile boundaries profile.json --format csv", c.boundaries_options);
    c.exchange_summary = add_exchange_command(
        app, "exchange-summary", "Account for the exchange time of a profile.",
        "quarn-profile exchange-summary profile.json --format json", c.summary_options);
}

// Any parse other than `boundaries` runs `exchange-summary`, so this is only to be called once one
// of the two was selected.
int run_exchange_commands(const Commands& c) {
    if (c.boundaries->parsed()) {
        return run_boundaries(c.boundaries_options, *c.boundaries);
    }
    return run_exchange_summary(c.summary_options, *c.exchange_summary);
}

}  // namespace quarn_cli
