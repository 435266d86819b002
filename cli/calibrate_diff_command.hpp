// The `calibrate-diff` sub-command: how the cycles of a calibration database
// drifted against an older one.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace quarn_cli {

void register_calibrate_diff_command(CLI::App& app, Commands& commands);

// Runs `calibrate-diff` as parsed; returns the exit status (3, as `diff`'s
// regressions, for drift with --fail-on-drift).
int run_calibrate_diff_command(const Commands& commands);

}  // namespace quarn_cli
