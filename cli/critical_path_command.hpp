// The `critical-path` sub-command: why the barriers of a run wait.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <ostream>

#include "commands.hpp"
#include "quarn_profile/critical_path.hpp"

namespace quarn_cli {

void register_critical_path_command(CLI::App& app, Commands& commands);

// Runs `critical-path` as parsed; returns the exit status.
int run_critical_path_command(const Commands& commands);

// The head of the table view of `report`, as `critical-path` writes it and
// the demo shows it: the sentence that answers why the barriers wait, the
// run's figures, the `top` costliest categories (a note counts the rest) and
// the `top` tiles that arrived last most often. `output` chooses the
// categories' columns. A report without barriers gives the sentence, the run
// and no lists.
void write_critical_path_head(std::ostream& out, const quarn_profile::CriticalPathReport& report,
                              std::uint64_t top, const OutputOptions& output);

}  // namespace quarn_cli
