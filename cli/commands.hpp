// The tool's sub-commands: their options, and how each runs.
#pragma once

#include <CLI/CLI.hpp>

#include "options.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn_cli {

struct OutputOptions {
    std::string format = "table";
    bool all_rows = false;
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
    std::string limit;
    std::string sample_limit;
    std::string table = "groups";
    bool samples_only = false;
};

struct PhasesOptions {
    std::string profile;
    OutputOptions output;
    bool shared_clock = false;
    bool kernel_rows = false;
};

struct CriticalPathCommandOptions {
    std::string profile;
    OutputOptions output;
    bool shared_clock = false;
    std::string top;
    bool per_barrier = false;
    bool per_tile = false;
    bool arrivals = false;
};

struct CalibrateOptions {
    std::vector<std::string> profiles;
    OutputOptions output;
    std::string target;
    std::string build_id;
};

struct SynthOptions {
    std::string seed = "1";
    std::string tiles = "1472";
    std::string samples = "100000";
    std::string output = "-";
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

struct Commands {
    CLI::App* query = nullptr;
    CLI::App* boundaries = nullptr;
    CLI::App* exchange_summary = nullptr;
    CLI::App* phases = nullptr;
    CLI::App* critical_path = nullptr;
    CLI::App* calibrate = nullptr;
    CLI::App* synth = nullptr;
    CLI::App* demo = nullptr;
    QueryOptions query_options;
    std::string boundaries_profile;
    OutputOptions boundaries_output;
    std::string summary_profile;
    OutputOptions summary_output;
    PhasesOptions phases_options;
    CriticalPathCommandOptions critical_path_options;
    CalibrateOptions calibrate_options;
    SynthOptions synth_options;
    DemoOptions demo_options;
};

void register_commands(CLI::App& app, Commands& commands);

// Runs the sub-command that was parsed; returns the exit status.
int run_selected(const CLI::App& app, const Commands& commands);

}  // namespace quarn_cli
