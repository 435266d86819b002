/*
 * Holds the helpers the sub-commands share: registering options of a common shape, turning option
 * text into checked values, and building the column layout of tables and CSV. Numeric and
 * percentage options stay strings until a command checks them, and failures throw UsageError
 * naming the option. list_layout and record_layout both go through chosen_layout, which rejects
 * conflicting column options; only list_layout adds table defaults. load_profile resolves the
 * read-thread count from --threads, then QUARN_THREADS, then the core count.
 */
#include "command_support.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "options.hpp"
#include "quarn_io/profile_reader.hpp"
#include "suggest.hpp"
#include "terminal.hpp"

namespace quarn_cli {

using quarn_package::profile::CompactProfile;

// Appends the example to the summary as a second help line.
CLI::App* add_command(CLI::App& app, const char* name, const char* summary, const char* example) {
    CLI::App* command = app.add_subcommand(name, std::string(summary) + "\nExample: " + example);
    return command;
}

// The value stays text so a later check, such as number_option, can name the option in its error.
CLI::Option* add_number_option(CLI::App& command, const std::string& name, std::string& text,
                               const std::string& description) {
    return command.add_option(name, text, description)->type_name("UINT");
}

// Each occurrence takes exactly one value and all occurrences are collected, so --x a --x b yields
// {a, b}.
CLI::Option* add_repeated_option(CLI::App& command, const std::string& name,
                                 std::vector<std::string>& values, const std::string& value_name,
                                 const std::string& description) {
    return command.add_option(name, values, description)
        ->type_name(value_name)
        ->expected(1)
        ->take_all()
        ->allow_extra_args(false);
}

// --format admits only table, json or csv; format_of reads anything else, including an empty text,
// as a table.
void add_output_options(CLI::App& command, OutputOptions& output) {
    command.add_option("--format", output.format, "Output format: table, json or csv")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"table", "json", "csv"}))
        ->default_str("table");
    command.add_flag("--all", output.all_rows, "Show every row of a table (default: the first 40)");
    command
        .add_option("--columns", output.columns,
                    "Table and CSV: show these fields of the result, in this order")
        ->type_name("A,B,...");
    command.add_flag("--all-columns", output.all_columns,
                     "Table: show every field of the result, however wide");
}

// Accepts digits and dots only, so signs, exponents, inf and nan fail the first check. "1.2.3"
// passes that check, but from_chars stops at the second dot and the whole-text test refuses it.
double percent_option(std::string_view option, const std::string& text, double maximum_percent) {
    double value = 0.0;
    const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (!plain || error != std::errc{} || end != text.data() + text.size() ||
        value > maximum_percent) {
        std::ostringstream limit;
        limit << maximum_percent;
        throw UsageError(std::string(option) + ": expected a percentage from 0 to " + limit.str() +
                         ", got '" + text + "'");
    }
    // The decimal read as hundredths, rounded once: the percentage divided by
    // 100 rounds twice, and 2.9 would then be a hair below 0.029, the move of
    // 29 cycles in 1000 that a threshold of 2.9 % must let through, and below
    // the 0.029 a caller of the library passes.
    const std::string hundredths = text + "e-2";
    // E.g. "2.9" becomes "2.9e-2", parsed straight to the double nearest 0.029.
    std::from_chars(hundredths.data(), hundredths.data() + hundredths.size(), value,
                    std::chars_format::scientific);
    return value;
}

Format format_of(const OutputOptions& output) {
    if (output.format == "json") {
        return Format::Json;
    }
    return output.format == "csv" ? Format::Csv : Format::Table;
}

// --all gives a default RowLimit; otherwise tables stop at default_table_rows.
RowLimit row_limit(const OutputOptions& output) {
    return output.all_rows ? RowLimit{} : RowLimit{default_table_rows};
}

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// The names --columns gives, each checked against `fields`.
std::vector<std::string> chosen_columns(const std::string& text,
                                        const std::vector<std::string>& fields) {
    std::vector<std::string> names;
    // Splits on each comma and trims only spaces around each name, keeping the given order, e.g.
    // "kernel, verdict" gives {kernel, verdict}. A trailing comma or a name of only spaces trims
    // to empty and is refused.
    std::size_t start = 0;
    while (true) {
        // find gives npos after the last comma, so clamping it to the size marks the last name and
        // ends the loop.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string name = text.substr(start, comma - start);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (name.empty()) {
            throw UsageError("--columns: an empty name in '" + text +
                             "'; give field names separated by commas");
        }
        if (std::find(fields.begin(), fields.end(), name) == fields.end()) {
            throw UsageError("--columns: this result has no field '" + name + "'." +
                             did_you_mean(name, fields) + " Its fields: " + joined(fields));
        }
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            throw UsageError("--columns names '" + name + "' twice");
        }
        names.push_back(std::move(name));
        if (comma == text.size()) {
            return names;
        }
        start = comma + 1;
    }
}

// What the two column options share: their checks and an explicit choice.
Layout chosen_layout(const OutputOptions& output, const std::vector<std::string>& fields) {
    Layout layout;
    layout.format = format_of(output);
    layout.limit = row_limit(output);
    const bool chosen = !output.columns.empty();
    // With JSON, either column option is refused before the two options are checked against each
    // other.
    if ((chosen || output.all_columns) && layout.format == Format::Json) {
        throw UsageError(std::string(chosen ? "--columns" : "--all-columns") +
                         " chooses the fields of tables and CSV; --format json writes whole "
                         "documents");
    }
    if (chosen && output.all_columns) {
        throw UsageError("--columns and --all-columns contradict each other: give one");
    }
    if (chosen) {
        layout.columns = chosen_columns(output.columns, fields);
    }
    layout.fields = fields;
    return layout;
}

}  // namespace

Layout list_layout(const OutputOptions& output, const std::vector<std::string>& fields,
                   const std::vector<std::string>& table_default) {
    Layout layout = chosen_layout(output, fields);
    // Only tables with neither option get default columns and the terminal width. CSV without
    // --columns, and --all-columns, keep columns empty.
    if (layout.columns.empty() && layout.format == Format::Table && !output.all_columns) {
        layout.columns = table_default;
        layout.width = output_terminal_width();
    }
    return layout;
}

Layout record_layout(const OutputOptions& output, const std::vector<std::string>& fields) {
    return chosen_layout(output, fields);
}

namespace {

// This is the highest value --threads or QUARN_THREADS may give.
constexpr std::uint64_t most_read_threads = 1024;

// --threads of whichever command runs: one command runs per process.
std::string threads_text;

}  // namespace

void add_threads_option(CLI::App& command) {
    add_number_option(command, "--threads", threads_text,
                      "Threads that read a profile from a file (default: $QUARN_THREADS, else "
                      "the number of cores; 1 reads on one thread)");
}

// --threads wins over QUARN_THREADS, which wins over the core count. Both pass the same check,
// which refuses 0 and anything over 1024. hardware_concurrency may report 0, hence the floor of 1.
unsigned read_threads() {
    const auto checked = [](std::string_view name, const std::string& text) {
        const std::uint64_t threads = number_option(name, text, most_read_threads);
        if (threads == 0) {
            throw UsageError(std::string(name) + ": at least 1 thread is needed, got 0");
        }
        return static_cast<unsigned>(threads);
    };
    if (!threads_text.empty()) {
        return checked("--threads", threads_text);
    }
    if (const char* environment = std::getenv("QUARN_THREADS"); environment != nullptr) {
        return checked("QUARN_THREADS", environment);
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

CompactProfile load_profile(const std::string& path) {
    // Resolved before the standard-input branch, so a bad thread setting fails even when the
    // profile is read from standard input, where the count goes unused.
    const unsigned threads = read_threads();
    if (path == "-") {
        return quarn_io::read_compact_profile_stream(std::cin);
    }
    std::error_code unknown_size;
    // An unknown size only suppresses the progress step. size >> 20 gives whole MiB, e.g.
    // 300000000 bytes shows as 286 MiB.
    const auto size = std::filesystem::file_size(path, unknown_size);
    const ProgressStep step =
        begin_step(!unknown_size && size > slow_read_bytes,
                   "reading " + path + " (" + std::to_string(size >> 20) + " MiB)");
    CompactProfile profile = quarn_io::read_compact_profile_file(path, threads);
    finish_step(step);
    return profile;
}

void read_standard_input_once(const std::vector<std::string>& paths, std::string_view arguments) {
    // A single "-" is allowed; a second one would need standard input a second time.
    if (std::count(paths.begin(), paths.end(), "-") > 1) {
        throw UsageError("standard input (-) can be read for one of " + std::string(arguments) +
                         " only");
    }
}

// Load errors are prefixed with the path through naming_refused, so a user given several profiles
// can tell which file failed.
CompactProfile load_one_of_several(const std::string& path) {
    return naming_refused(path, [&path] { return load_profile(path); });
}

void add_shared_clock_flag(CLI::App& command, bool& shared_clock) {
    command.add_flag("--shared-clock", shared_clock,
                     "Treat tile counters as one clock: keep entry skew, crop nothing");
}

}  // namespace quarn_cli
