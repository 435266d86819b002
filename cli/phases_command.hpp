// The `phases` sub-command: the compute work of every phase.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace quarn_cli {

void register_phases_command(CLI::App& app, Commands& commands);

// Runs `phases` as parsed; returns the exit status.
int run_phases_command(const Commands& commands);

}  // namespace quarn_cli
