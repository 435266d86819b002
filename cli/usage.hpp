// Usage errors and help, worded for a person: what was wrong, the nearest
// valid word, and the help to read. Usage errors end with status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_cli {

// Answers the command word before the options are parsed, for what the
// option parser would only call "a subcommand is required": `help` and
// `help COMMAND` print help (status 0), an unknown command is named with the
// nearest known ones (status 2). Nothing when the words are for the parser.
std::optional<int> answer_command_word(const CLI::App& app, const std::vector<std::string>& args);

// Reports an error of the option parser for the command line `args` (program
// name left out), naming an unknown option and the nearest valid ones; help
// and version requests are printed instead. Returns the exit status.
int report_parse_error(const CLI::App& app, const CLI::ParseError& error,
                       const std::vector<std::string>& args);

// Reports a usage error found after parsing, with the help of the command
// that was run. Returns 2.
int report_usage_error(const CLI::App& app, std::string_view message);

}  // namespace quarn_cli
