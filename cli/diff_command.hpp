// The `diff` sub-command: what changed between two runs.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace quarn_cli {

// A significant regression with --fail-on-regression: a finding, distinct
// from refused input (1) and usage errors (2).
inline constexpr int regression_status = 3;

void register_diff_command(CLI::App& app, Commands& commands);

// Runs `diff` as parsed; returns the exit status.
int run_diff_command(const Commands& commands);

}  // namespace quarn_cli
