// The sub-commands that work on synthetic profiles: `synth` writes one,
// `demo` analyses one for a person.
#pragma once

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace quarn_cli {

void register_synth_commands(CLI::App& app, Commands& commands);

// Runs `synth` or `demo` when one of them was parsed; returns the exit status.
int run_synth_commands(const Commands& commands);

}  // namespace quarn_cli
