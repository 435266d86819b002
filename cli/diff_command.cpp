/*
 * Implements the diff sub-command, which compares a base run with a new one. run_diff checks the
 * grouping and numeric options, loads and windows both profiles, and calls compare_profiles. It
 * then flattens the group and superstep changes into rows whose figures appear as base_,
 * candidate_ and _change fields. JSON writes the whole comparison, CSV writes one list, and a
 * table writes a verdict sentence, a whole-run record, the chosen list and the largest
 * contributions to the span. With --fail-on-regression, the exit status reports any significantly
 * slower group.
 */
#include "diff_command.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "command_support.hpp"
#include "options.hpp"
#include "quarn_output/compare_results.hpp"
#include "quarn_profile/compare.hpp"
#include "time_window.hpp"

namespace quarn_cli {

namespace {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;
using quarn_profile::Verdict;

// A plain non-negative decimal (0.01, 2, 2.5) within `maximum`.
double fraction_option(std::string_view option, const std::string& text, double maximum) {
    double value = 0.0;
    // Only digits and dots pass the plain check, so a sign, an exponent, spaces or an empty text
    // are refused before from_chars. from_chars must then consume the whole text. Example: "0.01"
    // gives 0.01, "1e-2" fails the plain check, and "1.5" fails against a maximum of 1.
    const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (!plain || error != std::errc{} || end != text.data() + text.size() || value > maximum) {
        std::ostringstream limit;
        // The stream prints the maximum in its shortest form, so 1.0 appears as "1" in the
        // message.
        limit << maximum;
        throw UsageError(std::string(option) + ": expected a decimal number from 0 to " +
                         limit.str() + ", got '" + text + "'");
    }
    return value;
}

std::string percent(const std::optional<double>& relative) {
    // A missing relative change is shown as "new"; otherwise it is signed with one decimal, so
    // 0.123 gives "+12.3 %" and -0.05 gives "-5.0 %".
    if (!relative) {
        return "new";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f %%", *relative * 100.0);
    return text;
}

std::string p_text(const std::optional<double>& p) {
    if (!p) {
        return "no test";
    }
    char text[32];
    // Below 1e-9 a bound is printed instead of the value; otherwise two significant digits are
    // kept, so 0.00312 gives "p = 0.0031".
    if (*p < 1e-9) {
        return "p < 1e-9";
    }
    std::snprintf(text, sizeof text, "p = %.2g", *p);
    return text;
}

// The first line: what got slower, in one sentence.
std::string verdict_line(const quarn_profile::RunComparison& r, const std::string& unit) {
    std::size_t slower = 0;
    std::size_t faster = 0;
    for (const auto& group : r.groups) {
        // Only the Slower and Faster verdicts are counted; any other verdict counts toward
        // neither.
        slower += group.verdict == Verdict::Slower ? 1U : 0U;
        faster += group.verdict == Verdict::Faster ? 1U : 0U;
    }
    std::ostringstream line;
    // The unit is made plural with a plain "s": 1 kernel, 2 kernels.
    const auto plural = [&](std::size_t n) { return n == 1 ? unit : unit + "s"; };
    if (slower == 0 && faster == 0) {
        line << "No " << unit << " changed significantly";
    } else {
        line << slower << " " << plural(slower) << " significantly slower, " << faster << " faster";
    }
    line << "; span " << percent(r.span_cycles.relative);
    std::size_t named = 0;
    for (const auto& group : r.groups) {
        // Names at most three slower groups, in the order of r.groups, e.g. ": k1 p50 +8.0 % (p =
        // 0.0031), k2 ...".
        if (group.verdict != Verdict::Slower || named == 3) {
            continue;
        }
        line << (named == 0 ? ": " : ", ") << group.name << " p50 "
             << percent(group.p50_cycles.relative) << " (" << p_text(group.p_value) << ")";
        ++named;
    }
    return line.str();
}

// A figure of both runs as three flat fields: `base_NAME`, `candidate_NAME`
// and `NAME_change` (the relative change).
void add_change(JsonObject& row, const std::string& name,
                const quarn_profile::FigureChange& change) {
    // Example: the name "samples" gives base_samples, candidate_samples and samples_change.
    row.emplace_back("base_" + name, JsonValue(change.base));
    row.emplace_back("candidate_" + name, JsonValue(change.candidate));
    row.emplace_back(name + "_change", JsonValue(change.relative));
}

// A group as one flat row: both runs' figures side by side.
JsonObject group_row(const quarn_profile::GroupChange& g) {
    JsonObject row;
    row.emplace_back("name", JsonValue(g.name));
    row.emplace_back("verdict", JsonValue(std::string(quarn_profile::verdict_name(g.verdict))));
    const auto add = [&](const std::string& name, const quarn_profile::FigureChange& change) {
        add_change(row, name, change);
    };
    add("samples", g.samples);
    add("p50_cycles", g.p50_cycles);
    add("p95_cycles", g.p95_cycles);
    add("work_cycles", g.work_cycles);
    add("phase_cycles", g.phase_cycles);
    add("maximum_cycles", g.maximum_cycles);
    row.emplace_back("u", JsonValue(g.u));
    row.emplace_back("p_value", JsonValue(g.p_value));
    return row;
}

JsonObject superstep_row(const quarn_profile::SuperstepChange& s) {
    JsonObject row;
    row.emplace_back("epoch", JsonValue(s.epoch));
    row.emplace_back("next_exchange_phase", JsonValue(s.next_exchange_phase));
    row.emplace_back("occurrence", JsonValue(s.occurrence));
    // Tells which runs hold the superstep: both, base only, and otherwise candidate.
    row.emplace_back("in", JsonValue(std::string(s.in_base && s.in_candidate ? "both"
                                                 : s.in_base                 ? "base"
                                                                             : "candidate")));
    const auto add = [&](const std::string& name, const quarn_profile::FigureChange& change) {
        add_change(row, name, change);
    };
    add("span_cycles", s.span_cycles);
    add("work_cycles", s.work_cycles);
    add("occupancy", s.occupancy);
    add("arrival_spread_cycles", s.arrival_spread_cycles);
    row.emplace_back("base_last_arriving_tile", JsonValue(s.base_last_arriving_tile));
    row.emplace_back("candidate_last_arriving_tile", JsonValue(s.candidate_last_arriving_tile));
    row.emplace_back("last_arriving_tile_changed", JsonValue(s.last_arriving_tile_changed));
    return row;
}

// The header's window lines: one when both runs describe it alike, else one
// per run (their crops, or their clocks for milliseconds, differ).
void add_window(JsonObject& header, const WindowedProfile& base, const WindowedProfile& candidate) {
    // Only base's window is tested before both windows are dereferenced; both runs were windowed
    // with the same options.
    if (!base.window) {
        return;
    }
    const std::string base_text = describe_window(*base.window, base.timeline);
    const std::string candidate_text = describe_window(*candidate.window, candidate.timeline);
    if (base_text == candidate_text) {
        header.emplace_back("window", JsonValue(base_text));
    } else {
        header.emplace_back("base_window", JsonValue(base_text));
        header.emplace_back("candidate_window", JsonValue(candidate_text));
    }
}

JsonObject whole_run(const quarn_profile::RunComparison& r) {
    JsonObject record;
    const auto add = [&](const std::string& name, const quarn_profile::FigureChange& change) {
        add_change(record, name, change);
    };
    add("span_cycles", r.span_cycles);
    add("compute_work_cycles", r.compute_work_cycles);
    add("exchange_cycles", r.exchange_cycles);
    add("barrier_wait_cycles", r.barrier_wait_cycles);
    record.emplace_back(
        "clocks", JsonValue(std::string(
                      r.same_clock ? "the same" : "differ: compared in cycles, no milliseconds")));
    // Both tile counts go into one text, e.g. "1472 -> 1216".
    record.emplace_back("tiles", JsonValue(std::to_string(r.base_tile_count) + " -> " +
                                           std::to_string(r.candidate_tile_count)));
    return record;
}

int run_diff(const DiffOptions& o, const CLI::App& command) {
    // Refuses "-" for both BASE and NEW before anything is read.
    read_standard_input_once({o.base, o.candidate}, "BASE and NEW");
    quarn_profile::CompareOptions options;
    options.group_by = *parse_group_by(o.group_by);
    // The key counts whenever it is given explicitly, and the pairing is checked in both
    // directions: metadata needs the key, and the key needs metadata.
    const bool has_key = command.count("--metadata-key") > 0;
    if (options.group_by == quarn_profile::GroupBy::Metadata && !has_key) {
        throw UsageError("--group-by metadata needs --metadata-key NAME");
    }
    if (options.group_by != quarn_profile::GroupBy::Metadata && has_key) {
        throw UsageError("--metadata-key is used only with --group-by metadata");
    }
    if (has_key) {
        options.metadata_key = o.metadata_key;
    }
    // alpha is a plain fraction of at most 1; the threshold is a percentage of at most 1e6 that
    // percent_option turns into a fraction (2 becomes 0.02).
    options.alpha = fraction_option("--alpha", o.alpha, 1.0);
    options.noise_threshold = percent_option("--threshold", o.threshold, 1e6);
    options.shared_clock = o.shared_clock;
    const Format format = format_of(o.output);
    // Any value other than "supersteps" means the groups list; the parser lets through only these
    // two.
    const bool supersteps = o.table == "supersteps";

    // Each load prefixes a refusal with its path, so the message says which of the two documents
    // failed.
    const WindowedProfile base =
        windowed(load_one_of_several(o.base), o.window, command, o.shared_clock);
    const WindowedProfile candidate =
        windowed(load_one_of_several(o.candidate), o.window, command, o.shared_clock);
    const auto result = quarn_profile::compare_profiles(base.profile, candidate.profile, options,
                                                        base.timeline, candidate.timeline);
    JsonArray groups;
    for (const auto& group : result.groups) {
        groups.push_back(group_row(group));
    }
    JsonArray steps;
    for (const auto& step : result.supersteps) {
        steps.push_back(superstep_row(step));
    }
    const JsonValue rows = supersteps ? JsonValue(steps) : JsonValue(groups);
    // Every row has the same fields, so a default record's name them even
    // when the comparison has no rows.
    const std::vector<std::string> fields =
        field_names(supersteps ? superstep_row(quarn_profile::SuperstepChange{})
                               : group_row(quarn_profile::GroupChange{}));
    // JSON ignores --table and writes the whole comparison.
    if (format == Format::Json) {
        write_record(std::cout, format, quarn_io::to_json(result));
    } else if (format == Format::Csv) {
        write_list(std::cout, rows, list_layout(o.output, fields));
    } else {
        // Every grouping except kernel is called "group" in the sentence.
        const std::string unit = o.group_by == "kernel" ? "kernel" : "group";
        std::cout << verdict_line(result, unit) << "\n\n";
        JsonObject header = whole_run(result);
        add_window(header, base, candidate);
        write_record(std::cout, format, header);
        std::cout << '\n';
        // Each list has its own default table columns, which --columns overrides through
        // list_layout.
        write_list(
            std::cout, rows,
            list_layout(
                o.output, fields,
                supersteps
                    ? std::vector<std::string>{"epoch", "next_exchange_phase", "occurrence", "in",
                                               "span_cycles_change", "work_cycles_change",
                                               "arrival_spread_cycles_change",
                                               "base_last_arriving_tile",
                                               "candidate_last_arriving_tile"}
                    : std::vector<std::string>{"name", "verdict", "base_p50_cycles",
                                               "candidate_p50_cycles", "p50_cycles_change",
                                               "p95_cycles_change", "work_cycles_change",
                                               "phase_cycles_change", "p_value"}));
        if (!result.contributions.empty()) {
            std::cout << "\nlargest contributions to the change of span:\n";
            JsonArray contributions;
            for (const auto& c : result.contributions) {
                contributions.push_back(std::get<JsonObject>(quarn_io::to_json(c).value));
            }
            // Built from default options, so the user's --columns and --all do not shape this
            // list.
            write_list(std::cout, contributions, list_layout(OutputOptions{}, {}));
        }
    }
    // The status is checked only after all output is written, and the first slower group decides
    // it.
    if (o.fail_on_regression) {
        for (const auto& group : result.groups) {
            if (group.verdict == Verdict::Slower) {
                return regression_status;
            }
        }
    }
    return 0;
}

}  // namespace

void register_diff_command(CLI::App& app, Commands& c) {
    auto& d = c.diff_options;
    c.diff = add_command(app, "diff", "Compare two runs: what got slower, where, and is it real.",
                         "quarn-profile diff base.json new.json --fail-on-regression");
    c.diff->add_option("BASE", d.base, "The run compared against")->required();
    c.diff->add_option("NEW", d.candidate, "The run to judge")->required();
    add_output_options(*c.diff, d.output);
    add_threads_option(*c.diff);
    // IsMember refuses any other name at parse time.
    c.diff
        ->add_option("--group-by", d.group_by,
                     "Compare groups by kind, kernel, operation, phase, tile or metadata")
        ->check(CLI::IsMember({"kind", "kernel", "operation", "phase", "tile", "metadata"}))
        ->default_str("kernel");
    c.diff->add_option("--metadata-key", d.metadata_key, "Metadata name with --group-by metadata")
        ->type_name("NAME");
    c.diff
        ->add_option("--alpha", d.alpha,
                     "Significance level of the rank test (default 0.01: many groups are tested)")
        ->type_name("P");
    c.diff
        ->add_option("--threshold", d.threshold,
                     "Smallest change of a median, in percent, that counts (default 2)")
        ->type_name("PCT");
    add_shared_clock_flag(*c.diff, d.shared_clock);
    c.diff->add_flag("--fail-on-regression", d.fail_on_regression,
                     "Exit with status 3 when a group is significantly slower");
    // Has no effect with JSON, which ignores it.
    c.diff->add_option("--table", d.table, "Table and CSV: the groups (default) or the supersteps")
        ->check(CLI::IsMember({"groups", "supersteps"}))
        ->type_name("LIST");
    add_window_options(*c.diff, d.window);
}

int run_diff_command(const Commands& c) {
    return run_diff(c.diff_options, *c.diff);
}

}  // namespace quarn_cli
