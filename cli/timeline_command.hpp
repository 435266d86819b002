// The `timeline` sub-command: a timeline file for trace viewers.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace quarn_cli {

void register_timeline_command(CLI::App& app, Commands& commands);

// Runs `timeline` as parsed; returns the exit status.
int run_timeline_command(const Commands& commands);

}  // namespace quarn_cli
