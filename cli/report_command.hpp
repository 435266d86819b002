// The `report` sub-command: a self-contained HTML report of a profile.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace quarn_cli {

void register_report_command(CLI::App& app, Commands& commands);

// Runs `report` as parsed; returns the exit status.
int run_report_command(const Commands& commands);

}  // namespace quarn_cli
