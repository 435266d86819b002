// The `calibrate` sub-command: cycles per kernel and configuration.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "commands.hpp"
#include "quarn_output/json_value.hpp"
#include "quarn_profile/calibration.hpp"
#include "render.hpp"

namespace quarn_cli {

// A key's dimensions for a person: "name=value" pairs in name order, joined
// by ", "; empty for none.
std::string dimensions_text(const quarn_profile::CalibrationKey& key);

// How tables and CSV show a key: two flat columns, `kernel`, and
// `dimensions` as `dimensions_text` in a table or a JSON object in CSV.
quarn_io::JsonObject key_columns(const quarn_profile::CalibrationKey& key, Format format);

void register_calibrate_command(CLI::App& app, Commands& commands);

// Runs `calibrate` as parsed; returns the exit status.
int run_calibrate_command(const Commands& commands);

}  // namespace quarn_cli
