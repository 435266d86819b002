// quarn-bench: the cost per sample of every analysis and of the reader, on
// synthetic profiles of 100k, 1M and 10M samples over 1472 tiles, in both
// profile forms, next to a floor pass that only touches every sample once.
//
// Every benchmark reports items_per_second (samples) and `ns_per_sample`
// (shown in seconds with an SI prefix: "2.5n" is 2.5 ns). The reading
// benchmarks add bytes_per_second and the peak resident memory of a fresh
// process that reads the same document; the query benchmarks add the peak
// resident memory that one query adds, measured in a fresh process too.
//
// Profiles are generated once per size and kept while that size's benchmarks
// run; the per-sample form of a 10M profile alone takes several GB, so only
// one size, and only one of its large forms, is held at a time. Registration
// order groups each size's benchmarks; random interleaving still measures the
// same, but rebuilds profiles whenever the size changes.
//
//   quarn-bench [google benchmark flags]
//   quarn-bench --measure-read compact|report FILE   (internal: one measured read)
//   quarn-bench --measure-queries compact|report SAMPLES
//                                    (internal: every query case, measured once)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarn_io/profile_reader.hpp"
#include "quarn_io/profile_writer.hpp"
#include "quarn_package/profile.hpp"
#include "quarn_profile/calibration.hpp"
#include "quarn_profile/calibration_parts.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/compare.hpp"
#include "quarn_profile/critical_path.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_synth/candidate_run.hpp"
#include "quarn_synth/synthetic_profile.hpp"
#include "quarn_trace/timeline_export.hpp"

extern char** environ;

namespace {

namespace qp = quarn_package::profile;

constexpr std::uint32_t bench_tiles = 1472;
constexpr std::array<std::uint64_t, 3> bench_sizes{100'000, 1'000'000, 10'000'000};
constexpr std::uint64_t main_seed = 1;
// Calibration measures one build over several runs: four profiles of a
// quarter of the size each, so that every size still counts its samples once.
constexpr std::array<std::uint64_t, 4> calibration_seeds{11, 12, 13, 14};

// Every analysis takes both forms; a form that lost an overload would
// silently benchmark a conversion instead, so both are checked here.

template <class Profile>
concept Analysable = requires(const Profile& profile, const quarn_profile::Query& query,
                              std::span<const Profile> profiles) {
    quarn_profile::query(profile, query);
    quarn_profile::exchange_boundaries(profile);
    quarn_profile::exchange_activity_summary(profile);
    quarn_profile::phases::phase_work(profile, true);
    quarn_profile::critical_path(profile);
    quarn_profile::calibrate_profiles(profiles, "bench", "bench");
};
static_assert(Analysable<qp::CompactProfile>);
static_assert(Analysable<qp::ProfileReport>);

// ---------------------------------------------------------------------------
// Profiles of one size, built on first use.

struct SizeData {
    std::uint64_t samples = 0;
    qp::CompactProfile compact;
    std::optional<qp::ProfileReport> report;
    std::vector<qp::CompactProfile> calibration_compacts;
    std::vector<qp::ProfileReport> calibration_reports;
    std::optional<qp::CompactProfile> disordered_end;
};

std::unique_ptr<SizeData>& current_data() {
    static std::unique_ptr<SizeData> data;
    return data;
}

qp::CompactProfile generate(std::uint64_t seed, std::uint64_t samples) {
    return quarn_synth::synthetic_profile(quarn_synth::SyntheticShape{
        .seed = seed, .tiles = bench_tiles, .samples = samples, .clock_hz = 1'330'000'000});
}

SizeData& data_for(std::uint64_t samples) {
    auto& data = current_data();
    if (!data || data->samples != samples) {
        data.reset();  // free the previous size before building the next
        data = std::make_unique<SizeData>();
        data->samples = samples;
        data->compact = generate(main_seed, samples);
    }
    return *data;
}

const std::vector<qp::CompactProfile>& calibration_compacts(std::uint64_t samples) {
    SizeData& data = data_for(samples);
    if (data.calibration_compacts.empty()) {
        for (const std::uint64_t seed : calibration_seeds) {
            data.calibration_compacts.push_back(generate(seed, samples / calibration_seeds.size()));
        }
    }
    return data.calibration_compacts;
}

// The per-sample forms are the large ones: the whole report and the four
// calibration reports are never held together.
const qp::ProfileReport& report_for(std::uint64_t samples) {
    SizeData& data = data_for(samples);
    if (!data.report) {
        data.calibration_reports = {};
        data.report.emplace(quarn_profile::expand(data.compact));
    }
    return *data.report;
}

const std::vector<qp::ProfileReport>& calibration_reports(std::uint64_t samples) {
    SizeData& data = data_for(samples);
    if (data.calibration_reports.empty()) {
        data.report.reset();
        for (const qp::CompactProfile& compact : calibration_compacts(samples)) {
            data.calibration_reports.push_back(quarn_profile::expand(compact));
        }
    }
    return data.calibration_reports;
}

// The compact profile of `samples` with the last sample of its last tile
// starting one cycle before the sample it follows: no longer in lock step,
// which the critical path finds out at the run's very end.
const qp::CompactProfile& disordered_end_for(std::uint64_t samples) {
    SizeData& data = data_for(samples);
    if (!data.disordered_end) {
        data.disordered_end = data.compact;
        auto& last = data.disordered_end->tiles.back().samples;
        last.back().start_cycle = last[last.size() - 2].start_cycle - 1;
    }
    return *data.disordered_end;
}

template <class Profile>
const Profile& profile_for(std::uint64_t samples) {
    if constexpr (std::is_same_v<Profile, qp::CompactProfile>) {
        return data_for(samples).compact;
    } else {
        return report_for(samples);
    }
}

template <class Profile>
const std::vector<Profile>& calibration_profiles(std::uint64_t samples) {
    if constexpr (std::is_same_v<Profile, qp::CompactProfile>) {
        return calibration_compacts(samples);
    } else {
        return calibration_reports(samples);
    }
}

template <class Profile>
constexpr std::string_view form_name() {
    return std::is_same_v<Profile, qp::CompactProfile> ? "compact" : "report";
}

// ---------------------------------------------------------------------------
// Reporting

void report_samples(benchmark::State& state, std::uint64_t samples) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(samples));
    // Inverted rate: seconds per sample, so that the console shows "2.5n".
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(samples),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::string size_label(std::uint64_t samples) {
    if (samples % 1'000'000 == 0) {
        return std::to_string(samples / 1'000'000) + "M";
    }
    if (samples % 1'000 == 0) {
        return std::to_string(samples / 1'000) + "k";
    }
    return std::to_string(samples);
}

// ---------------------------------------------------------------------------
// Floors: the least any analysis must do, reading every sample's readings
// once. The wrap-safe duration keeps the loop from being optimised away and
// costs what every analysis pays anyway.

std::uint64_t floor_pass(const qp::CompactProfile& profile) {
    std::uint64_t total = 0;
    for (const auto& tile : profile.tiles) {
        for (const auto& sample : tile.samples) {
            total += static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
        }
    }
    return total;
}

std::uint64_t floor_pass(const qp::ProfileReport& report) {
    std::uint64_t total = 0;
    for (const auto& tile : report.tiles) {
        for (const auto& sample : tile.samples) {
            total += static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
        }
    }
    return total;
}

// ---------------------------------------------------------------------------
// The analyses

quarn_profile::Query metadata_query() {
    quarn_profile::Query query;
    query.group_by = quarn_profile::GroupBy::Metadata;
    query.metadata_key.emplace("rows");
    return query;
}

quarn_profile::Query filtered_query() {
    quarn_profile::Query query;
    query.kind = qp::StepKind::Compute;
    query.kernel.emplace("gemm_block");
    query.operation_contains.emplace("matmul");
    query.sample_limit = 100;
    return query;
}

quarn_profile::Query grouped_query(quarn_profile::GroupBy group_by) {
    quarn_profile::Query query;
    query.group_by = group_by;
    return query;
}

// The query benchmarks, FORM/NAME/SIZE: the default query groups by kernel
// and the metadata query by the key "rows", so that with the four
// `query_group_by_*` cases every grouping is measured without filters.
struct QueryCase {
    std::string name;
    quarn_profile::Query query;
};

const std::vector<QueryCase>& query_cases() {
    using quarn_profile::GroupBy;
    static const std::vector<QueryCase> cases{
        {"query_default", quarn_profile::Query{}},
        {"query_metadata", metadata_query()},
        {"query_filtered", filtered_query()},
        {"query_group_by_kind", grouped_query(GroupBy::Kind)},
        {"query_group_by_operation", grouped_query(GroupBy::Operation)},
        {"query_group_by_phase", grouped_query(GroupBy::Phase)},
        {"query_group_by_tile", grouped_query(GroupBy::Tile)},
    };
    return cases;
}

// Registers `body(profile)` as the benchmark FORM/NAME/SIZE.
template <class Profile, class Body>
void register_pass(std::uint64_t samples, const std::string& name, Body body) {
    const std::string full =
        std::string(form_name<Profile>()) + "/" + name + "/" + size_label(samples);
    benchmark::RegisterBenchmark(full.c_str(), [samples, body](benchmark::State& state) {
        const Profile& profile = profile_for<Profile>(samples);
        for (auto _ : state) {
            body(profile);
        }
        report_samples(state, samples);
    })->Unit(benchmark::kMillisecond);
}

// The bytes the records of the profile of `samples` in form `Profile` own
// (see `record_bytes`), counted once.
template <class Profile>
std::uint64_t profile_bytes(std::uint64_t samples);

// The resident memory one query adds at its peak, over the profile it reads,
// for every query case of one form and size; measured once, in a fresh
// process (see `measure_queries`).
std::uint64_t query_peak_bytes(std::string_view form, std::uint64_t samples,
                               const std::string& name);

// Registers the query case as the benchmark FORM/NAME/SIZE, with the
// query's peak memory as the counters `peak_bytes` and `peak_B_per_sample`.
template <class Profile>
void register_query(std::uint64_t samples, const QueryCase& query_case) {
    const std::string full =
        std::string(form_name<Profile>()) + "/" + query_case.name + "/" + size_label(samples);
    benchmark::RegisterBenchmark(full.c_str(), [samples, query_case](benchmark::State& state) {
        const Profile& profile = profile_for<Profile>(samples);
        for (auto _ : state) {
            benchmark::DoNotOptimize(quarn_profile::query(profile, query_case.query));
        }
        report_samples(state, samples);
        const auto peak =
            static_cast<double>(query_peak_bytes(form_name<Profile>(), samples, query_case.name));
        state.counters["peak_bytes"] = peak;
        state.counters["peak_B_per_sample"] = peak / static_cast<double>(samples);
        // What the profile itself holds, for the memory of a whole run.
        state.counters["profile_bytes"] = static_cast<double>(profile_bytes<Profile>(samples));
    })->Unit(benchmark::kMillisecond);
}

template <class Profile>
void register_floor(std::uint64_t samples) {
    register_pass<Profile>(samples, "floor", [](const Profile& profile) {
        benchmark::DoNotOptimize(floor_pass(profile));
    });
}

template <class Profile>
void register_analyses(std::uint64_t samples) {
    auto add = [samples](const std::string& name, auto body) {
        register_pass<Profile>(samples, name, body);
    };
    for (const QueryCase& query_case : query_cases()) {
        register_query<Profile>(samples, query_case);
    }
    add("exchange_boundaries", [](const Profile& profile) {
        benchmark::DoNotOptimize(quarn_profile::exchange_boundaries(profile));
    });
    add("exchange_activity_summary", [](const Profile& profile) {
        benchmark::DoNotOptimize(quarn_profile::exchange_activity_summary(profile));
    });
    add("phase_work", [](const Profile& profile) {
        benchmark::DoNotOptimize(quarn_profile::phases::phase_work(profile, false));
    });
    add("phase_work_shared_clock", [](const Profile& profile) {
        benchmark::DoNotOptimize(quarn_profile::phases::phase_work(profile, true));
    });
    add("critical_path", [](const Profile& profile) {
        benchmark::DoNotOptimize(quarn_profile::critical_path(profile));
    });
}

template <class Profile>
std::uint64_t samples_of(const std::vector<Profile>& profiles) {
    std::uint64_t total = 0;
    for (const Profile& profile : profiles) {
        for (const auto& tile : profile.tiles) {
            total += tile.samples.size();
        }
    }
    return total;
}

template <class Profile>
void register_calibration(std::uint64_t samples) {
    const std::string name =
        std::string(form_name<Profile>()) + "/calibrate_profiles/" + size_label(samples);
    benchmark::RegisterBenchmark(name.c_str(), [samples](benchmark::State& state) {
        const std::vector<Profile>& profiles = calibration_profiles<Profile>(samples);
        for (auto _ : state) {
            benchmark::DoNotOptimize(quarn_profile::calibrate_profiles(
                std::span<const Profile>(profiles), "bench", "bench"));
        }
        report_samples(state, samples_of(profiles));
    })->Unit(benchmark::kMillisecond);
    // The same database in parts, as the tool builds it: a partial per
    // profile, merged in order, then finished.
    const std::string parts =
        std::string(form_name<Profile>()) + "/calibrate_in_parts/" + size_label(samples);
    benchmark::RegisterBenchmark(parts.c_str(), [samples](benchmark::State& state) {
        const std::vector<Profile>& profiles = calibration_profiles<Profile>(samples);
        for (auto _ : state) {
            quarn_profile::CalibrationPartial merged;
            for (const Profile& profile : profiles) {
                merged = quarn_profile::merge_partials(
                    std::move(merged),
                    quarn_profile::partial_calibration(std::span<const Profile>(&profile, 1)));
            }
            benchmark::DoNotOptimize(quarn_profile::finish_calibration(merged, "bench", "bench"));
        }
        report_samples(state, samples_of(profiles));
    })->Unit(benchmark::kMillisecond);
}

// ---------------------------------------------------------------------------
// Memory of the records

// Heap bytes of a string beyond the object itself (libstdc++ keeps up to 15
// characters inline).
std::size_t heap_bytes(const std::string& text) {
    return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

std::size_t heap_bytes(const qp::ProfileStep& step) {
    std::size_t bytes = heap_bytes(step.operation) + heap_bytes(step.kernel) +
                        step.metadata.capacity() * sizeof(qp::ProfileMetadata) +
                        step.exchange_activities.capacity() * sizeof(qp::ProfileExchangeActivity);
    for (const auto& entry : step.metadata) {
        bytes += heap_bytes(entry.name) + heap_bytes(entry.value);
    }
    return bytes;
}

// The bytes the records own, allocator overhead not counted.
std::size_t record_bytes(const qp::CompactProfile& profile) {
    std::size_t bytes = sizeof(profile) + profile.steps.capacity() * sizeof(qp::ProfileStep) +
                        profile.tiles.capacity() * sizeof(qp::CompactTile);
    for (const auto& step : profile.steps) {
        bytes += heap_bytes(step);
    }
    for (const auto& tile : profile.tiles) {
        bytes += tile.samples.capacity() * sizeof(qp::CompactSample);
    }
    return bytes;
}

std::size_t record_bytes(const qp::ProfileReport& report) {
    std::size_t bytes = sizeof(report) + report.tiles.capacity() * sizeof(qp::TileProfile);
    for (const auto& tile : report.tiles) {
        bytes += tile.samples.capacity() * sizeof(qp::CycleSample);
        for (const auto& sample : tile.samples) {
            bytes += heap_bytes(sample.step);
        }
    }
    return bytes;
}

template <class Profile>
std::uint64_t profile_bytes(std::uint64_t samples) {
    static std::map<std::uint64_t, std::uint64_t> counted;
    auto found = counted.find(samples);
    if (found == counted.end()) {
        found = counted.emplace(samples, record_bytes(profile_for<Profile>(samples))).first;
    }
    return found->second;
}

template <class Profile>
std::uint64_t sample_count(const Profile& profile) {
    std::uint64_t count = 0;
    for (const auto& tile : profile.tiles) {
        count += tile.samples.size();
    }
    return count;
}

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"); 0 when absent.
std::uint64_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
        }
    }
    return 0;
}

// What one read in a fresh process cost: resident memory before and at its
// peak, and what the records themselves account for.
struct ReadMemory {
    std::uint64_t baseline_bytes = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t samples = 0;
    std::uint64_t record_bytes = 0;
};

// The child side of `measure_read`: reads the file once and prints the
// figures on standard output.
int measured_read(std::string_view form, const char* path) {
    const std::uint64_t baseline = status_bytes("VmRSS");
    ReadMemory memory;
    if (form == "compact") {
        const qp::CompactProfile profile = quarn_io::read_compact_profile_file(path);
        memory.peak_bytes = status_bytes("VmHWM");
        memory.samples = sample_count(profile);
        memory.record_bytes = record_bytes(profile);
    } else if (form == "report") {
        const qp::ProfileReport report = quarn_io::read_profile_file(path);
        memory.peak_bytes = status_bytes("VmHWM");
        memory.samples = sample_count(report);
        memory.record_bytes = record_bytes(report);
    } else {
        return 2;
    }
    std::printf("%llu %llu %llu %llu\n", static_cast<unsigned long long>(baseline),
                static_cast<unsigned long long>(memory.peak_bytes),
                static_cast<unsigned long long>(memory.samples),
                static_cast<unsigned long long>(memory.record_bytes));
    return 0;
}

// Runs this program again in a new process image with `arguments` and
// returns what it printed, so that nothing this process holds counts towards
// the child's peak (a forked child would inherit the parent's resident pages,
// and its peak with them).
std::string run_measurement(std::vector<std::string> arguments) {
    int out[2];
    if (pipe(out) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{exe.data()};
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
    }
    std::string text;
    std::array<char, 256> buffer{};
    ssize_t got = 0;
    while ((got = read(out[0], buffer.data(), buffer.size())) > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the measurement " + arguments.front() + " failed");
    }
    return text;
}

// Runs one read in a new process image.
ReadMemory measure_read(std::string_view form, const std::filesystem::path& file) {
    const std::string text = run_measurement({"--measure-read", std::string(form), file.string()});
    ReadMemory memory;
    std::istringstream fields(text);
    if (!(fields >> memory.baseline_bytes >> memory.peak_bytes >> memory.samples >>
          memory.record_bytes)) {
        throw std::runtime_error("the measured read failed");
    }
    return memory;
}

// ---------------------------------------------------------------------------
// Memory of the queries
//
// A query's peak is measured in a process of its own that holds only the
// profile: the peak resident memory (VmHWM) is reset to the resident memory
// of the moment (writing 5 to /proc/self/clear_refs), after malloc_trim has
// handed back what building the profile freed, so that the query cannot hide
// its peak in pages that were resident already; the figure is VmHWM after
// the query, its result still held, less VmRSS before it. Every case runs
// once in the same process, after one unmeasured default query.

void reset_peak_resident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (!clear) {
        throw std::runtime_error("cannot reset the peak resident size (/proc/self/clear_refs)");
    }
}

template <class Profile>
std::uint64_t measured_query_peak(const Profile& profile, const quarn_profile::Query& query) {
    malloc_trim(0);
    reset_peak_resident();
    const std::uint64_t baseline = status_bytes("VmRSS");
    std::uint64_t peak = 0;
    {
        const quarn_profile::QueryReport result = quarn_profile::query(profile, query);
        benchmark::DoNotOptimize(result);
        peak = status_bytes("VmHWM");
    }
    return peak > baseline ? peak - baseline : 0;
}

template <class Profile>
void print_query_peaks(const Profile& profile) {
    benchmark::DoNotOptimize(quarn_profile::query(profile, quarn_profile::Query{}));
    for (const QueryCase& query_case : query_cases()) {
        std::printf(
            "%s %llu\n", query_case.name.c_str(),
            static_cast<unsigned long long>(measured_query_peak(profile, query_case.query)));
    }
}

// The child side of `query_peak_bytes`: builds the profile of `samples` in
// `form` and prints every query case's peak, a line "NAME BYTES" each.
int measured_queries(std::string_view form, const char* samples_text) {
    const std::uint64_t samples = std::strtoull(samples_text, nullptr, 10);
    if (form == "compact") {
        print_query_peaks(generate(main_seed, samples));
    } else if (form == "report") {
        const qp::ProfileReport report = quarn_profile::expand(generate(main_seed, samples));
        print_query_peaks(report);
    } else {
        return 2;
    }
    return 0;
}

std::uint64_t query_peak_bytes(std::string_view form, std::uint64_t samples,
                               const std::string& name) {
    static std::map<std::pair<std::string, std::uint64_t>, std::map<std::string, std::uint64_t>>
        measured;
    const auto key = std::make_pair(std::string(form), samples);
    auto found = measured.find(key);
    if (found == measured.end()) {
        std::istringstream lines(
            run_measurement({"--measure-queries", std::string(form), std::to_string(samples)}));
        std::map<std::string, std::uint64_t> peaks;
        std::string case_name;
        std::uint64_t bytes = 0;
        while (lines >> case_name >> bytes) {
            peaks[case_name] = bytes;
        }
        found = measured.emplace(key, std::move(peaks)).first;
    }
    const auto peak = found->second.find(name);
    if (peak == found->second.end()) {
        throw std::runtime_error("no peak measured for " + name);
    }
    return peak->second;
}

// ---------------------------------------------------------------------------
// Reading

// Profile documents live in a private directory removed at exit.
struct DocumentStore {
    std::filesystem::path directory;
    std::map<std::uint64_t, std::filesystem::path> files;
    std::map<std::uint64_t, std::filesystem::path> candidate_files;
    std::map<std::pair<std::uint64_t, std::string>, ReadMemory> memory;

    ~DocumentStore() {
        if (!directory.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        }
    }

    const std::filesystem::path& file(std::uint64_t samples) {
        if (directory.empty()) {
            const char* chosen = std::getenv("QUARN_BENCH_TMPDIR");
            const std::filesystem::path parent = chosen != nullptr
                                                     ? std::filesystem::path(chosen)
                                                     : std::filesystem::temp_directory_path();
            directory = parent / ("quarn-bench-" + std::to_string(getpid()));
            std::filesystem::create_directories(directory);
        }
        auto found = files.find(samples);
        if (found == files.end()) {
            const std::filesystem::path path = directory / (size_label(samples) + ".json");
            quarn_io::write_profile_json_file(path, data_for(samples).compact);
            found = files.emplace(samples, path).first;
        }
        return found->second;
    }

    // Another run of the same program with a kernel slowed and a tile made
    // late: what `diff` is given after a change.
    const std::filesystem::path& candidate_file(std::uint64_t samples) {
        static_cast<void>(file(samples));
        auto found = candidate_files.find(samples);
        if (found == candidate_files.end()) {
            const std::filesystem::path path =
                directory / (size_label(samples) + "-candidate.json");
            const qp::CompactProfile rerun = quarn_synth::synthetic_profile(
                {.seed = main_seed, .tiles = bench_tiles, .samples = samples}, 2);
            quarn_io::write_profile_json_file(
                path, quarn_synth::candidate_run(
                          rerun, {.kernels = {{"gemm_block", 10}}, .late_tiles = {{7, 2000}}}));
            found = candidate_files.emplace(samples, path).first;
        }
        return found->second;
    }

    const ReadMemory& read_memory(std::uint64_t samples, const std::string& form) {
        const auto key = std::make_pair(samples, form);
        auto found = memory.find(key);
        if (found == memory.end()) {
            found = memory.emplace(key, measure_read(form, file(samples))).first;
        }
        return found->second;
    }
};

DocumentStore& documents() {
    static DocumentStore store;
    return store;
}

void register_reading(std::uint64_t samples, const std::string& form) {
    const std::string name = form + "/read_json/" + size_label(samples);
    benchmark::RegisterBenchmark(name.c_str(), [samples, form](benchmark::State& state) {
        const std::filesystem::path& path = documents().file(samples);
        const auto file_bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
        for (auto _ : state) {
            if (form == "compact") {
                benchmark::DoNotOptimize(quarn_io::read_compact_profile_file(path));
            } else {
                benchmark::DoNotOptimize(quarn_io::read_profile_file(path));
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_bytes);
        report_samples(state, samples);
        const ReadMemory& memory = documents().read_memory(samples, form);
        const ReadMemory& compact = documents().read_memory(samples, "compact");
        const auto per_sample = [&](std::uint64_t bytes) {
            return static_cast<double>(bytes) / static_cast<double>(samples);
        };
        const std::uint64_t peak = memory.peak_bytes - memory.baseline_bytes;
        state.counters["file_bytes"] = static_cast<double>(file_bytes);
        state.counters["file_B_per_sample"] = per_sample(static_cast<std::uint64_t>(file_bytes));
        state.counters["records_B_per_sample"] = per_sample(memory.record_bytes);
        state.counters["peak_B_per_sample"] = per_sample(peak);
        // The reading budget: the document text plus the compact records.
        state.counters["peak_over_budget"] =
            static_cast<double>(peak) /
            (static_cast<double>(file_bytes) + static_cast<double>(compact.record_bytes));
    })->Unit(benchmark::kMillisecond);
}

// Comparing two runs as `diff` does, from the documents: both read, then
// compared (`compact/compare_end_to_end`), beside reading both alone
// (`compact/read_both`), so that the two figures of one run divide. Samples
// count both profiles'.
void register_comparison(std::uint64_t samples) {
    const auto both = [samples](benchmark::State& state, bool compare) {
        const std::filesystem::path& base = documents().file(samples);
        const std::filesystem::path& candidate = documents().candidate_file(samples);
        for (auto _ : state) {
            const qp::CompactProfile read_base = quarn_io::read_compact_profile_file(base);
            const qp::CompactProfile read_candidate =
                quarn_io::read_compact_profile_file(candidate);
            if (compare) {
                benchmark::DoNotOptimize(
                    quarn_profile::compare_profiles(read_base, read_candidate, {}));
            }
            benchmark::DoNotOptimize(read_base.tiles.data());
            benchmark::DoNotOptimize(read_candidate.tiles.data());
        }
        report_samples(state, 2 * samples);
    };
    benchmark::RegisterBenchmark(("compact/read_both/" + size_label(samples)).c_str(),
                                 [both](benchmark::State& state) { both(state, false); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("compact/compare_end_to_end/" + size_label(samples)).c_str(),
                                 [both](benchmark::State& state) { both(state, true); })
        ->Unit(benchmark::kMillisecond);
}

// CPU seconds used so far by the calling thread (RUSAGE_THREAD) or by the
// whole process (RUSAGE_SELF), user and system together.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reading into the compact form on 1 and on 2 threads, in wall time (the
// CPU time of the benchmark's thread leaves the other threads out), so that
// the two compare within one run. On a machine that other work shares, wall
// times follow the share of the cores the run gets; the counters say how the
// CPU time divides between the benchmark's thread (`main_cpu_ms`, which also
// reads the first part and joins the others) and the threads it starts
// (`other_cpu_ms`), per read: on idle cores a read takes about the larger of
// the two.
void register_parallel_reading(std::uint64_t samples) {
    for (const unsigned threads : {1U, 2U}) {
        const std::string name =
            "compact/read_json_threads/" + size_label(samples) + "/" + std::to_string(threads);
        benchmark::RegisterBenchmark(
            name.c_str(),
            [samples, threads](benchmark::State& state) {
                const std::filesystem::path& path = documents().file(samples);
                const auto file_bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
                double main_cpu = 0;
                double all_cpu = 0;
                for (auto _ : state) {
                    const double main_before = cpu_seconds(RUSAGE_THREAD);
                    const double all_before = cpu_seconds(RUSAGE_SELF);
                    benchmark::DoNotOptimize(quarn_io::read_compact_profile_file(path, threads));
                    main_cpu += cpu_seconds(RUSAGE_THREAD) - main_before;
                    all_cpu += cpu_seconds(RUSAGE_SELF) - all_before;
                }
                const auto per_read = [&](double seconds) {
                    return seconds * 1e3 / static_cast<double>(state.iterations());
                };
                state.counters["main_cpu_ms"] = per_read(main_cpu);
                state.counters["other_cpu_ms"] = per_read(all_cpu - main_cpu);
                state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_bytes);
                report_samples(state, samples);
            })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

// Discards what it is given, counting the bytes: a timeline export's speed
// without the disk's.
class CountingBuffer : public std::streambuf {
  public:
    std::uint64_t bytes = 0;

  protected:
    std::streamsize xsputn(const char* /*text*/, std::streamsize count) override {
        bytes += static_cast<std::uint64_t>(count);
        return count;
    }
    int_type overflow(int_type c) override {
        ++bytes;
        return traits_type::not_eof(c);
    }
};

// The timeline export in both formats: bytes written per second, the figure
// that says how long a file of a given size takes.
void register_timeline(std::uint64_t samples) {
    for (const auto format :
         {quarn_trace::TimelineFormat::ChromeJson, quarn_trace::TimelineFormat::Perfetto}) {
        const std::string name =
            std::string("compact/timeline_") +
            (format == quarn_trace::TimelineFormat::ChromeJson ? "chrome_json/" : "perfetto/") +
            size_label(samples);
        benchmark::RegisterBenchmark(name.c_str(), [samples, format](benchmark::State& state) {
            const qp::CompactProfile& profile = profile_for<qp::CompactProfile>(samples);
            const quarn_profile::Timeline timeline =
                quarn_profile::analysis_timeline(profile, false);
            const auto phases = quarn_profile::phases::phase_work(profile, timeline);
            const auto barriers = quarn_profile::critical_path(profile).barriers;
            std::uint64_t bytes = 0;
            for (auto _ : state) {
                CountingBuffer sink;
                std::ostream out(&sink);
                quarn_trace::write_timeline(out, format, profile, timeline, phases, barriers, {});
                bytes = sink.bytes;
            }
            state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
            state.counters["file_bytes"] = static_cast<double>(bytes);
            report_samples(state, samples);
        })->Unit(benchmark::kMillisecond);
    }
}

// The critical path of a run that leaves the rounds at its very end, so
// that it is measured twice, in rounds and then the general way.
void register_disordered_end(std::uint64_t samples) {
    const std::string name = "compact/critical_path_disordered_end/" + size_label(samples);
    benchmark::RegisterBenchmark(name.c_str(), [samples](benchmark::State& state) {
        const qp::CompactProfile& profile = disordered_end_for(samples);
        for (auto _ : state) {
            benchmark::DoNotOptimize(quarn_profile::critical_path(profile));
        }
        report_samples(state, samples);
    })->Unit(benchmark::kMillisecond);
}

void register_all() {
    for (const std::uint64_t samples : bench_sizes) {
        register_reading(samples, "compact");
        register_reading(samples, "report");
        register_parallel_reading(samples);
        register_floor<qp::CompactProfile>(samples);
        register_analyses<qp::CompactProfile>(samples);
        register_disordered_end(samples);
        register_floor<qp::ProfileReport>(samples);
        register_analyses<qp::ProfileReport>(samples);
        register_calibration<qp::CompactProfile>(samples);
        register_calibration<qp::ProfileReport>(samples);
        register_timeline(samples);
        register_comparison(samples);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--measure-read") {
        try {
            return measured_read(argv[2], argv[3]);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "error: %s\n", error.what());
            return 1;
        }
    }
    if (argc == 4 && std::string_view(argv[1]) == "--measure-queries") {
        try {
            return measured_queries(argv[2], argv[3]);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "error: %s\n", error.what());
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
