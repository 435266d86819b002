// The `critical-path` sub-command: why the barriers of a run wait.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace quarn_cli {

void register_critical_path_command(CLI::App& app, Commands& commands);

// Runs `critical-path` as parsed; returns the exit status.
int run_critical_path_command(const Commands& commands);

}  // namespace quarn_cli
