/*
 * Builds a calibration database from profile documents, or merges partials that were written
 * earlier. gather reads the PROFILE arguments in order. It turns each profile into a partial at
 * once, or reads a stored partial, and merges each into one running partial while keeping one
 * clock description per file. run_calibrate then either writes that partial's bytes for a later
 * --merge, or finishes it with --target and --build-id and prints the database as JSON, a table or
 * CSV.
 */
#include "calibrate_command.hpp"

#include <iostream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "command_support.hpp"
#include "progress.hpp"
#include "quarn_io/calibration_partial_file.hpp"
#include "quarn_io/output_file.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_output/results.hpp"
#include "quarn_profile/calibration.hpp"
#include "quarn_profile/calibration_parts.hpp"

namespace quarn_cli {

namespace {

using quarn_io::JsonArray;
using quarn_io::JsonObject;
using quarn_io::JsonValue;
using quarn_package::profile::CompactProfile;

// Builds one flat row per measurement, in database order. Each row holds the kernel and dimensions
// columns from key_columns, then every member of the measurement's JSON object except its first,
// moved over in order.
JsonArray measurement_rows(const quarn_profile::CalibrationDatabase& database, Format format) {
    JsonArray rows;
    for (const auto& measurement : database.measurements) {
        auto members = std::get<JsonObject>(quarn_io::to_json(measurement).value);
        JsonObject row = key_columns(measurement.key, format);
        row.insert(row.end(), std::make_move_iterator(members.begin() + 1),
                   std::make_move_iterator(members.end()));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The input of `calibrate`, one file at a time: each profile reduced to its
// partial as soon as it is read (and then dropped), or each partial read,
// merged in order into one partial. `clocks` describes each file's clock for
// the message of differing clocks.
struct Gathered {
    quarn_profile::CalibrationPartial partial;
    std::vector<std::string> clocks;
};

// Gives the per-file text for the differing-clocks message: "no profiles" without a clock,
// "several clocks" when the inputs disagreed, otherwise the frequency, e.g. 100000000 gives
// "100000000 Hz".
std::string clock_text(const quarn_profile::CalibrationPartial& partial) {
    if (!partial.clock_hz) {
        return "no profiles";
    }
    return partial.clocks_differ ? "several clocks" : std::to_string(*partial.clock_hz) + " Hz";
}

// For "-", all of standard input is read into memory before it is parsed as a partial.
quarn_profile::CalibrationPartial read_partial(const std::string& path) {
    if (path == "-") {
        const std::string bytes(std::istreambuf_iterator<char>(std::cin), {});
        return quarn_io::parse_calibration_partial(bytes);
    }
    return quarn_io::read_calibration_partial_file(path);
}

// Keeps argument order throughout, so clocks[i] always describes o.profiles[i]. Without --merge, a
// loaded profile lives only inside the read lambda, so at most one profile is held at a time.
Gathered gather(const CalibrateOptions& o) {
    Gathered gathered;
    gathered.clocks.reserve(o.profiles.size());
    FileProgress progress(o.profiles.size(), o.merge ? "merging partials" : "calibrating");
    for (const auto& path : o.profiles) {
        const auto read = [&o, &path] {
            if (o.merge) {
                return read_partial(path);
            }
            const CompactProfile profile = load_profile(path);
            // The one-element span makes partial_calibration see this file's profile alone.
            return quarn_profile::partial_calibration(std::span<const CompactProfile>(&profile, 1));
        };
        // A profile alone is refused in the reader's words, as every command
        // refuses it; a partial's message is a place in binary bytes, which
        // says nothing without the file, so partials are always named.
        quarn_profile::CalibrationPartial part =
            o.merge || o.profiles.size() > 1 ? naming_refused(path, read) : read();
        gathered.clocks.push_back(clock_text(part));
        // Merges in argument order, starting from the default-constructed partial.
        gathered.partial =
            quarn_profile::merge_partials(std::move(gathered.partial), std::move(part));
        progress.advance();
    }
    progress.finish();
    return gathered;
}

int run_calibrate(const CalibrateOptions& o) {
    read_standard_input_once(o.profiles, "the PROFILE arguments");
    const Format format = format_of(o.output);
    // This database with one default measurement exists only to supply the row's field names. It
    // lets --columns and --format fail before any slow read.
    quarn_profile::CalibrationDatabase example;
    example.measurements.emplace_back();
    const Layout layout =
        list_layout(o.output, field_names(measurement_rows(example, format).front()));
    Gathered gathered = gather(o);
    // With --partial-out, the partial's bytes are the whole output and the command ends here, so
    // --target and --build-id go unused.
    if (!o.partial_out.empty()) {
        const std::string bytes = quarn_io::calibration_partial_bytes(gathered.partial);
        if (o.partial_out == "-") {
            std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        } else {
            quarn_io::write_file(o.partial_out, [&](std::ostream& out) {
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            });
        }
        return 0;
    }
    const auto result = quarn_profile::finish_calibration(gathered.partial, o.target, o.build_id);
    if (!result.has_value()) {
        std::cerr << "error: " << result.error().message;
        if (result.error().code == quarn_profile::CalibrationErrorCode::ClockFrequenciesDiffer) {
            // The fixed text first, for scripts; then which file has which clock.
            for (std::size_t i = 0; i < gathered.clocks.size(); ++i) {
                // The indexes line up because gather pushed one clock per path, e.g. ": a.json
                // 100000000 Hz, b.json 50000000 Hz".
                std::cerr << (i == 0 ? ": " : ", ") << o.profiles[i] << " " << gathered.clocks[i];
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
            // A table is headed by the database's first four top-level members as a record; CSV
            // gets only the measurement list.
            write_record(std::cout, format, JsonObject(members.begin(), members.begin() + 4));
            std::cout << '\n';
        }
        write_list(std::cout, measurement_rows(result.value(), format), layout);
    }
    return 0;
}

}  // namespace

std::string dimensions_text(const quarn_profile::CalibrationKey& key) {
    std::string text;
    for (const auto& [name, value] : key.dimensions) {
        text += (text.empty() ? "" : ", ") + name + "=" + value;
    }
    return text;
}

// Uses the key's JSON members by position: the first as the kernel, the second as the dimensions.
// For CSV the dimensions are compacted to one JSON text so the cell keeps its structure.
JsonObject key_columns(const quarn_profile::CalibrationKey& key, Format format) {
    auto members = std::get<JsonObject>(quarn_io::to_json(key).value);
    const std::string dimensions =
        format == Format::Csv ? quarn_io::to_compact_json(members[1].second) : dimensions_text(key);
    return JsonObject{{"kernel", std::move(members[0].second)},
                      {"dimensions", JsonValue(dimensions)}};
}

// Fills c.calibrate_options, which run_calibrate_command later reads. The parser requires --target
// and --build-id even with --partial-out.
void register_calibrate_command(CLI::App& app, Commands& c) {
    auto& k = c.calibrate_options;
    c.calibrate = add_command(app, "calibrate",
                              "Build a kernel cycle calibration database from profiles of a build.",
                              "quarn-profile calibrate run1.json run2.json --target board-a "
                              "--build-id 4f2a --format json");
    c.calibrate->add_option("PROFILE", k.profiles,
                            "Profile documents (partials with --merge), or - for standard input");
    add_output_options(*c.calibrate, k.output);
    add_threads_option(*c.calibrate);
    c.calibrate
        ->add_option("--target", k.target,
                     "Name of the target the profiles ran on (ignored with --partial-out)")
        ->type_name("NAME")
        ->required();
    c.calibrate
        ->add_option("--build-id", k.build_id,
                     "Identifier of the build profiled (ignored with --partial-out)")
        ->type_name("ID")
        ->required();
    c.calibrate
        ->add_option("--partial-out", k.partial_out,
                     "Write the partial of the inputs to FILE (- for standard output) instead "
                     "of a database, for a later --merge")
        ->type_name("FILE");
    c.calibrate->add_flag("--merge", k.merge,
                          "The inputs are partials written by --partial-out: merge them");
}

int run_calibrate_command(const Commands& c) {
    return run_calibrate(c.calibrate_options);
}

}  // namespace quarn_cli
