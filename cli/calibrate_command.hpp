// The `calibrate` sub-command: cycles per kernel and configuration.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace quarn_cli {

void register_calibrate_command(CLI::App& app, Commands& commands);

// Runs `calibrate` as parsed; returns the exit status.
int run_calibrate_command(const Commands& commands);

}  // namespace quarn_cli
