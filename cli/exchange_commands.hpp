// The sub-commands on exchanges: `boundaries` measures every barrier,
// `exchange-summary` accounts for the exchange time.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace quarn_cli {

void register_exchange_commands(CLI::App& app, Commands& commands);

// Runs `boundaries` or `exchange-summary`, whichever was parsed; returns the
// exit status.
int run_exchange_commands(const Commands& commands);

}  // namespace quarn_cli
