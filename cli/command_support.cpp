#include "command_support.hpp"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "quarn_io/profile_reader.hpp"

namespace quarn_cli {

using quarn_package::profile::CompactProfile;

CLI::App* add_command(CLI::App& app, const char* name, const char* summary, const char* example) {
    CLI::App* command = app.add_subcommand(name, std::string(summary) + "\nExample: " + example);
    return command;
}

CLI::Option* add_number_option(CLI::App& command, const std::string& name, std::string& text,
                               const std::string& description) {
    return command.add_option(name, text, description)->type_name("UINT");
}

CLI::Option* add_repeated_option(CLI::App& command, const std::string& name,
                                 std::vector<std::string>& values, const std::string& value_name,
                                 const std::string& description) {
    return command.add_option(name, values, description)
        ->type_name(value_name)
        ->expected(1)
        ->take_all()
        ->allow_extra_args(false);
}

void add_output_options(CLI::App& command, OutputOptions& output) {
    command.add_option("--format", output.format, "Output format: table, json or csv")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"table", "json", "csv"}))
        ->default_str("table");
    command.add_flag("--all", output.all_rows, "Show every row of a table (default: the first 40)");
}

Format format_of(const OutputOptions& output) {
    if (output.format == "json") {
        return Format::Json;
    }
    return output.format == "csv" ? Format::Csv : Format::Table;
}

RowLimit row_limit(const OutputOptions& output) {
    return output.all_rows ? RowLimit{} : RowLimit{default_table_rows};
}

CompactProfile load_profile(const std::string& path) {
    if (path == "-") {
        return quarn_io::read_compact_profile_stream(std::cin);
    }
    std::error_code unknown_size;
    const auto size = std::filesystem::file_size(path, unknown_size);
    const ProgressStep step =
        begin_step(!unknown_size && size > slow_read_bytes,
                   "reading " + path + " (" + std::to_string(size >> 20) + " MiB)");
    CompactProfile profile = quarn_io::read_compact_profile_file(path);
    finish_step(step);
    return profile;
}

}  // namespace quarn_cli
