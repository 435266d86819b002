/*
 * Runs the query sub-command. register_query_command declares its options into
 * Commands::query_options, and run_query_command hands them, with the parsed sub-command, to
 * run_query. run_query first turns the options into a quarn_profile::Query and a choice of list,
 * so usage errors come before the profile is read. It then loads and windows the profile, runs the
 * query and writes the result. JSON gets the whole result and CSV gets one list. A table gets a
 * header record, then the groups with a count of those --limit cut, then the listed samples.
 */
#include "query_command.hpp"

#include <cstdint>
#include <iostream>
#include <optional>

#include "command_support.hpp"
#include "options.hpp"
#include "quarn_output/results.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_profile/query_notes.hpp"
#include "time_window.hpp"

namespace quarn_cli {

namespace {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;
using quarn_package::profile::CompactProfile;

// Filters are copied only when their option was given (command.count), so --kernel "" filters for
// the empty kernel name while leaving it out filters nothing. The group and sort words are
// dereferenced unchecked, relying on the IsMember lists set at registration.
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
    // Tiles and phases go into sets, so a repeated --tile 3 counts once. number_option gets
    // u32_max as its bound, so the cast keeps the value.
    for (const auto& tile : o.tiles) {
        query.tiles.insert(static_cast<std::uint32_t>(number_option("--tile", tile, u32_max)));
    }
    for (const auto& phase : o.phases) {
        query.phases.insert(static_cast<std::uint32_t>(number_option("--phase", phase, u32_max)));
    }
    for (const auto& filter : o.metadata) {
        query.metadata.push_back(parse_metadata_filter(filter));
    }
    // A grouping by metadata without a name would put every sample in one
    // "(missing)" group, and a name without that grouping would go unused:
    // both are mistakes. An empty name is valid, as metadata names may be.
    const bool has_key = command.count("--metadata-key") > 0;
    if (query.group_by == quarn_profile::GroupBy::Metadata && !has_key) {
        throw UsageError("--group-by metadata needs --metadata-key NAME");
    }
    if (query.group_by != quarn_profile::GroupBy::Metadata && has_key) {
        throw UsageError("--metadata-key is used only with --group-by metadata");
    }
    if (has_key) {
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

// Which of the report's two lists a table or CSV output shows.
enum class Table : std::uint8_t { Both = 0, Groups = 1, Samples = 2 };

// Picks the list. --samples-only or --table samples gives Samples, and --table groups gives
// Groups. With neither, CSV gets Groups and a table gets Both. Either option with --format json is
// refused, as is --samples-only with --table groups. Samples with a sample limit of 0 is refused,
// since no sample would be listed.
Table table_of(const QueryOptions& o, const CLI::App& command, Format format,
               const quarn_profile::Query& query) {
    const bool chosen = command.count("--table") > 0 || o.samples_only;
    if (chosen && format == Format::Json) {
        throw UsageError(
            "--table and --samples-only choose a table or CSV list; --format json "
            "writes the whole report");
    }
    if (o.samples_only && command.count("--table") > 0 && o.table != "samples") {
        throw UsageError("--samples-only contradicts --table " + o.table);
    }
    const Table table = o.samples_only || o.table == "samples" ? Table::Samples
                        : chosen                               ? Table::Groups
                        // CSV holds exactly one table, so that a data frame
                        // reads it whole; a person's table shows both.
                        : format == Format::Csv ? Table::Groups
                                                : Table::Both;
    if (table == Table::Samples && query.sample_limit == 0) {
        throw UsageError("--table samples lists samples: give --sample-limit N");
    }
    return table;
}

// Without a clock frequency there are no milliseconds: the report says 0.0,
// which a table would show as a measurement.
void hide_milliseconds(JsonObject& record) {
    // Sets, in place, every member whose name ends in _ms to JSON null and leaves the others as
    // they are.
    for (auto& [name, value] : record) {
        if (name.ends_with("_ms")) {
            value = JsonValue(nullptr);
        }
    }
}

// Once, on standard error, so that the table itself stays the result.
void warn_about_work_annotations(const quarn_profile::QueryNotes& notes) {
    // Each count prints one line only when above zero, so standard output carries nothing but the
    // table.
    if (notes.ignored_work_annotations > 0) {
        std::cerr << "warning: " << notes.ignored_work_annotations
                  << " matched samples carry usefulCycles/physicalWorkCycles annotations that "
                     "were ignored (a figure missing or not a number, or useful above physical)\n";
    }
    if (notes.useful_cycles_beyond_sample > 0) {
        std::cerr << "warning: " << notes.useful_cycles_beyond_sample
                  << " matched samples declare more usefulCycles than they lasted; "
                     "useful_utilization can exceed 1\n";
    }
}

int run_query(const QueryOptions& o, const CLI::App& command) {
    quarn_profile::Query query = build_query(o, command);
    const Format format = format_of(o.output);
    const Table table = table_of(o, command, format, query);
    // A table says how many groups --limit left out: the groups come ordered,
    // so cutting the full list here gives the very groups the limit keeps.
    const std::optional<std::uint64_t> limit = query.limit;
    // Only a table lifts the limit from the query: the full ordered list comes back and is cut
    // below, so the cut can be counted. JSON and CSV keep the limit and get at most N groups. For
    // example, 14 groups with --limit 10 show 10 groups and a line saying 4 more groups were left
    // out.
    if (format == Format::Table) {
        query.limit.reset();
    }
    // --columns chooses the columns of the groups, or of the samples when only
    // they are shown; a samples table under the groups keeps its own.
    OutputOptions unchosen = o.output;
    unchosen.columns.clear();
    // The group field names come from an empty GroupSummary's JSON, so they are known even when
    // nothing matches.
    const Layout groups_layout =
        list_layout(table == Table::Samples ? unchosen : o.output,
                    field_names(quarn_io::to_json(quarn_profile::GroupSummary{})),
                    {"name", "sample_count", "tile_count", "phase_count", "phase_cycles",
                     "phase_ms", "work_cycles", "average_active_tiles", "useful_utilization",
                     "mean_cycles", "p50_cycles", "p95_cycles", "maximum_cycles"});
    const Layout samples_layout =
        list_layout(table == Table::Samples ? o.output : unchosen,
                    field_names(quarn_io::to_json(quarn_profile::SampleRecord{})));
    const WindowedProfile run =
        windowed(load_profile(o.profile), o.window, command, query.shared_clock);
    JsonValue result = quarn_io::to_json(analyse(run.profile, [&](const CompactProfile& r) {
        return quarn_profile::query(r, query, run.timeline);
    }));
    // The result is read by position: member 0 as a number, members 7 and 8 as the group and
    // sample arrays, and the first seven as the table's header. These positions follow the member
    // order of to_json for the query result and must move with it.
    auto& members = std::get<JsonObject>(result.value);
    if (format == Format::Json) {
        write_record(std::cout, format, result);
        return 0;
    }
    // These are references into result, so the trimming and hiding below change what is written.
    auto& groups = std::get<JsonArray>(members[7].second.value);
    auto& samples = std::get<JsonArray>(members[8].second.value);
    // CSV writes only the chosen list, with no header record and no warnings.
    if (format == Format::Csv) {
        if (table == Table::Samples) {
            write_list(std::cout, samples, samples_layout);
        } else {
            write_list(std::cout, groups, groups_layout);
        }
        return 0;
    }
    std::uint64_t cut_groups = 0;
    // Cuts only when more groups came back than --limit allows; cut_groups feeds the closing line.
    if (limit && groups.size() > *limit) {
        cut_groups = groups.size() - *limit;
        groups.resize(static_cast<std::size_t>(*limit));
    }
    // What the figures leave out or take on trust, said where a person looks.
    const quarn_profile::QueryNotes notes =
        quarn_profile::query_notes(run.profile, query, run.timeline);
    warn_about_work_annotations(notes);
    // The header is members 0 to 6 of the result, then the crop figures and, when a window was
    // given, its description.
    JsonObject header(members.begin(), members.begin() + 7);
    header.emplace_back("cropped_cycles", JsonValue(notes.cropped_cycles));
    header.emplace_back("matched_samples_in_crop", JsonValue(notes.matched_samples_in_crop));
    if (run.window) {
        header.emplace_back("window", JsonValue(describe_window(*run.window, run.timeline)));
    }
    // A zero first member is the case hide_milliseconds covers: the _ms fields of the header and
    // of each group become null. Sample rows are written unchanged.
    if (std::get<std::uint64_t>(members[0].second.value) == 0) {
        hide_milliseconds(header);
        for (auto& group : groups) {
            hide_milliseconds(std::get<JsonObject>(group.value));
        }
    }
    write_record(std::cout, format, header);
    if (table != Table::Samples) {
        std::cout << '\n';
        write_list(std::cout, groups, groups_layout);
        if (cut_groups > 0) {
            std::cout << "... " << cut_groups << (cut_groups == 1 ? " more group" : " more groups")
                      << " left out by --limit " << *limit << "\n";
        }
    }
    // Samples are written for Both and Samples, and only when some were listed, so Both without
    // --sample-limit writes no empty table.
    if (table != Table::Groups && !samples.empty()) {
        std::cout << '\n';
        write_list(std::cout, samples, samples_layout);
    }
    return 0;
}

}  // namespace

// default_str only sets the default shown in help. The IsMember checks reject other words before
// run_query sees them.
void register_query_command(CLI::App& app, Commands& c) {
    auto& q = c.query_options;
    c.query = add_command(app, "query", "Filter, group and summarise the samples of a profile.",
                          "quarn-profile query profile.json --kind compute --group-by kernel "
                          "--limit 10 --sample-limit 5");
    c.query->add_option("PROFILE", q.profile, "Profile document, or - for standard input")
        ->required();
    add_output_options(*c.query, q.output);
    add_threads_option(*c.query);
    c.query
        ->add_option("--group-by", q.group_by,
                     "Group by kind, kernel, operation, phase, tile or metadata")
        ->check(CLI::IsMember({"kind", "kernel", "operation", "phase", "tile", "metadata"}))
        ->default_str("kernel");
    c.query
        ->add_option("--sort-by", q.sort_by,
                     "Order groups by phase-cycles, work-cycles, maximum-cycles, samples, name "
                     "(byte order) or execution (first run first)")
        ->check(CLI::IsMember(
            {"phase-cycles", "work-cycles", "maximum-cycles", "samples", "name", "execution"}))
        ->default_str("phase-cycles");
    c.query->add_option("--kind", q.kind, "Only samples of this step kind")
        ->check(CLI::IsMember({"exchange", "compute", "synchronization", "idle"}));
    // Kernel and operation text may be empty: build_query tells an empty value from an absent
    // option by command.count.
    c.query->add_option("--kernel", q.kernel, "Only samples of exactly this kernel (may be empty)");
    c.query->add_option("--operation-contains", q.operation_contains,
                        "Only samples whose operation contains TEXT (may be empty)");
    add_repeated_option(*c.query, "--tile", q.tiles, "UINT",
                        "Only samples of this physical tile (repeatable)");
    add_repeated_option(*c.query, "--phase", q.phases, "UINT",
                        "Only samples of this phase, any epoch (repeatable)");
    add_repeated_option(*c.query, "--metadata", q.metadata, "NAME[=VALUE]",
                        "Only samples with metadata NAME, or NAME=VALUE (repeatable)");
    c.query
        ->add_option("--metadata-key", q.metadata_key,
                     "Metadata name whose value names groups with --group-by metadata")
        ->type_name("NAME");
    add_number_option(*c.query, "--at-offset", q.at_offset,
                      "Only samples running at this timeline offset (cycles)");
    add_shared_clock_flag(*c.query, q.shared_clock);
    add_number_option(*c.query, "--limit", q.limit, "Return at most N groups");
    add_number_option(*c.query, "--sample-limit", q.sample_limit,
                      "List the N longest matching samples (default 0)");
    // --table and --samples-only are checked against the format and against each other in
    // table_of.
    c.query
        ->add_option("--table", q.table,
                     "Table and CSV: show the groups or the listed samples (CSV default: groups)")
        ->check(CLI::IsMember({"groups", "samples"}))
        ->type_name("LIST");
    c.query->add_flag("--samples-only", q.samples_only, "The same as --table samples");
    add_window_options(*c.query, q.window);
}

int run_query_command(const Commands& c) {
    return run_query(c.query_options, *c.query);
}

}  // namespace quarn_cli
