// The tool's sub-commands: their options, and how each runs.
#pragma once

#include <CLI/CLI.hpp>

#include "options.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn_cli {

// Filled by add_output_options from --format, --all, --columns and --all-columns; a command that
// never sees --format writes a table.
struct OutputOptions {
    std::string format = "table";
    bool all_rows = false;
    // Comma-separated field names; empty leaves the choice to the command.
    std::string columns;
    bool all_columns = false;
};

// The stretch of a run an analysis looks at; empty texts leave it whole.
struct WindowOptions {
    // Like the other numeric texts in these records, the bounds stay as strings until the command
    // runs.
    std::vector<std::string> epochs;
    std::string from_cycle;
    std::string to_cycle;
    std::string from_ms;
    std::string to_ms;
};

struct QueryOptions {
    std::string profile;
    OutputOptions output;
    std::string group_by = "kernel";
    std::string sort_by = "phase-cycles";
    std::string kind;
    std::string kernel;
    std::string operation_contains;
    std::vector<std::string> tiles;
    std::vector<std::string> phases;
    std::vector<std::string> metadata;
    std::string metadata_key;
    std::string at_offset;
    bool shared_clock = false;
    // Number options are kept as text so that number_option can parse them when the command runs
    // and name the rule in its message.
    std::string limit;
    std::string sample_limit;
    std::string table = "groups";
    bool samples_only = false;
    WindowOptions window;
};

struct PhasesOptions {
    std::string profile;
    OutputOptions output;
    bool shared_clock = false;
    bool kernel_rows = false;
    WindowOptions window;
};

// `boundaries` and `exchange-summary`.
struct ExchangeOptions {
    std::string profile;
    OutputOptions output;
    WindowOptions window;
};

struct TimelineCommandOptions {
    std::string profile;
    std::string output;
    std::string format;
    bool shared_clock = false;
    bool cycles_as_ns = false;
    std::vector<std::string> tiles;
    std::string kind;
    WindowOptions window;
};

// alpha and threshold are texts with defaults: run_diff parses alpha as a fraction of at most 1,
// and threshold as a percentage that becomes a fraction, so "2" becomes 0.02.
struct DiffOptions {
    std::string base;
    std::string candidate;
    OutputOptions output;
    std::string group_by = "kernel";
    std::string metadata_key;
    std::string alpha = "0.01";
    std::string threshold = "2";
    bool shared_clock = false;
    bool fail_on_regression = false;
    std::string table = "groups";
    WindowOptions window;
};

struct CriticalPathCommandOptions {
    std::string profile;
    OutputOptions output;
    bool shared_clock = false;
    std::string top;
    bool per_barrier = false;
    bool per_tile = false;
    bool arrivals = false;
    WindowOptions window;
};

struct ReportOptions {
    std::string profile;
    std::string output;
    std::string compare;  // the base run of --compare; empty without one
    bool shared_clock = false;
    std::string top;
    WindowOptions window;
};

struct CalibrateOptions {
    // Profile documents, or partials with `merge`.
    std::vector<std::string> profiles;
    OutputOptions output;
    std::string target;
    std::string build_id;
    std::string partial_out;
    bool merge = false;
};

// threshold holds the same kind of percentage text as the diff command's threshold, "2" by
// default.
struct CalibrateDiffOptions {
    std::string base;
    std::string candidate;
    OutputOptions output;
    std::string threshold = "2";
    bool fail_on_drift = false;
};

// Every number here is text with a default, parsed when synth or demo runs.
struct SynthOptions {
    std::string seed = "1";
    std::string tiles = "1472";
    std::string samples = "100000";
    std::string output = "-";
    std::string run;
    std::string from;
    std::vector<std::string> slow_kernels;
    std::vector<std::string> fast_kernels;
    std::vector<std::string> late_tiles;
};

struct DemoOptions {
    std::string seed = "1";
    std::string tiles = "256";
    std::string samples = "40000";
};

// The App pointers stay null until register_commands sets them, and run_selected dereferences
// them. CLI11 binds each option to a field of these records by reference. A Commands value must
// therefore outlive parsing and must not be copied or moved after registration, or the parsed
// values land in the old object.
struct Commands {
    CLI::App* query = nullptr;
    CLI::App* boundaries = nullptr;
    CLI::App* exchange_summary = nullptr;
    CLI::App* phases = nullptr;
    CLI::App* timeline = nullptr;
    CLI::App* diff = nullptr;
    CLI::App* critical_path = nullptr;
    CLI::App* report = nullptr;
    CLI::App* calibrate = nullptr;
    CLI::App* calibrate_diff = nullptr;
    CLI::App* synth = nullptr;
    CLI::App* demo = nullptr;
    QueryOptions query_options;
    // boundaries and exchange-summary each get their own record of the same type, so one command's
    // options never show in the other's.
    ExchangeOptions boundaries_options;
    ExchangeOptions summary_options;
    PhasesOptions phases_options;
    TimelineCommandOptions timeline_options;
    DiffOptions diff_options;
    CriticalPathCommandOptions critical_path_options;
    ReportOptions report_options;
    CalibrateOptions calibrate_options;
    CalibrateDiffOptions calibrate_diff_options;
    SynthOptions synth_options;
    DemoOptions demo_options;
};

void register_commands(CLI::App& app, Commands& commands);

// Runs the sub-command that was parsed; returns the exit status.
int run_selected(const CLI::App& app, const Commands& commands);

}  // namespace quarn_cli
