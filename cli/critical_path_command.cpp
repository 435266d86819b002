/*
 * Implements the critical-path sub-command. It reads a profile, cuts it to any time window, runs
 * the critical-path analysis and writes the report as JSON, as one CSV list, or as a table that
 * opens with a one-sentence answer. views_of checks the chosen views (barriers, tiles, arrivals)
 * against the format before any profile is read. Every list is built as JsonArray rows from
 * to_json, so --columns and CSV headers work from row field names; example_report supplies those
 * names when a list is empty. write_critical_path_head is exported so the same table head can be
 * written elsewhere.
 */
#include "critical_path_command.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "command_support.hpp"
#include "quarn_output/results.hpp"
#include "quarn_output/tabular.hpp"
#include "quarn_profile/critical_path.hpp"
#include "time_window.hpp"

namespace quarn_cli {

namespace {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;
using quarn_package::profile::CompactProfile;
using quarn_profile::CategoryDelay;
using quarn_profile::CriticalPathReport;
using quarn_profile::DelayCategory;
using quarn_profile::DelayCategoryKind;
using quarn_profile::TileDelay;

// Used when --top is not given: the head then shows 5 categories and 5 stragglers.
constexpr std::uint64_t default_top = 5;

// What the analysis is asked. A time window has cut `profile` down to its
// samples; the whole profile's timeline goes with it, and the window's start
// as the start of the first superstep, so that offsets are the whole run's.
quarn_profile::CriticalPathOptions analysis_options(
    const CriticalPathCommandOptions& o, const std::optional<quarn_profile::TimeWindow>& window,
    const quarn_profile::Timeline& timeline) {
    quarn_profile::CriticalPathOptions options;
    options.shared_clock = o.shared_clock;
    if (window) {
        options.timeline = timeline;
        // A window without a starting cycle counts offsets from cycle 0.
        options.timeline_start = window->from_cycle.value_or(0);
    }
    return options;
}

// A report with one record in every list and every figure at its default.
const CriticalPathReport& example_report() {
    // Built once on first use. row_begin {0, 1} makes the single arrival entry belong to the
    // single barrier, so arrival_rows also yields exactly one row.
    static const CriticalPathReport example = [] {
        CriticalPathReport report;
        report.barriers.resize(1);
        report.categories.resize(1);
        report.tiles.resize(1);
        report.arrivals.entries.resize(1);
        report.arrivals.row_begin = {0, 1};
        return report;
    }();
    return example;
}

// The fields of `rows`, made by `rows_of` from a report. A view's rows all
// have the same fields, so when the report leaves the view empty they are
// those of the example report's rows: CSV still writes its header, and
// --columns still knows the view's fields.
template <typename RowsOf>
std::vector<std::string> fields_of(const JsonArray& rows, RowsOf rows_of) {
    // Every list of the example report has exactly one record, so front() always finds a row to
    // take field names from.
    return field_names(rows.empty() ? rows_of(example_report()).front() : rows.front());
}

// A list of the table view: `--columns` chooses the columns of the main list
// only (CSV shows one list, and its columns are chosen there).
Layout table_layout(const OutputOptions& output, const JsonArray& rows,
                    const std::vector<std::string>& defaults, RowLimit limit, bool main_list) {
    OutputOptions chosen = output;
    if (!main_list) {
        // Lists other than the main one drop --columns, so a column meant for the categories is
        // never checked against barrier or tile fields, where list_layout would throw UsageError.
        chosen.columns.clear();
    }
    Layout layout = list_layout(
        chosen, rows.empty() ? std::vector<std::string>{} : field_names(rows.front()), defaults);
    // The command's row limit replaces whatever list_layout chose, so --all applies alike to every
    // list.
    layout.limit = limit;
    return layout;
}

// The lists a table or CSV shows besides (or, in CSV, instead of) the
// categories.
struct Views {
    bool barriers = false;
    bool tiles = false;
    bool arrivals = false;
};

Views views_of(const CriticalPathCommandOptions& o, const CLI::App& command, Format format) {
    const Views views{o.per_barrier, o.per_tile, o.arrivals};
    const int lists = (views.barriers ? 1 : 0) + (views.tiles ? 1 : 0) + (views.arrivals ? 1 : 0);
    // --top counts only when given explicitly, because its default is applied later; --arrivals
    // passes with JSON because there it adds the arrival table.
    if (format == Format::Json && (views.barriers || views.tiles || command.count("--top") > 0)) {
        throw UsageError(
            "--per-barrier, --per-tile and --top choose what a table or CSV shows; --format json "
            "writes the whole report (--arrivals adds the arrival table)");
    }
    // A table may show any combination of lists, but CSV allows only one.
    if (format == Format::Csv && lists > 1) {
        throw UsageError(
            "CSV holds one table: give at most one of --per-barrier, --per-tile and --arrivals");
    }
    return views;
}

// "18 %", or "0.4 %" below one per cent.
std::string percent(double share) {
    const double value = share * 100.0;
    std::ostringstream text;
    // Example: a share of 0.183 becomes 18.3, rounded to "18 %"; 0.004 becomes "0.4 %"; 0 gives "0
    // %".
    if (value >= 1.0 || value == 0.0) {
        text << std::llround(value);
    } else {
        text.precision(1);
        text << std::fixed << value;
    }
    text << " %";
    return text.str();
}

double share_of(std::uint64_t part, std::uint64_t whole) {
    // A zero whole gives a share of 0 rather than a division by zero.
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

std::string category_text(const DelayCategory& category) {
    switch (category.kind) {
        case DelayCategoryKind::Kernel:
            return category.kernel.empty() ? "(no kernel)" : category.kernel;
        case DelayCategoryKind::Exchange:
            return "exchange";
        case DelayCategoryKind::Other:
            return "time outside kernels and exchange (idle, synchronization, gaps)";
    }
    // Reached only for a kind outside the three handled cases.
    return "?";
}

// The kernel the run would gain most by at its median, if any gains.
const CategoryDelay* best_what_if(const CriticalPathReport& report) {
    const CategoryDelay* best = nullptr;
    for (const CategoryDelay& category : report.categories) {
        const std::uint64_t saving = category.what_if_saving_cycles.value_or(0);
        // A category without a what-if figure counts as no saving. Only a strictly larger saving
        // replaces best, so ties keep the first; best was chosen only with a positive saving, so
        // its optional always holds a value.
        if (saving > 0 && (best == nullptr || saving > *best->what_if_saving_cycles)) {
            best = &category;
        }
    }
    return best;
}

// The tiles, the ones that came last most often first; ties by the wait
// they caused, then in profile order.
std::vector<const TileDelay*> stragglers(const CriticalPathReport& report) {
    std::vector<const TileDelay*> tiles;
    for (const TileDelay& tile : report.tiles) {
        tiles.push_back(&tile);
    }
    std::stable_sort(tiles.begin(), tiles.end(), [](const TileDelay* a, const TileDelay* b) {
        if (a->times_last != b->times_last) {
            return a->times_last > b->times_last;
        }
        return a->caused_wait_cycles > b->caused_wait_cycles;
    });
    return tiles;
}

// One sentence that answers "why do the barriers wait".
std::string answer(const CriticalPathReport& report) {
    if (report.barriers.empty()) {
        return "The profile has no exchange barrier, so no tile waits at one.";
    }
    // Example: a wait_share of 0.18 opens the sentence with "The run waits 18 % of its tile-time
    // at barriers".
    std::string text =
        "The run waits " + percent(report.run.wait_share) + " of its tile-time at barriers";
    const CategoryDelay* top = report.categories.empty() ? nullptr : &report.categories.front();
    // The front category is treated as the costliest; a zero delay cost adds no clause.
    if (top != nullptr && top->delay_cost_cycles > 0) {
        text += "; " + category_text(top->category) + " on late tiles causes " +
                percent(share_of(top->delay_cost_cycles, report.run.total_wait_cycles)) + " of it";
    }
    if (const CategoryDelay* best = best_what_if(report)) {
        // When the best what-if is the category already named, it is called "it"; its saving is
        // given as a share of the critical-path span, not of the wait.
        text += "; running " + (best == top ? std::string("it") : category_text(best->category)) +
                " at its median everywhere would save about " +
                percent(share_of(*best->what_if_saving_cycles, report.run.critical_path_cycles)) +
                " of the span";
    }
    // Names the top straggler's physical tile and how many of all the barriers it reached last.
    const TileDelay& late = *stragglers(report).front();
    text += "; tile " + std::to_string(late.physical_tile) + " arrived last at " +
            std::to_string(late.times_last) + " of " + std::to_string(report.barriers.size()) +
            (report.barriers.size() == 1 ? " barrier." : " barriers.");
    return text;
}

// The categories with their shares of the wait and of the span.
JsonArray category_rows(const CriticalPathReport& report) {
    JsonArray rows;
    for (const CategoryDelay& category : report.categories) {
        // Each row starts as the category's own JSON object, then gains two shares. Example: a
        // delay cost of 300 against a total wait of 1200 gives a wait_share of 0.25.
        // what_if_span_share is null when there is no what-if figure.
        auto row = std::get<JsonObject>(quarn_io::to_json(category).value);
        row.emplace_back("wait_share",
                         share_of(category.delay_cost_cycles, report.run.total_wait_cycles));
        row.emplace_back("what_if_span_share",
                         category.what_if_saving_cycles
                             ? JsonValue(share_of(*category.what_if_saving_cycles,
                                                  report.run.critical_path_cycles))
                             : JsonValue(nullptr));
        rows.push_back(std::move(row));
    }
    return rows;
}

// A barrier's costliest categories as text, for a table cell.
std::string costs_text(const quarn_profile::BarrierDelay& barrier) {
    // Lists at most three costs, in the barrier's own order, such as "k1 500, exchange 200, other
    // 50". Other is shortened because category_text's long phrase would not fit a cell.
    constexpr std::size_t shown = 3;
    std::string text;
    for (std::size_t i = 0; i < barrier.delay_costs.size() && i < shown; ++i) {
        const auto& cost = barrier.delay_costs[i];
        const std::string name =
            cost.category.kind == DelayCategoryKind::Other ? "other" : category_text(cost.category);
        text += (i == 0 ? "" : ", ") + name + " " + std::to_string(cost.cycles);
    }
    // "-" marks a barrier with no delay costs.
    return text.empty() ? "-" : text;
}

JsonArray barrier_rows(const CriticalPathReport& report, Format format) {
    JsonArray rows;
    for (const auto& barrier : report.barriers) {
        auto row = std::get<JsonObject>(quarn_io::to_json(barrier).value);
        if (format == Format::Table) {
            // In a table the row's last field is replaced with a short delay_costs text cell,
            // while CSV keeps to_json's value.
            row.back() = {"delay_costs", costs_text(barrier)};
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

JsonArray tile_rows(const std::vector<const TileDelay*>& tiles) {
    JsonArray rows;
    for (const TileDelay* tile : tiles) {
        rows.push_back(quarn_io::to_json(*tile));
    }
    return rows;
}

// One row per tile and barrier, with the barrier and the physical tile named.
JsonArray arrival_rows(const CriticalPathReport& report) {
    JsonArray rows;
    const auto& table = report.arrivals;
    for (std::size_t b = 0; b < report.barriers.size(); ++b) {
        // row_begin holds one more offset than there are barriers: the entries of barrier b run
        // from row_begin[b] up to row_begin[b+1], and entry.tile indexes report.tiles.
        for (std::size_t e = table.row_begin[b]; e < table.row_begin[b + 1]; ++e) {
            const auto& entry = table.entries[e];
            rows.push_back(JsonObject{
                {"epoch", report.barriers[b].epoch},
                {"phase", report.barriers[b].phase},
                {"physical_tile", report.tiles[entry.tile].physical_tile},
                {"arrival", entry.arrival},
                {"lateness_cycles", entry.lateness_cycles},
            });
        }
    }
    return rows;
}

void write_table_output(const CriticalPathReport& report, const CriticalPathCommandOptions& o,
                        std::uint64_t top, const Views& views) {
    std::ostream& out = std::cout;
    // The head comes first; each extra list follows after a blank line, in the order barriers,
    // tiles, arrivals.
    write_critical_path_head(out, report, top, o.output);
    const RowLimit limit = row_limit(o.output);
    if (views.barriers) {
        out << '\n';
        const JsonArray rows = barrier_rows(report, Format::Table);
        write_list(out, rows, table_layout(o.output, rows, {}, limit, false));
    }
    if (views.tiles) {
        // Unlike the head's straggler list, this one keeps profile order and is not cut by --top.
        std::vector<const TileDelay*> tiles;
        for (const TileDelay& tile : report.tiles) {
            tiles.push_back(&tile);
        }
        out << '\n';
        const JsonArray rows = tile_rows(tiles);
        write_list(out, rows, table_layout(o.output, rows, {}, limit, false));
    }
    if (views.arrivals) {
        out << '\n';
        const JsonArray rows = arrival_rows(report);
        write_list(out, rows, table_layout(o.output, rows, {}, limit, false));
    }
}

int run_critical_path(const CriticalPathCommandOptions& o, const CLI::App& command) {
    const Format format = format_of(o.output);
    const Views views = views_of(o, command, format);
    // --top is parsed only when given, and any 64-bit count is allowed.
    const std::uint64_t top =
        command.count("--top") > 0 ? number_option("--top", o.top, u64_max) : default_top;
    // The whole profile is loaded before the window cuts it; run keeps the whole timeline for
    // analysis_options.
    const WindowedProfile run =
        windowed(load_profile(o.profile), o.window, command, o.shared_clock);
    const quarn_profile::CriticalPathOptions options =
        analysis_options(o, run.window, run.timeline);
    const CriticalPathReport report = analyse(run.profile, [&](const CompactProfile& p) {
        return quarn_profile::critical_path(p, options);
    });
    // JSON writes the whole report; --arrivals appends the arrival table as one more field.
    if (format == Format::Json) {
        JsonValue document = quarn_io::to_json(report);
        if (views.arrivals) {
            std::get<JsonObject>(document.value)
                .emplace_back("arrivals", quarn_io::to_json(report.arrivals));
        }
        write_record(std::cout, format, document);
        return 0;
    }
    // CSV writes one list, chosen as barriers, tiles, arrivals, else the categories; views_of has
    // already refused more than one.
    if (format == Format::Csv) {
        JsonArray rows;
        std::vector<std::string> fields;
        if (views.barriers) {
            const auto of = [format](const CriticalPathReport& r) {
                return barrier_rows(r, format);
            };
            rows = of(report);
            fields = fields_of(rows, of);
        } else if (views.tiles) {
            const auto of = [](const CriticalPathReport& r) {
                // These rows come straight from report.tiles, in profile order, not sorted as
                // stragglers.
                return std::get<JsonArray>(quarn_io::to_json(r.tiles).value);
            };
            rows = of(report);
            fields = fields_of(rows, of);
        } else if (views.arrivals) {
            rows = arrival_rows(report);
            fields = fields_of(rows, arrival_rows);
        } else {
            rows = category_rows(report);
            fields = fields_of(rows, category_rows);
            // Only an explicit --top cuts the CSV categories, keeping the first rows: 8 categories
            // with --top 5 write 5.
            if (command.count("--top") > 0 && rows.size() > top) {
                rows.resize(static_cast<std::size_t>(top));
            }
        }
        write_list(std::cout, rows, list_layout(o.output, fields));
        return 0;
    }
    write_table_output(report, o, top, views);
    return 0;
}

}  // namespace

void write_critical_path_head(std::ostream& out, const CriticalPathReport& report,
                              std::uint64_t top, const OutputOptions& output) {
    out << answer(report) << "\n\n";
    quarn_io::write_record_table(out, std::get<JsonObject>(quarn_io::to_json(report.run).value));
    if (!report.categories.empty()) {
        out << '\n';
        JsonArray categories = category_rows(report);
        // cut counts the categories beyond top. Example: 8 categories with top 5 give a cut of 3,
        // so 5 rows stay and the note reads "... 3 more categories left out by --top 5".
        const std::size_t cut = categories.size() > top ? categories.size() - top : 0;
        categories.resize(categories.size() - cut);
        // This is the main list, so --columns chooses its columns.
        write_list(out, categories,
                   table_layout(output, categories,
                                {"category", "kernel", "delay_cost_cycles", "wait_share",
                                 "critical_path_cycles", "imbalance_cycles",
                                 "what_if_saving_cycles", "what_if_span_share"},
                                {}, true));
        if (cut > 0) {
            out << "... " << cut << (cut == 1 ? " more category" : " more categories")
                << " left out by --top " << top << "\n";
        }
    }
    if (!report.barriers.empty()) {
        out << '\n';
        std::vector<const TileDelay*> tiles = stragglers(report);
        // The stragglers, most often last first, cut to top.
        tiles.resize(std::min<std::size_t>(tiles.size(), top));
        const JsonArray rows = tile_rows(tiles);
        write_list(out, rows,
                   table_layout(output, rows,
                                {"physical_tile", "times_last", "barriers", "caused_wait_cycles",
                                 "caused_delay_cycles", "mean_slack_cycles"},
                                {}, false));
    }
}

void register_critical_path_command(CLI::App& app, Commands& c) {
    auto& o = c.critical_path_options;
    c.critical_path = add_command(
        app, "critical-path",
        "Why the barriers wait: the late tiles, the kernels that make them late, what running "
        "a kernel at its median would save, and the tiles that arrive last most often.",
        "quarn-profile critical-path profile.json --top 10 --per-barrier");
    // Required; "-" reads standard input, as load_profile does.
    c.critical_path->add_option("PROFILE", o.profile, "Profile document, or -")->required();
    add_output_options(*c.critical_path, o.output);
    add_threads_option(*c.critical_path);
    add_shared_clock_flag(*c.critical_path, o.shared_clock);
    // Kept as text; run_critical_path parses it only when the option appears, so the default of 5
    // applies otherwise.
    add_number_option(*c.critical_path, "--top", o.top,
                      "Table: show the N costliest categories and the N tiles last most often "
                      "(default 5); CSV: only the N costliest categories");
    c.critical_path->add_flag("--per-barrier", o.per_barrier,
                              "Table and CSV: every barrier with its wait and delay costs");
    c.critical_path->add_flag("--per-tile", o.per_tile,
                              "Table and CSV: every tile as a straggler, in profile order");
    c.critical_path->add_flag("--arrivals", o.arrivals,
                              "Every tile's arrival and lateness at every barrier (a row per "
                              "tile and barrier; JSON: adds the arrival table)");
    add_window_options(*c.critical_path, o.window);
}

int run_critical_path_command(const Commands& c) {
    // The App is passed along so the run can tell which options were given explicitly.
    return run_critical_path(c.critical_path_options, *c.critical_path);
}

}  // namespace quarn_cli
