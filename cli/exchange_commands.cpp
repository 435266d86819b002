#include "exchange_commands.hpp"

#include <iostream>

#include "command_support.hpp"
#include "quarn_output/results.hpp"
#include "quarn_profile/exchange.hpp"

namespace quarn_cli {

namespace {

using quarn_package::profile::CompactProfile;

int run_boundaries(const std::string& path, const OutputOptions& output) {
    const CompactProfile profile = load_profile(path);
    write_list(std::cout, format_of(output),
               quarn_io::to_json(analyse(
                   profile,
                   [](const CompactProfile& r) { return quarn_profile::exchange_boundaries(r); })),
               row_limit(output));
    return 0;
}

int run_exchange_summary(const std::string& path, const OutputOptions& output) {
    const CompactProfile profile = load_profile(path);
    write_record(std::cout, format_of(output),
                 quarn_io::to_json(analyse(profile, [](const CompactProfile& r) {
                     return quarn_profile::exchange_activity_summary(r);
                 })));
    return 0;
}

}  // namespace

void register_exchange_commands(CLI::App& app, Commands& c) {
    c.boundaries = add_command(app, "boundaries", "Measure every exchange barrier of a profile.",
                               "quarn-profile boundaries profile.json --format csv");
    c.boundaries->add_option("PROFILE", c.boundaries_profile, "Profile document, or -")->required();
    add_output_options(*c.boundaries, c.boundaries_output);

    c.exchange_summary =
        add_command(app, "exchange-summary", "Account for the exchange time of a profile.",
                    "quarn-profile exchange-summary profile.json --format json");
    c.exchange_summary->add_option("PROFILE", c.summary_profile, "Profile document, or -")
        ->required();
    add_output_options(*c.exchange_summary, c.summary_output);
}

int run_exchange_commands(const Commands& c) {
    if (c.boundaries->parsed()) {
        return run_boundaries(c.boundaries_profile, c.boundaries_output);
    }
    return run_exchange_summary(c.summary_profile, c.summary_output);
}

}  // namespace quarn_cli
