// What the analysis sub-commands share: their output options, reading a
// profile with word on slow steps, and running an analysis.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "progress.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_package/profile.hpp"
#include "render.hpp"

namespace quarn_cli {

inline constexpr std::size_t default_table_rows = 40;
inline constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// A sub-command whose help shows its summary and an example.
CLI::App* add_command(CLI::App& app, const char* name, const char* summary, const char* example);

// An option whose value is a plain unsigned decimal, checked by
// `number_option` when the command runs (so that its message names the rule).
CLI::Option* add_number_option(CLI::App& command, const std::string& name, std::string& text,
                               const std::string& description);

// An option given once per value (`--tile 1 --tile 2`); `--tile 1 2` is a
// usage error rather than two tiles, so that a PROFILE after it is never
// taken for a value.
CLI::Option* add_repeated_option(CLI::App& command, const std::string& name,
                                 std::vector<std::string>& values, const std::string& value_name,
                                 const std::string& description);

// The value of an option given as a percentage (`--threshold 2.5`), as a
// fraction (0.025): a plain non-negative decimal, no sign or exponent, at
// most `maximum_percent`. Throws UsageError naming `option` otherwise.
double percent_option(std::string_view option, const std::string& text, double maximum_percent);

// --format, --all, --columns and --all-columns.
void add_output_options(CLI::App& command, OutputOptions& output);
Format format_of(const OutputOptions& output);
RowLimit row_limit(const OutputOptions& output);

// How a list result is written. `fields` are every field its rows have, what
// --columns is checked against; `table_default` is what a table shows unless
// told otherwise (empty: every field), cut to the terminal's width when
// standard output is one. Throws UsageError for --columns naming no field of
// the result, or with --format json.
Layout list_layout(const OutputOptions& output, const std::vector<std::string>& fields,
                   const std::vector<std::string>& table_default = {});

// How a record result is written: --columns chooses its fields as for a list.
Layout record_layout(const OutputOptions& output, const std::vector<std::string>& fields);

// --threads, for a command that reads profiles: how many threads read a
// profile from a regular file (see `read_threads`).
void add_threads_option(CLI::App& command);

// `--shared-clock`, with one help text for every command that places samples
// on the profile's timeline.
void add_shared_clock_flag(CLI::App& command, bool& shared_clock);

// The threads that read a profile: --threads when given, else the
// environment's QUARN_THREADS when set, else the machine's cores (1 when
// unknown). Reading is the largest cost of most commands and gives the same
// profile and the same messages on any number of threads. Throws UsageError
// for a value that is not a whole number from 1 to 1024.
unsigned read_threads();

// Reads the document at `path` (`-` for standard input) into the compact
// form, on `read_threads()` threads.
quarn_package::profile::CompactProfile load_profile(const std::string& path);

// Runs `read`, which reads the document at `path`, for a command that reads
// several documents: when one of them is refused, the message starts with its
// path, so that it says which.
template <typename Read>
auto naming_refused(const std::string& path, Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const quarn_io::ProfileReadError& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

// Throws UsageError when more than one of `paths` is `-`: standard input
// holds one document, and a second read would find it empty. `arguments`
// names them for the message ("BASE and NEW").
void read_standard_input_once(const std::vector<std::string>& paths, std::string_view arguments);

// `load_profile` for a command that reads several documents (`naming_refused`).
quarn_package::profile::CompactProfile load_one_of_several(const std::string& path);

// Runs `analysis` on `profile`, saying so when that takes a while.
template <typename Analysis>
auto analyse(const quarn_package::profile::CompactProfile& profile, Analysis analysis) {
    const std::uint64_t samples = sample_count(profile);
    const ProgressStep step = begin_step(samples > slow_analysis_samples,
                                         "analysing " + std::to_string(samples) + " samples");
    auto result = analysis(profile);
    finish_step(step);
    return result;
}

}  // namespace quarn_cli
