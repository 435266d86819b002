#include "calibrate_command.hpp"

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_support.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_output/results.hpp"
#include "quarn_profile/calibration.hpp"

namespace quarn_cli {

namespace {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;
using quarn_package::profile::CompactProfile;

// Tables and CSV show a measurement's key as two flat columns: the kernel, and
// its dimensions as "name=value" pairs for a person or a JSON object for CSV.
JsonArray measurement_rows(const quarn_profile::CalibrationDatabase& database, Format format) {
    JsonArray rows;
    for (const auto& measurement : database.measurements) {
        auto members = std::get<JsonObject>(quarn_io::to_json(measurement).value);
        auto key = std::get<JsonObject>(members.front().second.value);
        std::string dimensions;
        if (format == Format::Csv) {
            dimensions = quarn_io::to_compact_json(key[1].second);
        } else {
            for (const auto& [name, value] : measurement.key.dimensions) {
                dimensions += (dimensions.empty() ? "" : ", ") + name + "=" + value;
            }
        }
        members.front() = {"kernel", std::move(key[0].second)};
        members.insert(members.begin() + 1, {"dimensions", JsonValue(std::move(dimensions))});
        rows.push_back(std::move(members));
    }
    return rows;
}

int run_calibrate(const CalibrateOptions& o) {
    const Format format = format_of(o.output);
    quarn_profile::CalibrationDatabase example;
    example.measurements.emplace_back();
    const Layout layout =
        list_layout(o.output, field_names(measurement_rows(example, format).front()));
    std::vector<CompactProfile> profiles;
    profiles.reserve(o.profiles.size());
    for (const auto& path : o.profiles) {
        try {
            profiles.push_back(load_profile(path));
        } catch (const quarn_io::ProfileReadError& error) {
            // Of several documents, say which one was refused.
            if (o.profiles.size() > 1) {
                throw std::runtime_error(path + ": " + error.what());
            }
            throw;
        }
    }
    const auto result = quarn_profile::calibrate_profiles(profiles, o.target, o.build_id);
    if (!result.has_value()) {
        std::cerr << "error: " << result.error().message;
        if (result.error().code == quarn_profile::CalibrationErrorCode::ClockFrequenciesDiffer) {
            // The fixed text first, for scripts; then which file has which clock.
            for (std::size_t i = 0; i < profiles.size(); ++i) {
                std::cerr << (i == 0 ? ": " : ", ") << o.profiles[i] << " " << profiles[i].clock_hz
                          << " Hz";
            }
        }
        std::cerr << "\n";
        return 1;
    }
    const JsonValue database = quarn_io::to_json(result.value());
    const auto& members = std::get<JsonObject>(database.value);
    if (format == Format::Json) {
        write_record(std::cout, format, database);
    } else {
        if (format == Format::Table) {
            write_record(std::cout, format, JsonObject(members.begin(), members.begin() + 4));
            std::cout << '\n';
        }
        write_list(std::cout, measurement_rows(result.value(), format), layout);
    }
    return 0;
}

}  // namespace

void register_calibrate_command(CLI::App& app, Commands& c) {
    auto& k = c.calibrate_options;
    c.calibrate = add_command(app, "calibrate",
                              "Build a kernel cycle calibration database from profiles of a build.",
                              "quarn-profile calibrate run1.json run2.json --target board-a "
                              "--build-id 4f2a --format json");
    c.calibrate->add_option("PROFILE", k.profiles, "Profile documents, or - for standard input");
    add_output_options(*c.calibrate, k.output);
    add_threads_option(*c.calibrate);
    c.calibrate->add_option("--target", k.target, "Name of the target the profiles ran on")
        ->type_name("NAME")
        ->required();
    c.calibrate->add_option("--build-id", k.build_id, "Identifier of the build profiled")
        ->type_name("ID")
        ->required();
}

int run_calibrate_command(const Commands& c) {
    return run_calibrate(c.calibrate_options);
}

}  // namespace quarn_cli
