// The Python extension: profiles read and analysed in C++, handed to Python
// as the tool's own JSON documents (so that every figure is the tool's, bit
// for bit) and as column arrays that view the profile's memory.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "options.hpp"
#include "quarn_io/calibration_partial_file.hpp"
#include "quarn_io/calibration_reader.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_output/calibration_drift_results.hpp"
#include "quarn_output/compare_results.hpp"
#include "quarn_output/field_kinds.hpp"
#include "quarn_output/json_value.hpp"
#include "quarn_output/results.hpp"
#include "quarn_package/profile.hpp"
#include "quarn_profile/calibration.hpp"
#include "quarn_profile/calibration_drift.hpp"
#include "quarn_profile/calibration_parts.hpp"
#include "quarn_profile/compare.hpp"
#include "quarn_profile/critical_path.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_profile/rank_test.hpp"
#include "quarn_profile/time_base.hpp"
#include "quarn_synth/synthetic_profile.hpp"

namespace nb = nanobind;

namespace {

using quarn_package::profile::CompactProfile;

// The compact records, owned by the Python object that wraps them; arrays
// that view their samples keep that object alive.
struct Profile {
    // Filled once by read_file, parse or synth; the views of _tile_arrays point straight into its
    // sample storage.
    CompactProfile records;
};

// The document the tool writes with --format json, and the kind of each of
// its fields (`field_kinds`, as JSON), with which the package types what it
// parses: the document alone writes a whole double as an integer.
using Document = std::pair<std::string, std::string>;

// `value` as a `Document`. `example`, when given, is a result of the same type with a record in
// every list (see `example_of`): it describes the fields of a list this result leaves empty, so
// that the list's frame still has its columns.
Document document(const quarn_io::JsonValue& value, const quarn_io::JsonValue* example = nullptr) {
    // The JSON is written by the tool's own writer, newline included, and paired with the field
    // kinds as compact JSON.
    std::ostringstream out;
    quarn_io::write_json(out, value);
    out << '\n';
    // Given an example, the kinds come from value and example together, so a list left empty in
    // value still gets its fields' kinds.
    const quarn_io::JsonValue kinds =
        example != nullptr ? quarn_io::field_kinds(value, *example) : quarn_io::field_kinds(value);
    return {out.str(), quarn_io::to_compact_json(kinds)};
}

// `make()`'s result as a document, made once: results of a type with one
// default record in every list.
template <class Make>
const quarn_io::JsonValue& example_of(Make make) {
    // Each lambda handed in has its own type, so every example function gets its own static. It is
    // built on the first call and then shared.
    static const quarn_io::JsonValue example = quarn_io::to_json(make());
    return example;
}

// One group and one sample, so the kinds describe both lists.
const quarn_io::JsonValue& query_example() {
    return example_of([] {
        quarn_profile::QueryReport report;
        report.groups.resize(1);
        report.samples.resize(1);
        return report;
    });
}

// A single default boundary describes the fields of every boundary.
const quarn_io::JsonValue& boundaries_example() {
    return example_of([] { return std::vector<quarn_profile::ExchangeBoundary>(1); });
}

const quarn_io::JsonValue& phases_example() {
    return example_of([] {
        std::vector<quarn_profile::phases::PhaseWork> phases(1);
        phases[0].kernels.resize(1);
        phases[0].late_tile_kernels.resize(1);
        // The optional exchange is set so that its fields appear among the kinds.
        phases[0].exchange = quarn_profile::ExchangeBoundary{};
        return phases;
    });
}

// With the arrivals, which the document holds when asked for.
const quarn_io::JsonValue& critical_path_example() {
    // Not made through example_of, because the arrivals are added to the object by hand, just as
    // critical_path adds them when asked.
    static const quarn_io::JsonValue example = [] {
        quarn_profile::CriticalPathReport report;
        report.barriers.resize(1);
        report.barriers[0].delay_costs.resize(1);
        report.categories.resize(1);
        report.tiles.resize(1);
        report.arrivals.entries.resize(1);
        // The row bounds span the single entry, so the arrivals have a row to describe.
        report.arrivals.row_begin = {0, 1};
        quarn_io::JsonValue value = quarn_io::to_json(report);
        // std::get throws std::bad_variant_access if to_json gives anything but an object.
        std::get<quarn_io::JsonObject>(value.value)
            .emplace_back("arrivals", quarn_io::to_json(report.arrivals));
        return value;
    }();
    return example;
}

// The optional figures are set so that their fields show in the kinds.
const quarn_io::JsonValue& comparison_example() {
    return example_of([] {
        quarn_profile::RunComparison comparison;
        comparison.span_ms = quarn_profile::FigureChange{};
        comparison.groups.resize(1);
        comparison.supersteps.resize(1);
        comparison.supersteps[0].exchange_occupancy = quarn_profile::FigureChange{};
        comparison.contributions.resize(1);
        return comparison;
    });
}

// One measurement, so the measurement list has its columns.
const quarn_io::JsonValue& database_example() {
    return example_of([] {
        quarn_profile::CalibrationDatabase database;
        database.measurements.resize(1);
        return database;
    });
}

// One key, so the key list has its columns.
const quarn_io::JsonValue& drift_example() {
    return example_of([] {
        quarn_profile::CalibrationComparison comparison;
        comparison.keys.resize(1);
        return comparison;
    });
}

// A refused input of a call that takes several, with the name the caller
// knows it by (its path, or base or candidate), as the tool names the file.
struct NamedReadError {
    // The name the caller knows the input by: a path, or base or candidate, or parts[i].
    std::string name;
    // Kept whole, so the translator can still report its pointer, position and detail.
    quarn_io::ProfileReadError refused;
};

// `read()`, whose ProfileReadError names the input `name`, unless its
// message does already (a file that cannot be read is refused by its path).
template <typename Read>
auto named(const std::string& name, Read read) {
    // Only a ProfileReadError is caught; other exceptions pass through untouched.
    try {
        return read();
    } catch (const quarn_io::ProfileReadError& refused) {
        // The error is rethrown as it stands only when it has no pointer and no position and its
        // message already holds the name, as when a file is refused by its path. Every other
        // refusal is wrapped with the name.
        if (refused.pointer().empty() && !refused.position() &&
            std::string_view(refused.what()).find(name) != std::string_view::npos) {
            throw;
        }
        throw NamedReadError{name, refused};
    }
}

void raise_profile_error(const quarn_io::ProfileReadError& refused, const std::string& prefix) {
    // The GIL is taken for the Python calls below; taking it while it is already held is allowed.
    nb::gil_scoped_acquire gil;
    // The exception class is looked up at raise time in the package's Python module, so that
    // module must be importable.
    const nb::object type = nb::module_::import_("quarn_profile._errors").attr("ProfileError");
    nb::object line = nb::none();
    nb::object column = nb::none();
    // Line and column stay None when the refusal has no position.
    if (refused.position()) {
        line = nb::int_(refused.position()->line);
        column = nb::int_(refused.position()->column);
    }
    const std::string message = prefix + refused.what();
    // The arguments go in this order: message, pointer, line, column, detail.
    const nb::object instance = type(nb::str(message.c_str()), nb::str(refused.pointer().c_str()),
                                     line, column, nb::str(refused.detail().c_str()));
    // Only the Python error indicator is set; the translator then returns normally, and the call
    // reports this error.
    PyErr_SetObject(type.ptr(), instance.ptr());
}

// A refused document becomes quarn_profile.ProfileError, a ValueError that
// carries the tool's message and the place.
void translate_read_error(const std::exception_ptr& error, void* /*payload*/) {
    // The rethrow recovers the exception's type. An exception of neither type propagates out of
    // the translator, and nanobind hands it to its other translators.
    try {
        std::rethrow_exception(error);
    } catch (const quarn_io::ProfileReadError& refused) {
        raise_profile_error(refused, "");
    } catch (const NamedReadError& refused) {
        // A named refusal gets "name: " before the tool's message.
        raise_profile_error(refused.refused, refused.name + ": ");
    }
}

// The total over all tiles, used both as a property and to size the columns of _placed.
std::uint64_t sample_count(const CompactProfile& profile) {
    std::uint64_t count = 0;
    for (const auto& tile : profile.tiles) {
        count += tile.samples.size();
    }
    return count;
}

// The calibration partial of one profile, in its file form.
std::string partial_bytes(const CompactProfile& profile) {
    // The one profile is viewed as a span of length one, so it goes through the same path as
    // several.
    return quarn_io::calibration_partial_bytes(
        quarn_profile::partial_calibration(std::span<const CompactProfile>(&profile, 1)));
}

// A usage mistake named after the keyword argument, as Python callers expect.
[[noreturn]] void bad_argument(const std::string& name, const std::string& text) {
    // nb::value_error reaches Python as ValueError.
    throw nb::value_error((name + ": " + text).c_str());
}

// Each string option is parsed with the command line's own parsers, and a bad one raises
// ValueError naming its keyword.
quarn_profile::Query build_query(
    const std::optional<std::string>& kind, const std::optional<std::string>& kernel,
    const std::optional<std::string>& operation, const std::vector<std::uint32_t>& tiles,
    const std::vector<std::uint32_t>& phases,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& metadata,
    const std::string& group_by, const std::optional<std::string>& metadata_key,
    const std::string& sort_by, std::optional<std::uint64_t> limit, std::uint64_t sample_limit,
    std::optional<std::uint64_t> at_offset, bool shared_clock) {
    quarn_profile::Query query;
    const auto grouping = quarn_cli::parse_group_by(group_by);
    if (!grouping) {
        bad_argument(
            "group_by",
            "expected kind, kernel, operation, phase, tile or metadata, got '" + group_by + "'");
    }
    query.group_by = *grouping;
    const auto order = quarn_cli::parse_sort_by(sort_by);
    if (!order) {
        bad_argument("sort_by",
                     "expected phase-cycles, work-cycles, maximum-cycles, samples, name or "
                     "execution, got '" +
                         sort_by + "'");
    }
    query.sort_by = *order;
    if (kind) {
        // An unknown kind parses to empty and is refused below.
        query.kind = quarn_cli::parse_kind(*kind);
        if (!query.kind) {
            bad_argument(
                "kind", "expected exchange, compute, synchronization or idle, got '" + *kind + "'");
        }
    }
    query.kernel = kernel;
    query.operation_contains = operation;
    query.tiles.insert(tiles.begin(), tiles.end());
    query.phases.insert(phases.begin(), phases.end());
    for (const auto& [name, value] : metadata) {
        query.metadata.push_back({name, value});
    }
    // metadata_key must be given exactly when grouping by metadata; both mismatches are refused.
    if (query.group_by == quarn_profile::GroupBy::Metadata && !metadata_key) {
        bad_argument("metadata_key", "group_by='metadata' needs metadata_key");
    }
    if (query.group_by != quarn_profile::GroupBy::Metadata && metadata_key) {
        bad_argument("metadata_key", "is used only with group_by='metadata'");
    }
    if (metadata_key) {
        query.metadata_key = *metadata_key;
    }
    // limit, sample_limit and at_offset pass through unchecked.
    query.limit = limit;
    query.sample_limit = sample_limit;
    query.at_offset = at_offset;
    query.shared_clock = shared_clock;
    return query;
}

}  // namespace

// Defines the _core module: the Profile class with its analyses, and the module-level functions
// that read, compare and calibrate.
NB_MODULE(_core, m) {
    m.doc() = "The C++ core of quarn_profile: reading, analyses, column views.";
    // From here on, every ProfileReadError or NamedReadError that leaves a bound function becomes
    // ProfileError.
    nb::register_exception_translator(translate_read_error);

    nb::class_<Profile>(m, "Profile")
        .def_prop_ro("clock_hz", [](const Profile& p) { return p.records.clock_hz; })
        .def_prop_ro("tile_count", [](const Profile& p) { return p.records.tiles.size(); })
        .def_prop_ro("sample_count", [](const Profile& p) { return sample_count(p.records); })
        .def("_step_table",
             [](const Profile& p) {
                 // Per step: kind code, phase, epoch, local index, operation,
                 // kernel, metadata pairs, exchange event cycles.
                 nb::list rows;
                 // Strings are passed as bytes rather than str, so names that are not valid UTF-8
                 // still cross unchanged.
                 for (const auto& step : p.records.steps) {
                     nb::list metadata;
                     for (const auto& entry : step.metadata) {
                         metadata.append(
                             nb::make_tuple(nb::bytes(entry.name.data(), entry.name.size()),
                                            nb::bytes(entry.value.data(), entry.value.size())));
                     }
                     // The kind goes out as its integer code.
                     rows.append(nb::make_tuple(
                         static_cast<int>(step.kind), step.phase, step.epoch, step.local_index,
                         nb::bytes(step.operation.data(), step.operation.size()),
                         nb::bytes(step.kernel.data(), step.kernel.size()), metadata,
                         step.exchange_event_cycles));
                 }
                 return rows;
             })
        .def("_tile_arrays",
             [](nb::handle self) {
                 // Each tile's samples are one block of packed (step, start,
                 // end) words: three strided views of it, without a copy.
                 const Profile& p = nb::cast<const Profile&>(self);
                 using View = nb::ndarray<nb::numpy, const std::uint32_t, nb::ndim<1>>;
                 nb::list tiles;
                 for (const auto& tile : p.records.tiles) {
                     const std::size_t n = tile.samples.size();
                     // The samples are read as three uint32 words apiece; with a stride of 3
                     // elements, a view starting at word 0, 1 or 2 picks step, start or end.
                     const auto* words =
                         reinterpret_cast<const std::uint32_t*>(tile.samples.data());
                     static_assert(sizeof(quarn_package::profile::CompactSample) ==
                                   3 * sizeof(std::uint32_t));
                     tiles.append(nb::make_tuple(tile.physical_tile, View(words, {n}, self, {3}),
                                                 View(words + 1, {n}, self, {3}),
                                                 View(words + 2, {n}, self, {3})));
                 }
                 return tiles;
             })
        .def(
            "_placed",
            [](const Profile& p, bool shared_clock) {
                // Every sample's columns, contiguous as data frames and Arrow
                // need them, computed in one pass in tile order: the tile's
                // index, the step index and readings (copied once out of the
                // packed form), the offset on the timeline and the length.
                const std::uint64_t n = sample_count(p.records);
                // Six arrays of n elements each are allocated before the GIL is released; each one
                // is later owned by a capsule that deletes it.
                auto* tile_index = new std::uint32_t[n];
                auto* step = new std::uint32_t[n];
                auto* start = new std::uint32_t[n];
                auto* end = new std::uint32_t[n];
                auto* offset = new std::uint64_t[n];
                auto* length = new std::uint32_t[n];
                {
                    // The fill runs without the GIL, since it touches only the profile and these
                    // C++ arrays.
                    nb::gil_scoped_release release;
                    // The origin and crop that offsets are placed against depend on shared_clock.
                    const auto timeline = quarn_profile::analysis_timeline(p.records, shared_clock);
                    std::uint64_t at = 0;
                    for (std::size_t t = 0; t < p.records.tiles.size(); ++t) {
                        for (const auto& sample : p.records.tiles[t].samples) {
                            const std::uint32_t cycles = quarn_profile::duration(sample);
                            tile_index[at] = static_cast<std::uint32_t>(t);
                            step[at] = sample.step;
                            start[at] = sample.start_cycle;
                            end[at] = sample.end_cycle;
                            // Only the placed offset is kept; the length stored is the whole
                            // duration, not the cropped one.
                            offset[at] =
                                quarn_profile::place_interval(sample.start_cycle, cycles,
                                                              timeline.origin, timeline.crop)
                                    .offset;
                            length[at] = cycles;
                            ++at;
                        }
                    }
                }
                // Each array owns its buffer through a capsule, so the memory is freed with the
                // last NumPy reference.
                const auto column = [n](auto* data) {
                    using Value = std::remove_pointer_t<decltype(data)>;
                    nb::capsule owner(data,
                                      [](void* q) noexcept { delete[] static_cast<Value*>(q); });
                    return nb::ndarray<nb::numpy, Value, nb::ndim<1>>(data, {n}, owner);
                };
                return nb::make_tuple(column(tile_index), column(step), column(start), column(end),
                                      column(offset), column(length));
            },
            nb::arg("shared_clock"))
        .def(
            "query",
            [](const Profile& p, std::optional<std::string> kind, std::optional<std::string> kernel,
               std::optional<std::string> operation, std::vector<std::uint32_t> tiles,
               std::vector<std::uint32_t> phases,
               std::vector<std::pair<std::string, std::optional<std::string>>> metadata,
               std::string group_by, std::optional<std::string> metadata_key, std::string sort_by,
               std::optional<std::uint64_t> limit, std::uint64_t sample_limit,
               std::optional<std::uint64_t> at_offset, bool shared_clock) {
                // Argument errors are raised here, before any analysis runs.
                const auto query = build_query(kind, kernel, operation, tiles, phases, metadata,
                                               group_by, metadata_key, sort_by, limit, sample_limit,
                                               at_offset, shared_clock);
                // The GIL stays released through both the query and the JSON writing, since
                // document touches no Python object.
                nb::gil_scoped_release release;
                return document(quarn_io::to_json(quarn_profile::query(p.records, query)),
                                &query_example());
            },
            nb::arg("kind").none(), nb::arg("kernel").none(), nb::arg("operation").none(),
            nb::arg("tiles"), nb::arg("phases"), nb::arg("metadata"), nb::arg("group_by"),
            nb::arg("metadata_key").none(), nb::arg("sort_by"), nb::arg("limit").none(),
            nb::arg("sample_limit"), nb::arg("at_offset").none(), nb::arg("shared_clock"))
        .def("exchange_boundaries",
             [](const Profile& p) {
                 // Passing the example keeps the columns even when the profile has no boundaries.
                 nb::gil_scoped_release release;
                 return document(quarn_io::to_json(quarn_profile::exchange_boundaries(p.records)),
                                 &boundaries_example());
             })
        .def("exchange_activity_summary",
             [](const Profile& p) {
                 nb::gil_scoped_release release;
                 // No example is passed, so the kinds come from this result alone.
                 return document(
                     quarn_io::to_json(quarn_profile::exchange_activity_summary(p.records)));
             })
        .def(
            "critical_path",
            [](const Profile& p, bool shared_clock, bool arrivals) {
                nb::gil_scoped_release release;
                quarn_profile::CriticalPathOptions options;
                options.shared_clock = shared_clock;
                const auto path = quarn_profile::critical_path(p.records, options);
                quarn_io::JsonValue value = quarn_io::to_json(path);
                // Arrivals are added only when asked for, under the same key the example uses.
                if (arrivals) {
                    std::get<quarn_io::JsonObject>(value.value)
                        .emplace_back("arrivals", quarn_io::to_json(path.arrivals));
                }
                return document(value, &critical_path_example());
            },
            nb::arg("shared_clock"), nb::arg("arrivals"))
        .def(
            "phase_work",
            [](const Profile& p, bool shared_clock) {
                nb::gil_scoped_release release;
                return document(
                    quarn_io::to_json(quarn_profile::phases::phase_work(p.records, shared_clock)),
                    &phases_example());
            },
            nb::arg("shared_clock"));

    // Compares two profiles under the same group_by and metadata_key rules as query, and returns
    // the comparison as a document.
    m.def(
        "compare",
        [](const Profile& base, const Profile& candidate, const std::string& group_by,
           std::optional<std::string> metadata_key, double alpha, double threshold,
           bool shared_clock) {
            quarn_profile::CompareOptions options;
            const auto grouping = quarn_cli::parse_group_by(group_by);
            if (!grouping) {
                bad_argument("group_by",
                             "expected kind, kernel, operation, phase, tile or "
                             "metadata, got '" +
                                 group_by + "'");
            }
            options.group_by = *grouping;
            if (options.group_by == quarn_profile::GroupBy::Metadata && !metadata_key) {
                bad_argument("metadata_key", "group_by='metadata' needs metadata_key");
            }
            if (options.group_by != quarn_profile::GroupBy::Metadata && metadata_key) {
                bad_argument("metadata_key", "is used only with group_by='metadata'");
            }
            // The test is written as a negated range so that NaN fails it too, since every
            // comparison with NaN is false.
            if (!(alpha >= 0.0 && alpha <= 1.0)) {
                bad_argument("alpha", "expected a probability from 0 to 1");
            }
            // NaN fails the first test and infinity fails the second.
            if (!(threshold >= 0.0) || !std::isfinite(threshold)) {
                bad_argument("threshold", "expected a non-negative fraction");
            }
            options.metadata_key = metadata_key;
            options.alpha = alpha;
            options.noise_threshold = threshold;
            options.shared_clock = shared_clock;
            // Every check runs before the GIL is released.
            nb::gil_scoped_release release;
            return document(quarn_io::to_json(quarn_profile::compare_profiles(
                                base.records, candidate.records, options)),
                            &comparison_example());
        },
        nb::arg("base"), nb::arg("candidate"), nb::arg("group_by"), nb::arg("metadata_key").none(),
        nb::arg("alpha"), nb::arg("threshold"), nb::arg("shared_clock"));
    // The arrays are copied into vectors of uint64 when the call converts them.
    m.def(
        "mann_whitney_u",
        [](const std::vector<std::uint64_t>& base, const std::vector<std::uint64_t>& candidate) {
            const auto test = quarn_profile::mann_whitney_u(base, candidate);
            return nb::make_tuple(test.u, test.p_value, test.exact);
        },
        nb::arg("base"), nb::arg("candidate"),
        "The Mann-Whitney U of base against candidate: (u, two-sided p-value or None, exact).");
    m.def(
        "read_file",
        [](const std::string& path) {
            // The unique_ptr frees the Profile if reading throws; release then hands it to Python,
            // which owns it through take_ownership.
            auto profile = std::make_unique<Profile>();
            {
                nb::gil_scoped_release release;
                profile->records = quarn_io::read_compact_profile_file(path);
            }
            return profile.release();
        },
        nb::arg("path"), nb::rv_policy::take_ownership);
    m.def(
        "parse",
        [](nb::bytes data) {
            auto profile = std::make_unique<Profile>();
            // The view points into the bytes object, which the caller keeps alive for the length
            // of the call.
            const std::string_view text(data.c_str(), data.size());
            {
                nb::gil_scoped_release release;
                profile->records = quarn_io::parse_compact_profile(text);
            }
            return profile.release();
        },
        nb::arg("data"), nb::rv_policy::take_ownership);
    // Builds a profile from a seed and a shape, without reading any file.
    m.def(
        "synth",
        [](std::uint64_t seed, std::uint32_t tiles, std::uint64_t samples, std::uint64_t clock_hz) {
            auto profile = std::make_unique<Profile>();
            quarn_synth::SyntheticShape shape;
            shape.seed = seed;
            shape.tiles = tiles;
            shape.samples = samples;
            shape.clock_hz = clock_hz;
            {
                nb::gil_scoped_release release;
                profile->records = quarn_synth::synthetic_profile(shape);
            }
            return profile.release();
        },
        nb::arg("seed"), nb::arg("tiles"), nb::arg("samples"), nb::arg("clock_hz"),
        nb::rv_policy::take_ownership);
    m.def(
        "calibrate",
        [](const std::vector<const Profile*>& profiles, const std::string& target,
           const std::string& build_id) {
            // copies, result and error live outside the released block: they are filled without
            // the GIL and turned into Python values only after it is back.
            std::vector<CompactProfile> copies;
            Document result;
            std::optional<std::string> error;
            {
                nb::gil_scoped_release release;
                // Calibration takes a contiguous list; the profiles are copied
                // once, as the tool holds them.
                copies.reserve(profiles.size());
                for (const Profile* p : profiles) {
                    copies.push_back(p->records);
                }
                const auto database = quarn_profile::calibrate_profiles(
                    std::span<const CompactProfile>(copies), target, build_id);
                // A failed calibration comes back as its message, not as an exception.
                if (database.has_value()) {
                    result = document(quarn_io::to_json(database.value()), &database_example());
                } else {
                    error = database.error().message;
                }
            }
            // The pair is (document, None) on success, or (empty document, message) on failure.
            return std::make_pair(result, error);
        },
        nb::arg("profiles"), nb::arg("target"), nb::arg("build_id"));
    m.def(
        "compare_calibrations",
        [](nb::bytes base, nb::bytes candidate, double threshold, const std::string& base_name,
           const std::string& candidate_name) {
            // The same threshold check as compare, done while the GIL is held.
            if (!(threshold >= 0.0) || !std::isfinite(threshold)) {
                bad_argument("threshold", "expected a non-negative fraction");
            }
            const std::string_view base_text(base.c_str(), base.size());
            const std::string_view candidate_text(candidate.c_str(), candidate.size());
            nb::gil_scoped_release release;
            quarn_profile::CalibrationDriftOptions options;
            options.threshold = threshold;
            // Each parse is wrapped so that a refusal names base_name or candidate_name.
            auto old_database =
                named(base_name, [&] { return quarn_io::parse_calibration_database(base_text); });
            auto new_database = named(candidate_name, [&] {
                return quarn_io::parse_calibration_database(candidate_text);
            });
            return document(quarn_io::to_json(quarn_profile::compare_calibrations(
                                old_database, new_database, options)),
                            &drift_example());
        },
        nb::arg("base"), nb::arg("candidate"), nb::arg("threshold"), nb::arg("base_name"),
        nb::arg("candidate_name"));
    // Calibration in parts: partials cross the boundary in their file form,
    // bytes that pickle cheaply, so that workers can send them to each other.
    m.def(
        "calibration_partial_of_file",
        [](const std::string& path) {
            std::string bytes;
            {
                nb::gil_scoped_release release;
                // named gets the path, so a read error whose message already holds the path passes
                // through unchanged.
                bytes = partial_bytes(
                    named(path, [&] { return quarn_io::read_compact_profile_file(path); }));
            }
            return nb::bytes(bytes.data(), bytes.size());
        },
        nb::arg("path"));
    m.def(
        "calibration_partial_of_document",
        [](nb::bytes data) {
            const std::string_view text(data.c_str(), data.size());
            std::string bytes;
            {
                nb::gil_scoped_release release;
                bytes = partial_bytes(quarn_io::parse_compact_profile(text));
            }
            return nb::bytes(bytes.data(), bytes.size());
        },
        nb::arg("data"));
    m.def(
        "merge_calibration_partials",
        [](const std::vector<nb::bytes>& parts) {
            // The views are taken while the GIL is held; the bytes objects stay referenced through
            // parts.
            std::vector<std::string_view> views;
            views.reserve(parts.size());
            for (const nb::bytes& part : parts) {
                views.emplace_back(part.c_str(), part.size());
            }
            std::string bytes;
            {
                nb::gil_scoped_release release;
                quarn_profile::CalibrationPartial merged;
                for (std::size_t i = 0; i < views.size(); ++i) {
                    // The parts are folded into the running partial in order, starting from a
                    // default partial: three parts give merge(merge(merge(empty, p0), p1), p2). A
                    // refused part is named parts[i].
                    merged = quarn_profile::merge_partials(
                        std::move(merged), named("parts[" + std::to_string(i) + "]", [&] {
                            return quarn_io::parse_calibration_partial(views[i]);
                        }));
                }
                // The result goes back in file form, so it can be merged again or finished.
                bytes = quarn_io::calibration_partial_bytes(merged);
            }
            return nb::bytes(bytes.data(), bytes.size());
        },
        nb::arg("parts"));
    m.def(
        "finish_calibration",
        [](nb::bytes part, const std::string& target, const std::string& build_id) {
            const std::string_view view(part.c_str(), part.size());
            Document result;
            std::optional<std::string> error;
            {
                nb::gil_scoped_release release;
                // A partial that cannot be parsed raises ProfileError without a name; a failed
                // finish returns its message, as calibrate does.
                const auto database = quarn_profile::finish_calibration(
                    quarn_io::parse_calibration_partial(view), target, build_id);
                if (database.has_value()) {
                    result = document(quarn_io::to_json(database.value()), &database_example());
                } else {
                    error = database.error().message;
                }
            }
            return std::make_pair(result, error);
        },
        nb::arg("part"), nb::arg("target"), nb::arg("build_id"));
}
