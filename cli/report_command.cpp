#include "report_command.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "command_support.hpp"
#include "quarn_io/output_file.hpp"
#include "quarn_output/compare_results.hpp"
#include "quarn_output/results.hpp"
#include "quarn_profile/compare.hpp"
#include "quarn_profile/critical_path.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_profile/tile_work.hpp"
#include "quarn_profile/version.hpp"
#include "quarn_report/report_page.hpp"
#include "time_window.hpp"

namespace quarn_cli {

namespace {

using quarn_io::JsonObject;
using quarn_io::JsonValue;
using quarn_package::profile::CompactProfile;
using quarn_report::EmbeddedDocument;

constexpr std::uint64_t default_top = 15;

// Past this many (tile, barrier) arrivals the arrival table would outgrow the
// page (about 35 bytes each); the lateness layer is then left out and the
// critical path's other figures stay.
constexpr std::size_t max_embedded_arrivals = 60'000;

std::string shown_path(const std::string& path) {
    return path == "-" ? std::string("standard input") : path;
}

// The documents the page draws. Each equals what the matching command writes
// with --format json and the same options (the kernels: `query --kind compute
// --limit N`; the kinds: `query --group-by kind`), so that every figure on
// the page can be checked against the command line. Barriers are measured on
// the uncropped timeline, as `boundaries` measures them, from the samples of
// the report's window.
std::vector<EmbeddedDocument> report_documents(const CompactProfile& profile,
                                               const quarn_profile::Timeline& timeline,
                                               const ReportOptions& o, std::uint64_t top,
                                               JsonValue window_text) {
    quarn_profile::Query kernels;
    kernels.kind = quarn_package::profile::StepKind::Compute;
    kernels.shared_clock = o.shared_clock;
    kernels.limit = top;
    quarn_profile::Query kinds;
    kinds.group_by = quarn_profile::GroupBy::Kind;
    kinds.shared_clock = o.shared_clock;
    const quarn_profile::Timeline uncropped{timeline.origin, 0};

    std::vector<EmbeddedDocument> documents;
    documents.push_back(
        {"meta", JsonObject{{"profile", shown_path(o.profile)},
                            {"compared_with", o.compare.empty() ? JsonValue(nullptr)
                                                                : JsonValue(shown_path(o.compare))},
                            {"tool_version", quarn_profile::version_string},
                            {"shared_clock", o.shared_clock},
                            {"top", top},
                            {"cropped_cycles", timeline.crop},
                            {"window", std::move(window_text)}}});
    documents.push_back(
        {"query", quarn_io::to_json(quarn_profile::query(profile, kernels, timeline))});
    documents.push_back(
        {"kinds", quarn_io::to_json(quarn_profile::query(profile, kinds, timeline))});
    documents.push_back(
        {"phases", quarn_io::to_json(quarn_profile::phases::phase_work(profile, timeline))});
    documents.push_back({"boundaries", quarn_io::to_json(quarn_profile::exchange_boundaries(
                                           profile, uncropped.origin))});
    documents.push_back(
        {"exchange_summary",
         quarn_io::to_json(quarn_profile::exchange_activity_summary(profile, uncropped.origin))});
    documents.push_back(
        {"heatmap", quarn_io::to_json(quarn_profile::tile_superstep_work(profile, timeline))});
    // As `critical-path --format json`, with `--arrivals` when the table fits,
    // less each barrier's delay costs: the page draws the costs per category,
    // and per barrier they would take a fifth of a large run's page.
    quarn_profile::CriticalPathOptions path_options;
    path_options.shared_clock = o.shared_clock;
    path_options.timeline = timeline;
    const auto path = quarn_profile::critical_path(profile, path_options);
    JsonValue path_document = quarn_io::to_json(path);
    for (auto& [name, value] : std::get<JsonObject>(path_document.value)) {
        if (name != "barriers") {
            continue;
        }
        for (auto& barrier : std::get<quarn_io::JsonArray>(value.value)) {
            std::erase_if(std::get<JsonObject>(barrier.value),
                          [](const auto& member) { return member.first == "delay_costs"; });
        }
    }
    if (path.arrivals.entries.size() <= max_embedded_arrivals) {
        std::get<JsonObject>(path_document.value)
            .emplace_back("arrivals", quarn_io::to_json(path.arrivals));
    }
    documents.push_back({"critical_path", std::move(path_document)});
    return documents;
}

// The profile at `path` cut to the report's window; `one_of_two` when
// standard input may be named for both profiles.
WindowedProfile windowed_profile(const std::string& path, const ReportOptions& o,
                                 const CLI::App& command, bool one_of_two) {
    return windowed(one_of_two ? load_one_of_several(path) : load_profile(path), o.window, command,
                    o.shared_clock);
}

int run_report(const ReportOptions& o, const CLI::App& command) {
    const std::uint64_t top =
        command.count("--top") > 0 ? number_option("--top", o.top, u64_max) : default_top;
    const bool comparing = command.count("--compare") > 0;
    if (comparing) {
        read_standard_input_once({o.profile, o.compare}, "PROFILE and --compare");
    }
    WindowedProfile run = windowed_profile(o.profile, o, command, comparing);
    // The base is cut to the same window on its own timeline, so that the
    // comparison sets the same stretch of both runs side by side.
    std::optional<WindowedProfile> base;
    if (comparing) {
        base = windowed_profile(o.compare, o, command, true);
    }
    const auto documents = analyse(run.profile, [&](const CompactProfile& p) {
        auto page =
            report_documents(p, run.timeline, o, top,
                             run.window ? JsonValue(describe_window(*run.window, run.timeline))
                                        : JsonValue(nullptr));
        if (base) {
            // As `diff BASE PROFILE --format json`, at its default thresholds.
            quarn_profile::CompareOptions options;
            options.shared_clock = o.shared_clock;
            page.push_back({"compare", quarn_io::to_json(quarn_profile::compare_profiles(
                                           base->profile, p, options))});
        }
        return page;
    });
    const std::string title = "quarn-profile report: " + shown_path(o.profile) +
                              (comparing ? " compared with " + shown_path(o.compare) : "");
    const auto write = [&](std::ostream& out) {
        quarn_report::write_report_page(out, title, documents);
    };
    if (o.output == "-") {
        write(std::cout);
        return 0;
    }
    quarn_io::write_file(o.output, write);
    std::cerr << "wrote " << o.output << "\n";
    return 0;
}

}  // namespace

void register_report_command(CLI::App& app, Commands& c) {
    auto& r = c.report_options;
    c.report = add_command(
        app, "report",
        "Write a self-contained HTML report: the costliest kernels, the supersteps on a "
        "timeline, the barriers, work per tile and the exchanges.",
        "quarn-profile report profile.json -o report.html --top 20");
    c.report->add_option("PROFILE", r.profile, "Profile document, or -")->required();
    add_threads_option(*c.report);
    c.report->add_option("-o,--output", r.output, "HTML file to write, or - for standard output")
        ->type_name("PATH")
        ->required();
    add_shared_clock_flag(*c.report, r.shared_clock);
    add_number_option(*c.report, "--top", r.top, "Show the N costliest kernels (default 15)");
    c.report
        ->add_option("--compare", r.compare,
                     "Add a comparison with the run BASE, as `diff BASE PROFILE` makes it")
        ->type_name("BASE");
    add_window_options(*c.report, r.window);
}

int run_report_command(const Commands& c) {
    return run_report(c.report_options, *c.report);
}

}  // namespace quarn_cli
