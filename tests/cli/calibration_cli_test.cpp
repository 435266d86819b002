// End-to-end runs of the calibration commands: databases compared with
// `calibrate-diff`, and calibration in parts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tool_runner.hpp"

namespace {

using quarn_test::run_tool;
using quarn_test::temporary_path;
using quarn_test::ToolRun;

// Resolves a name against QUARN_CLI_DATA_DIR, a macro the build must define.
std::string data(const std::string& name) {
    return std::string(QUARN_CLI_DATA_DIR) + "/" + name;
}

// The database `calibrate --format json` writes for `profiles`, in a file.
std::string database_file(const std::vector<std::string>& profiles) {
    std::vector<std::string> arguments{"calibrate"};
    for (const auto& profile : profiles) {
        arguments.push_back(data(profile));
    }
    arguments.insert(arguments.end(),
                     {"--target", "board-a", "--build-id", "4f2a", "--format", "json"});
    // The calibration must exit 0; its output is saved so calibrate-diff can read it back as a
    // database.
    const ToolRun run = run_tool(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string path = temporary_path(".json");
    std::ofstream(path) << run.out;
    return path;
}

// A move of exactly the threshold does not count, also for a threshold with
// decimals: 29 cycles in 1000 against 2.9 %, as the library's callers pass
// it (0.029), however the percentage rounds when divided by 100.
TEST(ToolCalibrateDiff, AMoveOfExactlyTheThresholdIsNoDrift) {
    // A one-key database whose four statistics all equal `median`, so median and p95 move
    // together.
    const auto database = [](int median) {
        const std::string path = temporary_path(".json");
        std::ofstream(path) << R"({"schema_version": 1, "target": "t", "build_id": "b", )"
                            << R"("clock_hz": 5, "measurements": [{"key": {"kernel": "k", )"
                            << R"("dimensions": {}}, "samples": 1, "minimum_cycles": )" << median
                            << R"(, "median_cycles": )" << median << R"(, "p95_cycles": )" << median
                            << R"(, "maximum_cycles": )" << median << "}]}";
        return path;
    };
    const std::string old_db = database(1000);
    // 1000 to 1029 is a rise of 29 / 1000 = 0.029, exactly 2.9 %.
    const std::string new_db = database(1029);
    // A threshold equal to the move, as 2.9 or 2.90, leaves the key unchanged; 2.89 lies below it,
    // so the key is slower.
    for (const auto& [threshold, verdict] : std::vector<std::pair<std::string, std::string>>{
             {"2.9", "unchanged"}, {"2.89", "slower"}, {"2.90", "unchanged"}}) {
        const ToolRun run = run_tool(
            {"calibrate-diff", old_db, new_db, "--threshold", threshold, "--format", "json"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(R"("verdict": ")" + verdict + "\""), std::string::npos)
            << threshold << "\n"
            << run.out;
    }
}

// The new database adds runs_b to runs_a: of old's three keys one changes, and two keys are added.
TEST(ToolCalibrateDiff, VerdictLineFirstAndExitThreeOnlyWhenAsked) {
    const std::string old_db = database_file({"runs_a.json"});
    const std::string new_db = database_file({"runs_a.json", "runs_b.json"});

    const ToolRun table = run_tool({"calibrate-diff", old_db, new_db});
    ASSERT_EQ(table.status, 0) << table.err;
    // The default threshold is 2 %, and the line names the drifted median of block 1, which went
    // from 10 to 20 cycles.
    EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
              "3 of 5 keys drifted beyond 2 %: 1 slower, 0 faster, 2 added, 0 removed; "
              "add {block=1} median +100.0 %");
    // Drift turns into exit status 3 only with --fail-on-drift; the same comparison without it
    // exited 0.
    EXPECT_EQ(run_tool({"calibrate-diff", old_db, new_db, "--fail-on-drift"}).status, 3);
    // The median rose by 100 % and the p95 by 200 %: a threshold of 200 %
    // is not exceeded, but added keys still drift.
    const ToolRun wide = run_tool({"calibrate-diff", old_db, new_db, "--threshold", "200"});
    // Block 1 now stays within the threshold, leaving only the two added keys.
    EXPECT_EQ(wide.out.substr(0, wide.out.find('\n')),
              "2 of 5 keys drifted beyond 200 %: 0 slower, 0 faster, 2 added, 0 removed");

    // A database against itself drifts nowhere, so even --fail-on-drift exits 0.
    const ToolRun same = run_tool({"calibrate-diff", old_db, old_db, "--fail-on-drift"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out.substr(0, same.out.find('\n')),
              "No calibration key drifted beyond 2 % (3 keys compared)");

    // Reversed, so keys only in the newer database are removed, with empty candidate columns.
    // Changes are fractions: block 1's median 20 to 10 gives -0.5, its p95 30 to 10 gives
    // -0.6666666666666666. Dimensions are JSON with quotes doubled for CSV.
    const ToolRun csv = run_tool({"calibrate-diff", new_db, old_db, "--format", "csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out,
              "kernel,dimensions,verdict,base_samples,candidate_samples,base_median_cycles,"
              "candidate_median_cycles,median_change,base_p95_cycles,candidate_p95_cycles,"
              "p95_change\n"
              "Add,{},removed,1,,1,,,1,,\n"
              "add,{},removed,1,,2,,,2,,\n"
              "add,\"{\"\"block\"\":\"\"0\"\"}\",unchanged,1,1,7,7,0,7,7,0\n"
              "add,\"{\"\"block\"\":\"\"1\"\"}\",faster,4,2,20,10,-0.5,30,10,"
              "-0.6666666666666666\n"
              "add,\"{\"\"block\"\":\"\"2\"\",\"\"mode\"\":\"\"fast\"\"}\",unchanged,1,1,3,3,0,3,"
              "3,0\n");

    // The JSON report gives the default 2 % as the fraction 0.02 and the +100 % median change as
    // 1.
    const ToolRun json = run_tool({"calibrate-diff", old_db, new_db, "--format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    for (const char* part :
         {R"("base_target": "board-a")", R"("same_clock": true)", R"("threshold": 0.02)",
          R"("drifted": true)", R"("verdict": "added")", R"("median_change": 1)"}) {
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
    }
}

// A malformed database exits 1, naming the file, a JSON pointer to the value and its line and
// column; usage errors exit 2.
TEST(ToolCalibrateDiff, RefusedDocumentsAndUsageErrors) {
    const std::string good = database_file({"runs_a.json"});
    const std::string bad = temporary_path(".json");
    std::ofstream(bad) << R"({"schema_version": 1, "target": "t", "build_id": "b",)"
                          R"( "clock_hz": 5, "measurements": [{"key": 7}]})";
    const ToolRun refused = run_tool({"calibrate-diff", good, bad});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error: " + bad +
                               ": /measurements/0/key: expected a key object, got 7 (line 1, "
                               "column 95)\n");
    // A profile is not a database.
    const ToolRun profile = run_tool({"calibrate-diff", data("runs_a.json"), good});
    EXPECT_EQ(profile.status, 1);
    EXPECT_NE(profile.err.find("/steps: unknown member \"steps\""), std::string::npos)
        << profile.err;

    // Each must be refused with status 2: one database only, a negative threshold, a threshold
    // written as 1e3, standard input twice, --columns with JSON.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"calibrate-diff", good},
          {"calibrate-diff", good, good, "--threshold", "-1"},
          {"calibrate-diff", good, good, "--threshold", "1e3"},
          {"calibrate-diff", "-", "-"},
          {"calibrate-diff", good, good, "--format", "json", "--columns", "kernel"}}) {
        const ToolRun usage = run_tool(arguments);
        EXPECT_EQ(usage.status, 2) << usage.err;
    }
}

// A synthetic profile in a file (merged invocations, stated uniform or not).
std::string synthetic_profile(int seed) {
    // The seed selects the synthetic content; 12 tiles of 3000 samples each go to a fresh
    // temporary file.
    const std::string path = temporary_path(".json");
    const ToolRun run = run_tool({"synth", "--seed", std::to_string(seed), "--tiles", "12",
                                  "--samples", "3000", "-o", path});
    EXPECT_EQ(run.status, 0) << run.err;
    return path;
}

// Inputs first, then the fixed target and build id, then the caller's options.
ToolRun calibrate(std::vector<std::string> inputs, std::vector<std::string> options) {
    std::vector<std::string> arguments{"calibrate"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    arguments.insert(arguments.end(), {"--target", "board-a", "--build-id", "4f2a"});
    arguments.insert(arguments.end(), options.begin(), options.end());
    return run_tool(arguments);
}

// With --partial-out the partial goes to a file and nothing is printed; with --merge the inputs
// are read as partials, not profiles.
std::string partial_of(const std::vector<std::string>& inputs, bool merge = false) {
    const std::string path = temporary_path(".part");
    std::vector<std::string> options{"--partial-out", path};
    if (merge) {
        options.emplace_back("--merge");
    }
    const ToolRun run = calibrate(inputs, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    return path;
}

TEST(ToolCalibrateInParts, PartialsMergedInAnyGroupingGiveTheSameDatabase) {
    std::vector<std::string> profiles;
    for (int seed = 1; seed <= 7; ++seed) {
        profiles.push_back(synthetic_profile(seed));
    }
    const std::vector<std::string> first(profiles.begin(), profiles.begin() + 3);
    const std::vector<std::string> rest(profiles.begin() + 3, profiles.end());
    const std::string left = partial_of(first);
    const std::string right = partial_of(rest);
    // A merge of merges is a partial like any other.
    const std::string both = partial_of({left, right}, true);
    // The merge of the two halves must equal the single pass over all seven byte for byte.
    EXPECT_EQ(quarn_test::read_whole_file(both), quarn_test::read_whole_file(partial_of(profiles)));
    for (const char* format : {"json", "table", "csv"}) {
        const ToolRun whole = calibrate(profiles, {"--format", format});
        ASSERT_EQ(whole.status, 0) << whole.err;
        for (const auto& inputs :
             {std::vector<std::string>{left, right}, std::vector<std::string>{both}}) {
            // Finishing either grouping must print exactly what the whole calibration prints, in
            // every format.
            const ToolRun merged = calibrate(inputs, {"--merge", "--format", format});
            EXPECT_EQ(merged.status, 0) << merged.err;
            EXPECT_EQ(merged.out, whole.out) << format;
        }
    }
}

TEST(ToolCalibrateInParts, FailuresAreTheWholeCalibrations) {
    // Clocks of 5 Hz and 6 Hz, as the error below names each partial with its own.
    const std::string five = partial_of({data("runs_a.json")});
    const std::string six = partial_of({data("clock_6.json")});
    const ToolRun mixed = calibrate({five, six}, {"--merge"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.err,
              "error: profile clock frequencies differ: " + five + " 5 Hz, " + six + " 6 Hz\n");
    // A partial of no profiles merges, and finishes as no profiles do.
    const std::string none = partial_of({});
    // A partial of no profiles is written without error; only finishing it fails.
    const ToolRun empty = calibrate({none}, {"--merge"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "error: at least one profile is required\n");

    const ToolRun profile = calibrate({five, data("runs_a.json")}, {"--merge"});
    EXPECT_EQ(profile.status, 1);
    EXPECT_EQ(profile.err, "error: " + data("runs_a.json") +
                               ": expected a calibration partial, starting with the bytes "
                               "\"QCALPART\" (at byte 0)\n");
    // A fresh temporary path names no file yet, so the system's error text is passed on.
    const ToolRun missing = calibrate({temporary_path(".part")}, {"--merge"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;

    // A refused partial is named alone as among others: without the file,
    // a place in its bytes says nothing.
    const std::string truncated = temporary_path(".part");
    // Keeps the first 20 bytes of a valid partial; the measurement count read at byte 12 promises
    // more than the bytes left can hold.
    std::ofstream(truncated, std::ios::binary) << quarn_test::read_whole_file(five).substr(0, 20);
    const std::string database = database_file({"runs_a.json"});
    struct Case {
        std::vector<std::string> inputs;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {{truncated},
              "error: " + truncated +
                  ": /measurements: expected a count that the bytes left can hold, got 3 (at "
                  "byte 12)\n"},
             {{five, truncated}, "error: " + truncated + ": /measurements: expected a count"},
             {{database}, "error: " + database + ": expected a calibration partial, starting"},
         }) {
        const ToolRun refused = calibrate(c.inputs, {"--merge"});
        EXPECT_EQ(refused.status, 1) << c.inputs.back();
        // rfind at position 0 only checks the prefix, so the shorter cases need not spell out the
        // rest.
        EXPECT_EQ(refused.err.rfind(c.error, 0), 0U) << refused.err;
        EXPECT_EQ(refused.out, "");
    }

    // Standard input holds one document: naming it twice is a usage error,
    // not a second, empty document.
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--merge"}}) {
        // Refused the same way whether the inputs are profiles or partials.
        const ToolRun twice = calibrate({"-", "-"}, options);
        EXPECT_EQ(twice.status, 2);
        EXPECT_EQ(twice.err.rfind("error: standard input (-) can be read for one of the PROFILE "
                                  "arguments only\n",
                                  0),
                  0U)
            << twice.err;
    }
}

}  // namespace
