// The `query` sub-command: filter, group and summarise samples.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace quarn_cli {

void register_query_command(CLI::App& app, Commands& commands);

// Runs `query` as parsed; returns the exit status.
int run_query_command(const Commands& commands);

}  // namespace quarn_cli
