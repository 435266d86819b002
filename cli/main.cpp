// quarn-profile: the command-line face of the analysis library. Each
// sub-command reads profile documents, runs one analysis and writes its result
// as a table, JSON or CSV.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "commands.hpp"
#include "quarn_profile/version.hpp"
#include "usage.hpp"

int main(int argc, char** argv) {
    CLI::App app{
        "quarn-profile: analyse cycle-level execution profiles of a tiled processor.\n"
        "Example: quarn-profile query profile.json --group-by kernel --limit 10",
        "quarn-profile"};
    app.set_version_flag("--version", std::string("quarn-profile ") + quarn_profile::version_string,
                         "Print the version and exit");
    app.require_subcommand(1);
    app.fallthrough(false);
    quarn_cli::Commands commands;
    quarn_cli::register_commands(app, commands);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const auto status = quarn_cli::answer_command_word(app, args)) {
        return *status;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return quarn_cli::report_parse_error(app, error, args);
    }
    try {
        const int status = quarn_cli::run_selected(app, commands);
        // A result that could not be written in full (a full disk, a closed
        // pipe) must not end as a success.
        errno = 0;
        if (!std::cout.flush()) {
            const int error = errno;
            std::cerr << "error: could not write the result to standard output";
            if (error != 0) {
                std::cerr << ": " << std::strerror(error);
            }
            std::cerr << "\n";
            return 1;
        }
        return status;
    } catch (const quarn_cli::UsageError& error) {
        return quarn_cli::report_usage_error(app, error.what());
    } catch (const std::bad_alloc&) {
        std::cerr << "error: out of memory\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return 1;
    }
}
