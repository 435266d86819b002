/*
 * Compares two calibration databases and reports which keys drifted past a threshold.
 * run_calibrate_diff parses the threshold and checks the column layout against a dummy one-key
 * comparison before loading either database, then passes both to compare_calibrations. The result
 * prints whole as JSON, as a table headed by a one-line verdict, or as CSV rows, one per key. The
 * exit status becomes regression_status only with --fail-on-drift and actual drift.
 */
#include "calibrate_diff_command.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibrate_command.hpp"
#include "command_support.hpp"
#include "diff_command.hpp"
#include "quarn_io/calibration_reader.hpp"
#include "quarn_output/calibration_drift_results.hpp"
#include "quarn_profile/calibration_drift.hpp"

namespace quarn_cli {

namespace {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;
using quarn_profile::DriftVerdict;

// Only ProfileReadError gets the path put in front, e.g. "new.json: ..."; other exceptions pass
// through unchanged.
quarn_profile::CalibrationDatabase load_database(const std::string& path) {
    try {
        return path == "-" ? quarn_io::read_calibration_database_stream(std::cin)
                           : quarn_io::read_calibration_database_file(path);
    } catch (const quarn_io::ProfileReadError& error) {
        // Of the two documents, say which one was refused.
        throw std::runtime_error(path + ": " + error.what());
    }
}

// Uses default stream formatting, so 0.02 prints as "2" and 0.025 as "2.5".
std::string percent_text(double fraction) {
    std::ostringstream text;
    text << fraction * 100.0;
    return text.str();
}

std::string change_text(const std::optional<double>& change) {
    if (!change) {
        return "from 0";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f %%", *change * 100.0);
    return text;
}

// Gives, e.g., "gemm {m=64, n=8}", or the bare kernel name when the key has no dimensions.
std::string key_text(const quarn_profile::CalibrationKey& key) {
    std::string text = key.kernel;
    if (!key.dimensions.empty()) {
        text += " {" + dimensions_text(key) + "}";
    }
    return text;
}

// The first line: whether anything drifted, and the keys that slowed most.
std::string verdict_line(const quarn_profile::CalibrationComparison& c) {
    std::ostringstream line;
    const std::string beyond = " beyond " + percent_text(c.threshold) + " %";
    // E.g. "No calibration key drifted beyond 2 % (1 key compared)".
    if (!c.drifted) {
        line << "No calibration key drifted" << beyond << " (" << c.keys.size()
             << (c.keys.size() == 1 ? " key" : " keys") << " compared)";
        return line.str();
    }
    line << (c.keys.size() - c.unchanged) << " of " << c.keys.size() << " keys drifted" << beyond
         << ": " << c.slower << " slower, " << c.faster << " faster, " << c.added << " added, "
         << c.removed << " removed";
    // The keys that slowed most by their median (from 0 counts as most).
    std::vector<const quarn_profile::KeyDrift*> slower;
    for (const auto& drift : c.keys) {
        if (drift.verdict == DriftVerdict::Slower) {
            slower.push_back(&drift);
        }
    }
    // A missing median change ranks as infinite, so keys that rose from 0 lead the list.
    // stable_sort keeps comparison order among equal rises, and at most three keys are named.
    const auto rise = [](const quarn_profile::KeyDrift* d) {
        return d->median_change.value_or(std::numeric_limits<double>::infinity());
    };
    std::stable_sort(slower.begin(), slower.end(),
                     [&](const auto* a, const auto* b) { return rise(a) > rise(b); });
    for (std::size_t i = 0; i < std::min<std::size_t>(slower.size(), 3); ++i) {
        line << (i == 0 ? "; " : ", ") << key_text(slower[i]->key) << " median "
             << change_text(slower[i]->median_change);
    }
    return line.str();
}

// Uses the same shape as calibrate's rows: the key columns, then every member of the drift's JSON
// after the first, copied.
JsonArray key_rows(const quarn_profile::CalibrationComparison& c, Format format) {
    JsonArray rows;
    for (const auto& drift : c.keys) {
        auto members = std::get<JsonObject>(quarn_io::to_json(drift).value);
        JsonObject row = key_columns(drift.key, format);
        row.insert(row.end(), members.begin() + 1, members.end());
        rows.push_back(std::move(row));
    }
    return rows;
}

int run_calibrate_diff(const CalibrateDiffOptions& o) {
    quarn_profile::CalibrationDriftOptions options;
    // Checked before anything is read; 1e6 percent is the largest value accepted.
    options.threshold = percent_option("--threshold", o.threshold, 1e6);
    read_standard_input_once({o.base, o.candidate}, "OLD and NEW");
    const Format format = format_of(o.output);
    quarn_profile::CalibrationComparison example;
    example.keys.emplace_back();
    const std::vector<std::string> fields = field_names(key_rows(example, format).front());
    // These defaults apply only to tables without --columns or --all-columns.
    const Layout layout = list_layout(
        o.output, fields,
        {"kernel", "dimensions", "verdict", "base_median_cycles", "candidate_median_cycles",
         "median_change", "base_p95_cycles", "candidate_p95_cycles", "p95_change"});

    const auto base = load_database(o.base);
    const auto candidate = load_database(o.candidate);
    const auto result = quarn_profile::compare_calibrations(base, candidate, options);
    if (format == Format::Json) {
        write_record(std::cout, format, quarn_io::to_json(result));
    } else {
        if (format == Format::Table) {
            std::cout << verdict_line(result) << "\n\n";
            const JsonValue whole = quarn_io::to_json(result);
            const auto& members = std::get<JsonObject>(whole.value);
            // The table header is every top-level member except the last, followed by the per-key
            // list.
            write_record(std::cout, format, JsonObject(members.begin(), members.end() - 1));
            std::cout << '\n';
        }
        write_list(std::cout, key_rows(result, format), layout);
    }
    // Without --fail-on-drift, drift never changes the status.
    return o.fail_on_drift && result.drifted ? regression_status : 0;
}

}  // namespace

void register_calibrate_diff_command(CLI::App& app, Commands& c) {
    auto& d = c.calibrate_diff_options;
    c.calibrate_diff = add_command(
        app, "calibrate-diff", "Compare two calibration databases: which kernels' cycles drifted.",
        "quarn-profile calibrate-diff old.json new.json --threshold 5 --fail-on-drift");
    c.calibrate_diff
        ->add_option("OLD", d.base, "The database compared against (calibrate --format json)")
        ->required();
    c.calibrate_diff->add_option("NEW", d.candidate, "The database to judge")->required();
    add_output_options(*c.calibrate_diff, d.output);
    c.calibrate_diff
        ->add_option("--threshold", d.threshold,
                     "Smallest change of a median or p95, in percent, that counts (default 2)")
        ->type_name("PCT");
    c.calibrate_diff->add_flag("--fail-on-drift", d.fail_on_drift,
                               "Exit with status 3 when a key drifted, was added or was removed");
}

int run_calibrate_diff_command(const Commands& c) {
    return run_calibrate_diff(c.calibrate_diff_options);
}

}  // namespace quarn_cli
