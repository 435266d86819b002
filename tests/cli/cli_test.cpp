/*
 * Runs the quarn-profile command line as a separate process and checks its exit status, standard
 * output and standard error for every command: query, boundaries, exchange-summary, phases,
 * timeline, diff, critical-path, report, calibrate, synth and demo. Each test calls run_tool with
 * an argument list, sometimes with text for standard input, and compares the output exactly or
 * searches it for fragments. Small profiles come from the data directory or are written to
 * temporary files, and synth produces larger ones. The exit statuses used throughout are 0 for
 * success, 1 for unreadable input or a failed write, 2 for a usage error and 3 for a regression
 * that diff was told to fail on. JSON is compared after without_blanks removes layout, so the
 * tool's indentation can change without breaking any test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compression.hpp"
#include "tool_runner.hpp"

namespace {

using quarn_test::read_whole_file;
using quarn_test::run_tool;
using quarn_test::ToolRun;

// Joins the data directory, fixed at build time through QUARN_CLI_DATA_DIR, with a name; a name
// such as "../../data/x.json" climbs out of that directory, since the path is only concatenated.
std::string data(const std::string& name) {
    return std::string(QUARN_CLI_DATA_DIR) + "/" + name;
}

// JSON text without the blanks between tokens, so that expected documents can
// be written on one line whatever indentation the tool uses.
std::string without_blanks(const std::string& json) {
    // Quoted text keeps every character, blanks included, so only the layout between tokens is
    // removed: `{ "a": "b c" }` becomes `{"a":"b c"}`.
    std::string out;
    bool in_string = false;
    bool escaped = false;
    for (const char c : json) {
        if (in_string) {
            out += c;
            // A character that follows a backslash inside a string never ends the string, so in
            // `"x\"y"` the escaped quote is copied and the string stays open until the final
            // quote.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            out += c;
        }
    }
    return out;
}

// Runs the tool and expects success with a JSON document on standard output.
std::string json_of(const std::vector<std::string>& arguments, const std::string* input = nullptr) {
    // A null input pointer leaves standard input to run_tool; the tests pass the address of a
    // string when the profile argument is "-".
    const ToolRun run = run_tool(arguments, input);
    // EXPECT rather than ASSERT lets the function still return the output, so a failed run also
    // shows how its document differs from the expected one.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The blanks are removed after the checks, so a test compares compact JSON whatever
    // indentation the tool writes.
    return without_blanks(run.out);
}

// Expected barriers for wrap_epochs.json, reused by several tests. arrival_spread_cycles equals
// last_entry minus first_entry (25 - 0 = 25, then 100 - 100 = 0), and after_last_arrival_cycles
// equals last_exit minus last_entry (75 - 25 = 50, then 120 - 100 = 20). The second barrier has no
// scheduled event, written as null.
const std::string wrap_epochs_boundaries =
    R"([{"epoch":0,"phase":7,"first_entry":0,"last_entry":25,"last_exit":75,)"
    R"("last_arriving_tile":3,"arrival_spread_cycles":25,"after_last_arrival_cycles":50,)"
    R"("scheduled_event_cycles":40},)"
    R"({"epoch":1,"phase":7,"first_entry":100,"last_entry":100,"last_exit":120,)"
    R"("last_arriving_tile":2,"arrival_spread_cycles":0,"after_last_arrival_cycles":20,)"
    R"("scheduled_event_cycles":null}])";

// Three inputs must give the same result: the indented sample, its compact form, and the indented
// text on standard input through "-". "--format json" and "--format=json" are both accepted, and
// options may come before or after the profile path.
TEST(ToolBoundaries, BothSampleFormsAndStandardInputGiveTheSameBarriers) {
    EXPECT_EQ(json_of({"boundaries", data("wrap_epochs.json"), "--format", "json"}),
              wrap_epochs_boundaries);
    EXPECT_EQ(json_of({"boundaries", "--format=json", data("wrap_epochs_compact.json")}),
              wrap_epochs_boundaries);
    // The file's text is passed as standard input, so only the way the document arrives differs
    // from the first call.
    const std::string document = read_whole_file(data("wrap_epochs.json"));
    EXPECT_EQ(json_of({"boundaries", "-", "--format", "json"}, &document), wrap_epochs_boundaries);
}

// The example of the documentation records each wait once, inside the exchange
// or as a synchronization, so the tile that arrived last is named at both
// barriers.
TEST(ToolBoundaries, TheDocumentedExampleNamesTheLateTile) {
    // The same arithmetic as the wrap_epochs figures holds here: 106 - 90 = 16 and 168 - 106 = 62
    // at phase 1, then 221 - 196 = 25 and 226 - 221 = 5 at phase 2.
    EXPECT_EQ(
        json_of({"boundaries", data("../../data/documented_example.json"), "--format", "json"}),
        R"([{"epoch":0,"phase":1,"first_entry":90,"last_entry":106,"last_exit":168,)"
        R"("last_arriving_tile":1,"arrival_spread_cycles":16,)"
        R"("after_last_arrival_cycles":62,"scheduled_event_cycles":40},)"
        R"({"epoch":0,"phase":2,"first_entry":196,"last_entry":221,"last_exit":226,)"
        R"("last_arriving_tile":1,"arrival_spread_cycles":25,)"
        R"("after_last_arrival_cycles":5,"scheduled_event_cycles":null}])");
}

TEST(ToolBoundaries, TableAndCsvForPeopleAndSpreadsheets) {
    // The default format is a table: a header of field names, numbers right-aligned under them
    // with two blanks between columns, and "-" where JSON has null.
    const ToolRun table = run_tool({"boundaries", data("wrap_epochs.json")});
    ASSERT_EQ(table.status, 0);
    EXPECT_EQ(table.out,
              "epoch  phase  first_entry  last_entry  last_exit  last_arriving_tile  "
              "arrival_spread_cycles  after_last_arrival_cycles  scheduled_event_cycles\n"
              "    0      7            0          25         75                   3  "
              "                   25                         50                      40\n"
              "    1      7          100         100        120                   2  "
              "                    0                         20                       -\n");
    // CSV carries the same fields in the same order; the null scheduled_event_cycles of the second
    // row becomes an empty last field, so that row ends with a comma.
    const ToolRun csv = run_tool({"boundaries", data("wrap_epochs.json"), "--format", "csv"});
    ASSERT_EQ(csv.status, 0);
    EXPECT_EQ(csv.out,
              "epoch,phase,first_entry,last_entry,last_exit,last_arriving_tile,"
              "arrival_spread_cycles,after_last_arrival_cycles,scheduled_event_cycles\n"
              "0,7,0,25,75,3,25,50,40\n"
              "1,7,100,100,120,2,0,20,\n");
}

// The compact wrap_epochs sample has three exchange samples and none described, so every interval
// count and work estimate is 0, while the measured, scheduled, waiting and boundary figures still
// come from the samples' timing.
TEST(ToolExchangeSummary, WrapAndEpochs) {
    EXPECT_EQ(
        json_of({"exchange-summary", data("wrap_epochs_compact.json"), "--format", "json"}),
        R"({"exchange_samples":3,"described_samples":0,"send_intervals":0,)"
        R"("receive_intervals":0,"partner_busy_intervals":0,)"
        R"("estimated_send_work_cycles":0,"estimated_receive_work_cycles":0,)"
        R"("estimated_simultaneous_work_cycles":0,"estimated_partner_busy_work_cycles":0,)"
        R"("estimated_idle_work_cycles":0,"measured_phase_cycles":50,)"
        R"("scheduled_event_cycles":40,"arrival_wait_cycles":25,"phase_boundary_cycles":10})");
}

// Two samples on two tiles, both at offset 0: one lasts 30 cycles and one lasts 20. work_cycles is
// 30 + 20 = 50, mean_cycles is 25, and the span is 30 cycles, which is 30 ms at clock_hz 1000.
// average_active_tiles equals 50 / 30. The table of samples stays empty because no sample limit
// was asked for.
TEST(ToolQuery, OverlappingSamplesOnTwoTiles) {
    EXPECT_EQ(json_of({"query", data("overlap.json"), "--format", "json"}),
              R"({"clock_hz":1000,"tile_count":2,"sample_count":2,"matched_sample_count":2,)"
              R"("profile_span_cycles":30,"profile_span_ms":30,"at_offset":null,"groups":[)"
              R"({"name":"add","dimensions":{},"sample_count":2,"tile_count":2,"phase_count":2,)"
              R"("phase_cycles":30,"phase_ms":30,"work_cycles":50,)"
              R"("average_active_tiles":1.6666666666666667,"useful_cycles":0,)"
              R"("estimated_work_cycles":0,"useful_utilization":null,)"
              R"("work_lane_occupancy":null,"device_useful_utilization":null,)"
              R"("mean_cycles":25,"p50_cycles":20,"p95_cycles":20,"maximum_cycles":30,)"
              R"("first_offset":0,"last_offset":30}],"samples":[]})");
}

// Each option maps onto one filter or setting of the query; only the 30-cycle sample of tile 1
// passes phase 1 and offset 5, so matched_sample_count drops to 1 while sample_count stays at 2.
// An empty --operation-contains matches the sample's empty operation.
TEST(ToolQuery, OptionsMapOntoTheQuery) {
    // Grouped by tile, filtered to phase 1 and offset 5, with the sample listed.
    EXPECT_EQ(json_of({"query", "--group-by=tile", "--phase", "1", "--at-offset", "5",
                       "--sample-limit", "3", "--kernel", "add", "--kind", "compute",
                       "--operation-contains", "", data("overlap.json"), "--format", "json"}),
              R"({"clock_hz":1000,"tile_count":2,"sample_count":2,"matched_sample_count":1,)"
              R"("profile_span_cycles":30,"profile_span_ms":30,"at_offset":5,"groups":[)"
              R"({"name":"tile 1","dimensions":{"physicalTile":"1"},"sample_count":1,)"
              R"("tile_count":1,)"
              R"("phase_count":1,"phase_cycles":30,"phase_ms":30,"work_cycles":30,)"
              R"("average_active_tiles":1,"useful_cycles":0,"estimated_work_cycles":0,)"
              R"("useful_utilization":null,"work_lane_occupancy":null,)"
              R"("device_useful_utilization":null,"mean_cycles":30,"p50_cycles":30,)"
              R"("p95_cycles":30,"maximum_cycles":30,"first_offset":0,"last_offset":30}],)"
              R"("samples":[{"physical_tile":1,"offset":0,"duration":30,"phase":1,"epoch":0,)"
              R"("kind":"compute","operation":"","kernel":"add","metadata":[]}]})");
    // Filters that match nothing leave the groups empty but keep the span.
    const std::string empty = json_of({"query", data("overlap.json"), "--format", "json", "--tile",
                                       "7", "--metadata", "rows=4", "--limit", "1"});
    // Searching for fragments, not the whole document, keeps this check apart from the fields that
    // the earlier assertion already pins down.
    EXPECT_NE(empty.find(R"("matched_sample_count":0,"profile_span_cycles":30)"),
              std::string::npos);
    EXPECT_NE(empty.find(R"("groups":[],"samples":[])"), std::string::npos);
}

// CSV holds exactly one table, so that a data frame reads it whole; tables
// say what --limit left out and show no milliseconds without a clock.
TEST(ToolQuery, OneCsvTableAndTablesThatSayWhatIsLeftOut) {
    const std::string profile = data("overlap.json");
    const std::string groups_header = "name,dimensions,sample_count,";
    const std::string samples_header = "physical_tile,offset,duration,";
    // With --group-by tile in CSV, only the groups table is written even though --sample-limit
    // asks for samples: one header line and one line for each of the two tiles, three newlines in
    // all.
    const ToolRun groups = run_tool(
        {"query", profile, "--group-by", "tile", "--sample-limit", "2", "--format", "csv"});
    ASSERT_EQ(groups.status, 0) << groups.err;
    // rfind with position 0 tests whether the output starts with the header, as in other checks of
    // this file.
    EXPECT_EQ(groups.out.rfind(groups_header, 0), 0U) << groups.out;
    EXPECT_EQ(groups.out.find(samples_header), std::string::npos) << groups.out;
    EXPECT_EQ(std::count(groups.out.begin(), groups.out.end(), '\n'), 3) << groups.out;
    // --samples-only and "--table samples" are two spellings of one choice; both must give the
    // same single samples table.
    for (const auto& choice :
         std::vector<std::vector<std::string>>{{"--samples-only"}, {"--table", "samples"}}) {
        std::vector<std::string> arguments = {"query", profile,    "--sample-limit",
                                              "2",     "--format", "csv"};
        arguments.insert(arguments.end(), choice.begin(), choice.end());
        const ToolRun samples = run_tool(arguments);
        ASSERT_EQ(samples.status, 0) << samples.err;
        // Two samples are listed in this order, tile 1's 30-cycle sample before tile 0's 20-cycle
        // one; the empty operation field shows as nothing between two commas.
        EXPECT_EQ(samples.out,
                  samples_header +
                      "phase,epoch,kind,operation,kernel,metadata\n1,0,30,1,0,compute,,add,[]\n"
                      "0,0,20,0,0,compute,,add,[]\n");
    }
    // Each of these combinations exits with status 2: a samples table without CSV, --samples-only
    // together with JSON, and --samples-only together with "--table groups".
    for (const auto& wrong : std::vector<std::vector<std::string>>{
             {"--table", "samples"},
             {"--samples-only", "--sample-limit", "1", "--format", "json"},
             {"--samples-only", "--table", "groups", "--sample-limit", "1"}}) {
        std::vector<std::string> arguments = {"query", profile};
        arguments.insert(arguments.end(), wrong.begin(), wrong.end());
        EXPECT_EQ(run_tool(arguments).status, 2) << wrong.front();
    }

    // With one group kept, the table names the count left out and the limit; the kept group is
    // tile 1, so "tile 0" must not appear anywhere in the output.
    const ToolRun cut = run_tool({"query", profile, "--group-by", "tile", "--limit", "1"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.out.find("\n... 1 more group left out by --limit 1\n"), std::string::npos)
        << cut.out;
    EXPECT_EQ(cut.out.find("tile 0"), std::string::npos) << cut.out;
    // JSON holds the groups the limit keeps, and no note.
    const std::string limited =
        json_of({"query", profile, "--group-by", "tile", "--limit", "1", "--format", "json"});
    // JSON is a plain document with no room for a note, so it only holds the groups the limit
    // keeps.
    EXPECT_NE(limited.find(R"("groups":[{"name":"tile 1")"), std::string::npos) << limited;
    EXPECT_EQ(limited.find("tile 0"), std::string::npos) << limited;

    // A profile with clock_hz 0 cannot convert cycles to milliseconds. The inner block closes the
    // ofstream, so the text is flushed before the tool reads the file.
    const std::string no_clock = quarn_test::temporary_path(".json");
    {
        std::ofstream out(no_clock);
        out << R"({"clock_hz": 0, "steps": [{"kind": "compute", "kernel": "add"}],)"
               R"( "tiles": [{"physical_tile": 0, "samples": [[0, 100, 120]]}]})";
    }
    const ToolRun table = run_tool({"query", no_clock});
    ASSERT_EQ(table.status, 0) << table.err;
    // The table writes "-" for the milliseconds, while JSON keeps the field as 0, as the next
    // check requires.
    EXPECT_NE(table.out.find("profile_span_ms          -\n"), std::string::npos) << table.out;
    EXPECT_NE(json_of({"query", no_clock, "--format", "json"}).find(R"("profile_span_ms":0,)"),
              std::string::npos);
}

// The header says what the crop took; doubtful work annotations are warned of
// once, on standard error, and only where a person reads a table.
TEST(ToolQuery, TablesNoteTheCropAndDoubtfulWorkFigures) {
    // Two steps: the first declares 40 useful cycles in 40 physical ones, and the second declares
    // a usefulCycles value that is not a number. Tile 0's only sample starts at 100 and tile 1's
    // first at 110.
    const std::string path = quarn_test::temporary_path(".json");
    {
        std::ofstream out(path);
        out << R"({"clock_hz": 1000, "steps": [)"
               R"({"kind": "compute", "kernel": "k", "metadata": [)"
               R"({"name": "usefulCycles", "value": "40"}, {"name": "physicalWorkCycles", "value": "40"}]},)"
               R"({"kind": "compute", "kernel": "k", "metadata": [{"name": "usefulCycles", "value": "x"}]}],)"
               R"( "tiles": [{"physical_tile": 0, "samples": [[1, 100, 105]]},)"
               R"({"physical_tile": 1, "samples": [[1, 110, 120], [0, 120, 130]]}]})";
    }
    const ToolRun table = run_tool({"query", path});
    ASSERT_EQ(table.status, 0) << table.err;
    // The table header carries the crop and how many matched samples fall in it; these lines
    // appear only in the table, as the JSON check below shows.
    EXPECT_NE(table.out.find("cropped_cycles           10\n"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("matched_samples_in_crop  1\n"), std::string::npos) << table.out;
    // Both warnings go to standard error, and each is written once. The second one is traced as
    // follows: step 0's only sample runs from 120 to 130, 10 cycles, while the step declares 40
    // usefulCycles.
    EXPECT_EQ(table.err,
              "warning: 1 matched samples carry usefulCycles/physicalWorkCycles annotations that "
              "were ignored (a figure missing or not a number, or useful above physical)\n"
              "warning: 1 matched samples declare more usefulCycles than they lasted; "
              "useful_utilization can exceed 1\n");
    // The same profile as JSON writes no warning and no crop lines, so a program reading the
    // document gets nothing but the result.
    const ToolRun json = run_tool({"query", path, "--format", "json"});
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out.find("cropped_cycles"), std::string::npos);
}

// The copy fragment is shared by the kernels list and late_tile_kernels, which both hold the same
// copy kernel.
TEST(ToolPhases, SharedClockKeepsTheEntrySkew) {
    const std::string copy =
        R"({"operation":"","kernel":"copy","samples":1,"tiles":1,"work_cycles":10,)"
        R"("maximum_cycles":10,"start":0,"end":10})";
    // With --shared-clock the tiles keep their own start offsets. occupancy agrees with
    // work_cycles divided by three times span_cycles (14 / 30), and
    // unattributed_before_barrier_cycles agrees with last_entry 12 minus copy's end at 10.
    EXPECT_EQ(
        json_of({"phases", data("three_tiles.json"), "--shared-clock", "--format", "json"}),
        R"([{"epoch":0,"next_exchange_phase":80,"start":0,"end":10,"span_cycles":10,)"
        R"("work_cycles":14,"active_tiles":2,"occupancy":0.4666666666666667,)"
        R"("exposed_preparation_cycles":null,"kernels":[)" +
            copy +
            R"(,{"operation":"","kernel":"fill","samples":1,"tiles":1,"work_cycles":4,)"
            R"("maximum_cycles":4,"start":2,"end":6}],"exchange":{"epoch":0,"phase":80,)"
            R"("first_entry":0,"last_entry":12,"last_exit":20,"last_arriving_tile":0,)"
            R"("arrival_spread_cycles":12,"after_last_arrival_cycles":8,)"
            R"("scheduled_event_cycles":null},"exchange_occupancy":null,"late_tile_kernels":[)" +
            copy + R"(],"unattributed_before_barrier_cycles":2}])");
    // Without a shared clock the two-cycle entry span is cropped from the front.
    const std::string cropped = json_of({"phases", data("three_tiles.json"), "--format", "json"});
    // Without a shared clock, the span and work shrink by 2 cycles each; the occupancy again
    // agrees with 12 / (3 × 8) = 0.5.
    EXPECT_NE(cropped.find(R"("end":8,"span_cycles":8,"work_cycles":12,"active_tiles":2,)"
                           R"("occupancy":0.5,)"),
              std::string::npos);
}

// A window chooses samples by epoch or by position on the timeline the command
// reports, and the analyses keep the whole run's positions.
TEST(ToolWindow, EpochsCyclesAndMillisecondsChooseTheSameBarriers) {
    // wrap_epochs.json has one barrier in each of epochs 0 and 1, so every window below that
    // leaves out epoch 0 must give epoch 1's barrier alone.
    const std::string profile = data("wrap_epochs.json");
    const std::string epoch_one =
        R"([{"epoch":1,"phase":7,"first_entry":100,"last_entry":100,"last_exit":120,)"
        R"("last_arriving_tile":2,"arrival_spread_cycles":0,"after_last_arrival_cycles":20,)"
        R"("scheduled_event_cycles":null}])";
    // Epoch 0's samples end at 70 and 75 on the uncropped timeline.
    for (const auto& window :
         std::vector<std::vector<std::string>>{{"--epoch", "1"},
                                               {"--epoch", "1-9"},
                                               {"--from-cycle", "75"},
                                               {"--from-ms", "0.0001"},
                                               {"--from-ms", "0.000075", "--to-cycle", "101"}}) {
        std::vector<std::string> arguments = {"boundaries", profile, "--format", "json"};
        arguments.insert(arguments.end(), window.begin(), window.end());
        EXPECT_EQ(json_of(arguments), epoch_one) << window[0];
    }
    // Repeating --epoch selects the union, so epochs 0 and 1 together give the whole result.
    EXPECT_EQ(json_of({"boundaries", profile, "--format", "json", "--epoch", "0", "--epoch", "1"}),
              wrap_epochs_boundaries);

    // Cropped by 25 cycles, epoch 1's sample starts at 75.
    const ToolRun table = run_tool({"query", profile, "--to-cycle", "75"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("sample_count             2\n"), std::string::npos) << table.out;
    // The header states the window, the crop it was read on, and that samples overlapping the
    // window count whole.
    EXPECT_NE(table.out.find("window                   cycles [0, 75) of the timeline cropped by "
                             "25 cycles; samples overlapping it count whole\n"),
              std::string::npos)
        << table.out;

    // The temporary ofstream is destroyed at the end of the statement, which flushes and closes
    // the file before the tool runs.
    const std::string no_clock = quarn_test::temporary_path(".json");
    std::ofstream(no_clock) << R"({"clock_hz": 0, "steps": [{"kind": "compute"}],)"
                               R"( "tiles": [{"physical_tile": 0, "samples": [[0, 1, 5]]}]})";
    // A window in milliseconds needs a clock, so a profile with clock_hz 0 makes it a usage error
    // whose message points to the cycle form.
    const ToolRun ms = run_tool({"phases", no_clock, "--from-ms", "1"});
    EXPECT_EQ(ms.status, 2);
    EXPECT_NE(ms.err.find("--from-ms needs the profile's clock frequency, and its clock_hz is 0: "
                          "give --from-cycle instead"),
              std::string::npos)
        << ms.err;
    // The cycle form of the same window needs no clock and succeeds on the same profile.
    EXPECT_EQ(run_tool({"phases", no_clock, "--from-cycle", "1"}).status, 0);
}

// A window that holds no position is refused however its bounds are written,
// an end alone at 0 as well as an end at the start; one that starts past the
// last sample is a window the run has nothing in.
TEST(ToolWindow, AnEmptyWindowIsRefusedHoweverWritten) {
    const std::string profile = data("wrap_epochs.json");
    // One case per way of writing an empty window; an empty error string marks a window that is
    // accepted but holds no barrier.
    struct Case {
        std::vector<std::string> window;
        std::string error;  // empty: accepted, with no barrier in the window
    };
    // --to-cycle 0 and --to-ms 0 both leave [0, 0), which holds no position. A start past the last
    // end at 120 is accepted and gives an empty list, even at 18446744073709551615, the largest
    // 64-bit unsigned value, which must not wrap around.
    for (const Case& c : std::vector<Case>{
             {{"--to-cycle", "0"},
              "error: the window is empty: its start (0 cycles, the start of the timeline) must "
              "lie before its end (0 cycles)\n"},
             {{"--to-ms", "0"}, "error: the window is empty: its start (0 cycles, the start"},
             {{"--from-cycle", "0", "--to-cycle", "0"},
              "error: the window is empty: its start (0 cycles) must lie before its end (0 "
              "cycles)\n"},
             {{"--from-cycle", "90", "--to-ms", "0"},
              "error: the window is empty: its start (90 cycles) must"},
             // The last sample ends at 120.
             {{"--from-cycle", "121"}, ""},
             {{"--from-cycle", "18446744073709551615"}, ""},
         }) {
        std::vector<std::string> arguments = {"boundaries", profile, "--format", "json"};
        arguments.insert(arguments.end(), c.window.begin(), c.window.end());
        const ToolRun run = run_tool(arguments);
        // An accepted window must still produce a document: the empty JSON array, with status 0.
        if (c.error.empty()) {
            EXPECT_EQ(run.status, 0) << c.window[1] << "\n" << run.err;
            EXPECT_EQ(without_blanks(run.out), "[]") << c.window[1];
        } else {
            // A refused window exits with status 2, the error starts with the expected prefix, and
            // nothing is written to standard output.
            EXPECT_EQ(run.status, 2) << c.window[1];
            EXPECT_EQ(run.err.rfind(c.error, 0), 0U) << run.err;
            EXPECT_EQ(run.out, "") << c.window[1];
        }
    }
}

// Tables fit the terminal they are shown on; --columns chooses any field of
// the result, in any order, for tables and CSV alike.
TEST(ToolColumns, TablesFitTheTerminalAndColumnsChooseFields) {
    // run_tool_in_terminal runs the tool with the given terminal width, here 60 columns.
    const std::string profile = data("three_tiles.json");
    const ToolRun narrow = quarn_test::run_tool_in_terminal({"phases", profile}, 60);
    ASSERT_EQ(narrow.status, 0) << narrow.out;
    // At width 60 only the first five default columns fit; the note after the table counts the
    // eight more that were dropped and names them, starting with work_cycles.
    EXPECT_NE(narrow.out.find("epoch  next_exchange_phase  start  end  span_cycles\n"),
              std::string::npos)
        << narrow.out;
    EXPECT_NE(
        narrow.out.find("... 8 more columns not shown for the terminal's width: work_cycles, "),
        std::string::npos)
        << narrow.out;
    // Both the header and the first data row must fit: the position of the next newline, minus the
    // start of the line and minus one for the leading newline, gives the line's length, which must
    // be at most 60.
    for (const auto& line : std::vector<std::string>{"epoch", "    0"}) {
        const auto at = narrow.out.find("\n" + line);
        ASSERT_NE(at, std::string::npos);
        EXPECT_LE(narrow.out.find('\n', at + 1) - at - 1, 60U) << narrow.out;
    }
    // Wide enough, the default set; --all-columns, every field of the result.
    const ToolRun wide = quarn_test::run_tool_in_terminal({"phases", profile}, 400);
    EXPECT_EQ(wide.out, run_tool({"phases", profile}).out);
    // --all-columns adds fields outside the default set, such as late_tile_kernels, and at width
    // 60 the test only needs that field to appear.
    const ToolRun all = quarn_test::run_tool_in_terminal({"phases", profile, "--all-columns"}, 60);
    EXPECT_NE(all.out.find("late_tile_kernels"), std::string::npos) << all.out;

    // Names in --columns may carry blanks after a comma, and their order sets the CSV column
    // order: kernel first, then work_cycles, then epoch.
    const ToolRun chosen = run_tool({"phases", profile, "--kernels", "--columns",
                                     "kernel, work_cycles,epoch", "--format", "csv"});
    EXPECT_EQ(chosen.out, "kernel,work_cycles,epoch\ncopy,8,0\nfill,4,0\n");
    // Tables follow --columns as well, and the numbers stay right-aligned under each header.
    const ToolRun chosen_table =
        run_tool({"boundaries", data("wrap_epochs.json"), "--columns", "last_arriving_tile,epoch"});
    EXPECT_EQ(chosen_table.out,
              "last_arriving_tile  epoch\n                 3      0\n"
              "                 2      1\n");

    // A name that is not a field is a usage error that suggests the nearest names; p59_cycles is
    // one character away from both p50_cycles and p95_cycles.
    const ToolRun misspelt = run_tool({"query", profile, "--columns", "name,p59_cycles"});
    EXPECT_EQ(misspelt.status, 2);
    EXPECT_NE(misspelt.err.find("--columns: this result has no field 'p59_cycles'. Did you mean "
                                "'p50_cycles' or 'p95_cycles'?"),
              std::string::npos)
        << misspelt.err;
    // Each of these exits with status 2: --columns with JSON, an empty name between two commas, a
    // name given twice, and --columns together with --all-columns.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"query", profile, "--columns", "name", "--format", "json"},
             {"query", profile, "--columns", "name,,p50_cycles"},
             {"query", profile, "--columns", "name,name"},
             {"exchange-summary", profile, "--columns", "send_intervals", "--all-columns"},
         }) {
        EXPECT_EQ(run_tool(arguments).status, 2) << arguments[2] << " " << arguments[3];
    }
}

// A timeline file for trace viewers: the format follows the file name, the
// options narrow what it holds, and the tool says what it wrote.
TEST(ToolTimeline, WritesTheChosenTracksAndSaysSo) {
    // The .json suffix selects the JSON trace format; only tiles 0 and 1 and compute samples are
    // written, with cycles shown as nanoseconds.
    const std::string path = quarn_test::temporary_path(".json");
    const ToolRun run = run_tool({"timeline", data("three_tiles.json"), "-o", path, "--tiles",
                                  "0-1", "--kind", "compute", "--cycles-as-ns"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The summary goes to standard error with the path and the counts: 2 slices on 2 tile tracks.
    EXPECT_NE(run.err.find("wrote " + path + ": 2 slices on 2 tile tracks"), std::string::npos)
        << run.err;
    const std::string document = read_whole_file(path);
    // Each tile is a named track, so tile 1 appears and tile 2, outside "--tiles 0-1", does not.
    EXPECT_NE(document.find(R"("name":"thread_name","args":{"name":"tile 1"})"), std::string::npos);
    EXPECT_EQ(document.find(R"({"name":"tile 2"})"), std::string::npos);
    std::remove(path.c_str());

    // The .pftrace suffix selects the protobuf trace; the check looks only at the first byte of
    // the file.
    const std::string protobuf = quarn_test::temporary_path(".pftrace");
    EXPECT_EQ(run_tool({"timeline", data("wrap_epochs.json"), "-o", protobuf}).status, 0);
    EXPECT_EQ(read_whole_file(protobuf).substr(0, 1), "\x0a") << "a trace packet first";
    std::remove(protobuf.c_str());
    // With "-o -" the trace goes to standard output, which has no suffix to go by, so the format
    // is named with --format.
    const ToolRun to_output =
        run_tool({"timeline", data("overlap.json"), "-o", "-", "--format", "chrome-json"});
    EXPECT_EQ(to_output.out.rfind("{\"displayTimeUnit\":\"ns\"", 0), 0U) << to_output.out;

    // Each of these exits with status 2: a suffix that selects no format, standard output without
    // --format, a reversed tile range, and no output at all.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"timeline", data("overlap.json"), "-o", "run.trace"},
             {"timeline", data("overlap.json"), "-o", "-"},
             {"timeline", data("overlap.json"), "-o", "x.json", "--tiles", "5-1"},
             {"timeline", data("overlap.json")},
         }) {
        const ToolRun refused = run_tool(arguments);
        EXPECT_EQ(refused.status, 2) << arguments.back() << "\n" << refused.err;
    }
    // A path that cannot be opened is an operation error, status 1, and the message ends with the
    // system's reason.
    const ToolRun unwritable =
        run_tool({"timeline", data("overlap.json"), "-o", "/nonexistent/dir/x.json"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err,
              "error: cannot write /nonexistent/dir/x.json: No such file or directory\n");
}

// Two runs of a kernel whose samples last `base` plus 0..19 cycles, 40 on
// each of two tiles.
std::string run_document(std::uint32_t length) {
    // One string of samples per tile, later placed into that tile's "samples" array.
    std::string samples[2];
    for (int tile = 0; tile < 2; ++tile) {
        // Every tile starts at cycle 100, and each sample starts where the previous one ended, so
        // the samples follow one another without a gap.
        std::uint32_t at = 100;
        for (std::uint32_t i = 0; i < 40; ++i) {
            // Because 7 and 20 share no factor, i * 7 + tile modulo 20 takes each of 0..19 once
            // for i in 0..19, and again for 20..39. For tile 0 with length 100 the first samples
            // are [100, 200] and [200, 307]; tile 1 starts with [100, 201].
            const std::uint32_t end = at + length + (i * 7 + static_cast<std::uint32_t>(tile)) % 20;
            samples[tile] += (i == 0 ? "" : ",") + std::string("[0,") + std::to_string(at) + "," +
                             std::to_string(end) + "]";
            at = end;
        }
    }
    // Every sample points at step 0, the one compute step, with kernel "k", and clock_hz is 1000.
    return R"({"clock_hz": 1000, "steps": [{"kind": "compute", "kernel": "k"}], "tiles": [)"
           R"({"physical_tile": 0, "samples": [)" +
           samples[0] + R"(]}, {"physical_tile": 1, "samples": [)" + samples[1] + "]}]}";
}

// A regression is a finding, not an error: it fails the run only when asked.
TEST(ToolDiff, SaysWhatGotSlowerAndFailsOnlyWhenAsked) {
    // base uses length 100 and slower uses length 130, so each sample of the slower run lasts 30
    // cycles longer.
    const std::string base = quarn_test::temporary_path(".json");
    const std::string slower = quarn_test::temporary_path(".json");
    std::ofstream(base) << run_document(100);
    std::ofstream(slower) << run_document(130);
    // A run compared with itself reports no change and a span change of +0.0 %.
    const ToolRun same = run_tool({"diff", base, base});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out.rfind("No kernel changed significantly; span +0.0 %\n", 0), 0U) << same.out;
    // Even a significant slowdown exits with status 0 unless asked otherwise; the summary names k
    // with its p50 change.
    const ToolRun found = run_tool({"diff", base, slower});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out.rfind("1 kernel significantly slower, 0 faster; span +", 0), 0U)
        << found.out;
    EXPECT_NE(found.out.find(": k p50 +"), std::string::npos) << found.out;
    // --fail-on-regression turns the slowdown into status 3; the reversed comparison is a speedup
    // and exits with 0; a 50 % threshold is larger than this slowdown, so the run is not failed.
    EXPECT_EQ(run_tool({"diff", base, slower, "--fail-on-regression"}).status, 3);
    EXPECT_EQ(run_tool({"diff", slower, base, "--fail-on-regression"}).status, 0);
    EXPECT_EQ(run_tool({"diff", base, slower, "--fail-on-regression", "--threshold", "50"}).status,
              0);
    // The JSON document names the group and its verdict.
    const std::string json = json_of({"diff", base, slower, "--format", "json"});
    EXPECT_NE(json.find(R"("name":"k","verdict":"slower")"), std::string::npos) << json;
    const std::string document = run_document(100);
    // Both BASE and NEW as "-" would read standard input twice, so this is a usage error.
    const ToolRun both_input = run_tool({"diff", "-", "-"}, &document);
    EXPECT_EQ(both_input.status, 2);
    EXPECT_EQ(both_input.err.rfind(
                  "error: standard input (-) can be read for one of BASE and NEW only\n", 0),
              0U)
        << both_input.err;
    // Each of these exits with status 2: a single profile, --alpha 2, a negative threshold, and
    // --group-by metadata without a key.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"diff", base},
             {"diff", base, slower, "--alpha", "2"},
             {"diff", base, slower, "--threshold", "-1"},
             {"diff", base, slower, "--group-by", "metadata"},
         }) {
        EXPECT_EQ(run_tool(arguments).status, 2) << arguments.back();
    }
}

// The same run written with its steps inline in every sample compares as it
// does with a steps table: a barrier step is its fields, so its samples on
// every tile still meet as one step, however many table entries they take.
TEST(ToolDiff, InlineStepsCompareAsTheSameRunWithATable) {
    // synth writes an 8-tile base run; candidate is the same run with tile 1 made late by 400.
    const std::string base = quarn_test::temporary_path(".json");
    const std::string inline_base = quarn_test::temporary_path(".json");
    const std::string candidate = quarn_test::temporary_path(".json");
    ASSERT_EQ(
        run_tool({"synth", "--seed", "5", "--tiles", "8", "--samples", "400", "-o", base}).status,
        0);
    ASSERT_EQ(run_tool({"synth", "--from", base, "--late-tile", "1=400", "-o", candidate}).status,
              0);
    // The base document is rebuilt with each sample holding its whole step object instead of an
    // index into "steps".
    const nlohmann::json document = nlohmann::json::parse(read_whole_file(base));
    nlohmann::json inline_document = {{"clock_hz", document["clock_hz"]},
                                      {"tiles", nlohmann::json::array()}};
    for (const auto& tile : document["tiles"]) {
        nlohmann::json samples = nlohmann::json::array();
        for (const auto& sample : tile["samples"]) {
            // sample[0] is the index into "steps", and sample[1] and sample[2] are the start and
            // end cycles, copied into named members.
            samples.push_back({{"step", document["steps"][sample[0].get<std::size_t>()]},
                               {"start_cycle", sample[1]},
                               {"end_cycle", sample[2]}});
        }
        inline_document["tiles"].push_back(
            {{"physical_tile", tile["physical_tile"]}, {"samples", samples}});
    }
    // The temporary ofstream is flushed and closed at the end of the statement, before any tool
    // reads the file.
    std::ofstream(inline_base) << inline_document.dump();

    // Inline steps on either side must give exactly the same comparison as the steps table,
    // whichever side the inline document is on.
    EXPECT_EQ(json_of({"diff", inline_base, candidate, "--format", "json"}),
              json_of({"diff", base, candidate, "--format", "json"}));
    EXPECT_EQ(json_of({"diff", candidate, inline_base, "--format", "json"}),
              json_of({"diff", candidate, base, "--format", "json"}));
    // Comparing the inline form with the table form of the same run must find no difference: each
    // group's p_value is exactly 1.0.
    const auto itself =
        nlohmann::json::parse(json_of({"diff", inline_base, base, "--format", "json"}));
    ASSERT_FALSE(itself["groups"].empty());
    for (const auto& group : itself["groups"]) {
        EXPECT_EQ(group["p_value"], 1.0) << group["name"];
    }
}

// A time window applies to both runs, each on its own whole timeline: one
// epoch leaves only that epoch's supersteps, and the header says so.
TEST(ToolDiff, ComparesTheSameWindowOfBothRuns) {
    // Seed 3 with 4000 samples gives several epochs; the candidate slows gemm_block by 20.
    const std::string base = quarn_test::temporary_path(".json");
    const std::string candidate = quarn_test::temporary_path(".json");
    ASSERT_EQ(
        run_tool({"synth", "--seed", "3", "--tiles", "8", "--samples", "4000", "-o", base}).status,
        0);
    ASSERT_EQ(run_tool({"synth", "--from", base, "--slow-kernel", "gemm_block=20", "-o", candidate})
                  .status,
              0);
    // The epochs of the superstep rows, one line each after the header.
    const auto epochs = [&](std::vector<std::string> window) {
        // One epoch column in CSV from the supersteps table, so each output line after the header
        // is one superstep's epoch.
        std::vector<std::string> arguments{"diff",     base,  candidate,   "--table", "supersteps",
                                           "--format", "csv", "--columns", "epoch"};
        arguments.insert(arguments.end(), window.begin(), window.end());
        const ToolRun run = run_tool(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> lines;
        std::istringstream text(run.out);
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        // The header line is dropped; an empty output gives an empty list rather than starting
        // past its end.
        return std::vector<std::string>(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
    };
    // The window for epoch 2 must hold only rows of epoch 2, exactly as many as the whole
    // comparison has for epoch 2, and fewer rows than the whole comparison.
    const auto whole = epochs({});
    const auto only_two = epochs({"--epoch", "2"});
    ASSERT_FALSE(only_two.empty());
    EXPECT_EQ(std::count(only_two.begin(), only_two.end(), "2"),
              static_cast<std::ptrdiff_t>(only_two.size()));
    EXPECT_EQ(static_cast<std::size_t>(std::count(whole.begin(), whole.end(), "2")),
              only_two.size());
    EXPECT_GT(whole.size(), only_two.size());
    // Epochs 0 to 9 together with a start at cycle 0 select the same rows as no window at all for
    // this synth profile.
    EXPECT_EQ(epochs({"--epoch", "0-9", "--from-cycle", "0"}), whole);

    struct Case {
        std::vector<std::string> window;
        std::string header;  // a line the table's header must hold
    };
    // The header states each part of the window, epochs and cycles, and a comparison with no
    // window shows its tiles line but no window line at all.
    for (const Case& c : std::vector<Case>{
             {{"--epoch", "2"}, " epoch 2; samples overlapping it count whole\n"},
             {{"--epoch", "1-2", "--to-cycle", "50000"}, "epochs 1-2; cycles [0, 50000) of the "},
             {{"--from-ms", "0.01"}, "; samples overlapping it count whole"},
             {{}, "tiles "},
         }) {
        std::vector<std::string> arguments{"diff", base, candidate};
        arguments.insert(arguments.end(), c.window.begin(), c.window.end());
        const ToolRun run = run_tool(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(c.header), std::string::npos) << c.header << "\n" << run.out;
        // Any window, and only a window, adds the word "window" to the output.
        EXPECT_EQ(c.window.empty(), run.out.find("window") == std::string::npos) << run.out;
    }

    // A profile with clock_hz 0 as NEW makes a window in milliseconds impossible, even though BASE
    // has a clock.
    const std::string no_clock = quarn_test::temporary_path(".json");
    std::ofstream(no_clock) << R"({"clock_hz": 0, "steps": [{"kind": "compute"}],)"
                               R"( "tiles": [{"physical_tile": 0, "samples": [[0, 1, 5]]}]})";
    // Each of these exits with status 2 and starts with "error: ": a reversed epoch range, an
    // empty cycle window, two forms of the same bound, a bound that is not a number, and
    // milliseconds without a clock.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"diff", base, candidate, "--epoch", "3-1"},
             {"diff", base, candidate, "--from-cycle", "5", "--to-cycle", "5"},
             {"diff", base, candidate, "--from-cycle", "1", "--from-ms", "1"},
             {"diff", base, candidate, "--to-ms", "x"},
             {"diff", base, no_clock, "--from-ms", "1"},
         }) {
        const ToolRun run = run_tool(arguments);
        EXPECT_EQ(run.status, 2) << arguments.back() << "\n" << run.err;
        EXPECT_EQ(run.err.rfind("error: ", 0), 0U) << run.err;
    }
    for (const auto& path : {base, candidate, no_clock}) {
        std::remove(path.c_str());
    }
}

// The HTML report: one file holding the page and the result documents it
// draws; the browser tests (report/tests/) open it.
TEST(ToolReport, WritesOnePageWithItsDocumentsAndSaysSo) {
    // --top 1 and --epoch 0 are passed through to the page's data, as the "top":1 check below
    // shows.
    const std::string path = quarn_test::temporary_path(".html");
    const ToolRun run =
        run_tool({"report", data("three_tiles.json"), "-o", path, "--top", "1", "--epoch", "0"});
    ASSERT_EQ(run.status, 0) << run.err;
    // When the page goes to a file, standard error carries only the line naming that file.
    EXPECT_EQ(run.err, "wrote " + path + "\n");
    const std::string page = read_whole_file(path);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0U);
    // Each section's data is embedded as a JSON script element whose id is "data-" followed by the
    // section name.
    for (const char* id :
         {"meta", "query", "kinds", "phases", "boundaries", "exchange_summary", "heatmap"}) {
        EXPECT_NE(
            page.find("<script type=\"application/json\" id=\"data-" + std::string(id) + "\">"),
            std::string::npos)
            << id;
    }
    // The page's own text is all there: no marker of the template is left,
    // and nothing names a file or address to fetch.
    EXPECT_EQ(page.find("<!--quarn:"), std::string::npos);
    // No external script or stylesheet is referenced, so the page needs only itself to open.
    EXPECT_EQ(page.find("<script src"), std::string::npos);
    EXPECT_EQ(page.find("<link"), std::string::npos);
    EXPECT_NE(page.find(R"("top":1)"), std::string::npos);
    EXPECT_NE(page.find("</html>"), std::string::npos);
    std::remove(path.c_str());

    // "-o -" sends the page to standard output; unlike timeline, no format option is needed.
    const ToolRun to_output = run_tool({"report", data("wrap_epochs.json"), "-o", "-"});
    EXPECT_EQ(to_output.status, 0);
    EXPECT_EQ(to_output.out.rfind("<!DOCTYPE html>", 0), 0U);

    // Each of these exits with status 2: no -o, a negative --top, a --format the report does not
    // take, and a start given both in milliseconds and in cycles.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"report", data("overlap.json")},
             {"report", data("overlap.json"), "-o", "x.html", "--top", "-2"},
             {"report", data("overlap.json"), "-o", "x.html", "--format", "json"},
             {"report", data("overlap.json"), "-o", "x.html", "--from-ms", "1", "--from-cycle",
              "2"},
         }) {
        const ToolRun refused = run_tool(arguments);
        EXPECT_EQ(refused.status, 2) << arguments.back() << "\n" << refused.err;
    }
    // An unwritable page is status 1 with the system's reason, and a missing profile is status 1
    // as well.
    const ToolRun unwritable =
        run_tool({"report", data("overlap.json"), "-o", "/nonexistent/dir/x.html"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err,
              "error: cannot write /nonexistent/dir/x.html: No such file or directory\n");
    const ToolRun missing = run_tool({"report", data("no_such.json"), "-o", path});
    EXPECT_EQ(missing.status, 1);
}

// With --compare the page also holds the comparison, the very document of
// `diff`; a base that cannot be read fails the run and writes no page.
TEST(ToolReport, ComparesWithABaseRunAndRefusesABadOne) {
    const std::string base = quarn_test::temporary_path(".json");
    const std::string slower = quarn_test::temporary_path(".json");
    std::ofstream(base) << run_document(100);
    std::ofstream(slower) << run_document(130);
    const std::string path = quarn_test::temporary_path(".html");
    // slower is the profile shown and base is the one it is compared with.
    const ToolRun run = run_tool({"report", slower, "-o", path, "--compare", base});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string page = read_whole_file(path);
    // json_of strips blanks, so the find succeeds only if the page embeds diff's document with no
    // layout and ends the script element right after it.
    const std::string diff = json_of({"diff", base, slower, "--format", "json"});
    EXPECT_NE(
        page.find(R"(<script type="application/json" id="data-compare">)" + diff + "</script>"),
        std::string::npos)
        << diff;
    // The page's metadata names the base path, and the title names both runs.
    EXPECT_NE(page.find(R"("compared_with":")" + base + '"'), std::string::npos);
    EXPECT_NE(page.find("<title>quarn-profile report: " + slower + " compared with " + base),
              std::string::npos);
    // Without --compare the page has no comparison.
    ASSERT_EQ(run_tool({"report", slower, "-o", path}).status, 0);
    // A page written without --compare overwrites the same path, which now has no comparison data
    // and compared_with set to null.
    EXPECT_EQ(read_whole_file(path).find("data-compare"), std::string::npos);
    EXPECT_NE(read_whole_file(path).find(R"("compared_with":null)"), std::string::npos);
    // Removing the page here matters: the refusal loop below checks that no file exists at this
    // path after each failed run.
    std::remove(path.c_str());

    const std::string malformed = quarn_test::temporary_path(".json");
    // "tiles" holds a number where an array of tile objects is required.
    std::ofstream(malformed) << R"({"tiles": 3})";
    const std::string missing = data("no_such.json");
    // Each bad base with the exact message: a missing file, a directory, and the malformed
    // document, whose 3 stands at column 11 of `{"tiles": 3}`.
    const struct {
        std::string base;
        std::string message;
    } refused[] = {
        {missing,
         "error: " + missing + ": cannot read " + missing + ": No such file or directory\n"},
        {::testing::TempDir(), "error: " + ::testing::TempDir() + ": cannot read " +
                                   ::testing::TempDir() + ": Is a directory\n"},
        {malformed, "error: " + malformed +
                        ": /tiles: expected an array of tile objects, got 3 (line 1, column 11)\n"},
    };
    // Each failure is status 1 with the base's path before the reader's message, and the page is
    // never created, since the file was removed above.
    for (const auto& bad : refused) {
        const ToolRun failed = run_tool({"report", slower, "-o", path, "--compare", bad.base});
        EXPECT_EQ(failed.status, 1) << bad.base;
        EXPECT_EQ(failed.err, bad.message);
        EXPECT_FALSE(std::ifstream(path).good()) << "a page was written for " << bad.base;
    }
    const std::string document = run_document(100);
    // PROFILE and --compare both as "-" would read standard input twice, so this is a usage error.
    const ToolRun both_input = run_tool({"report", "-", "-o", path, "--compare", "-"}, &document);
    EXPECT_EQ(both_input.status, 2);
    EXPECT_EQ(both_input.err.rfind(
                  "error: standard input (-) can be read for one of PROFILE and --compare only", 0),
              0U)
        << both_input.err;
}

TEST(ToolPhases, KernelRowsAsCsv) {
    const ToolRun run =
        run_tool({"phases", data("three_tiles.json"), "--kernels", "--format", "csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Kernel rows without a shared clock: copy runs 0..8 and fill 0..4, the cropped positions that
    // the phases test above also finds.
    EXPECT_EQ(run.out,
              "epoch,next_exchange_phase,operation,kernel,samples,tiles,work_cycles,"
              "maximum_cycles,start,end\n"
              "0,80,,copy,1,1,8,8,0,8\n"
              "0,80,,fill,1,1,4,4,0,4\n");
}

// The worked example of docs/critical-path.md: three tiles, two barriers,
// tile 1 late at both.
TEST(ToolCriticalPath, TheWorkedExampleAsADocument) {
    // Worked figures: tile_cycles 420 is 3 tiles × 140; total waits are (70-50)+(70-55) = 35 and
    // (140-130)+(140-125) = 25, giving 60, and wait_share = 60/420. Each barrier_delay_cycles
    // agrees with release minus the second-latest arrival (70-55 = 15, 140-130 = 10). Lateness is
    // measured from the first arrival, and row_begin gives each barrier's first index in entries:
    // barrier 0 uses 0..2 and barrier 1 uses 3..5.
    EXPECT_EQ(
        json_of({"critical-path", data("critical_path.json"), "--format", "json", "--arrivals"}),
        R"({"run":{"barriers":2,"tiles":3,"critical_path_cycles":140,"tile_cycles":420,)"
        R"("total_wait_cycles":60,"wait_share":0.14285714285714285},"categories":[)"
        R"({"category":"kernel","kernel":"gemm","delay_cost_cycles":40,)"
        R"("critical_path_cycles":90,"mean_cycles_per_tile":75,"imbalance_cycles":15,)"
        R"("what_if_saving_cycles":15},)"
        R"({"category":"kernel","kernel":"add","delay_cost_cycles":20,)"
        R"("critical_path_cycles":30,"mean_cycles_per_tile":21.666666666666664,)"
        R"("imbalance_cycles":8.333333333333336,"what_if_saving_cycles":10},)"
        R"({"category":"exchange","kernel":null,"delay_cost_cycles":0,)"
        R"("critical_path_cycles":20,"mean_cycles_per_tile":20,"imbalance_cycles":0,)"
        R"("what_if_saving_cycles":null},)"
        R"({"category":"other","kernel":null,"delay_cost_cycles":0,"critical_path_cycles":0,)"
        R"("mean_cycles_per_tile":3.3333333333333335,"imbalance_cycles":-3.3333333333333335,)"
        R"("what_if_saving_cycles":null}],"barriers":[)"
        R"({"epoch":0,"phase":1,"superstep_start":0,"first_arrival":50,"release":70,)"
        R"("late_tile":1,"tiles":3,"total_wait_cycles":35,"barrier_delay_cycles":15,)"
        R"("delay_costs":[{"category":"kernel","kernel":"gemm","cycles":35}]},)"
        R"({"epoch":0,"phase":2,"superstep_start":70,"first_arrival":125,"release":140,)"
        R"("late_tile":1,"tiles":3,"total_wait_cycles":25,"barrier_delay_cycles":10,)"
        R"("delay_costs":[{"category":"kernel","kernel":"add","cycles":20},)"
        R"({"category":"kernel","kernel":"gemm","cycles":5}]}],"tiles":[)"
        R"({"physical_tile":0,"barriers":2,"times_last":0,"caused_wait_cycles":0,)"
        R"("caused_delay_cycles":0,"slack_cycles":30,"mean_slack_cycles":15},)"
        R"({"physical_tile":1,"barriers":2,"times_last":2,"caused_wait_cycles":60,)"
        R"("caused_delay_cycles":25,"slack_cycles":0,"mean_slack_cycles":0},)"
        R"({"physical_tile":2,"barriers":2,"times_last":0,"caused_wait_cycles":0,)"
        R"("caused_delay_cycles":0,"slack_cycles":30,"mean_slack_cycles":15}],)"
        R"("arrivals":{"row_begin":[0,3,6],"entries":[)"
        R"({"tile":0,"arrival":50,"lateness_cycles":0},{"tile":1,"arrival":70,"lateness_cycles":20},)"
        R"({"tile":2,"arrival":55,"lateness_cycles":5},{"tile":0,"arrival":130,"lateness_cycles":5},)"
        R"({"tile":1,"arrival":140,"lateness_cycles":15},)"
        R"({"tile":2,"arrival":125,"lateness_cycles":0}]}})");
}

// A CSV of no rows still opens with the header a full one has, so that a
// spreadsheet or a CSV reader finds its columns; --columns knows them too.
TEST(ToolCsv, AnEmptyListKeepsItsHeader) {
    // A profile with no tiles and clock_hz 0 gives every list an empty result.
    const std::string empty = quarn_test::temporary_path(".json");
    std::ofstream(empty) << R"({"clock_hz": 0, "tiles": []})";
    const std::string paths = data("critical_path.json");
    const std::string three = data("three_tiles.json");
    struct Case {
        std::vector<std::string> empty_list;
        std::vector<std::string> full_list;
    };
    // Each case pairs a run whose list comes out empty with a run of the same options whose list
    // has rows, so the full run supplies the expected header.
    const std::vector<Case> cases = {
        {{"query", three, "--kernel", "nope"}, {"query", three}},
        {{"boundaries", data("wrap_epochs.json"), "--epoch", "9"},
         {"boundaries", data("wrap_epochs.json")}},
        {{"phases", empty}, {"phases", three}},
        {{"phases", empty, "--kernels"}, {"phases", three, "--kernels"}},
        {{"critical-path", empty}, {"critical-path", paths}},
        {{"critical-path", empty, "--per-barrier"}, {"critical-path", paths, "--per-barrier"}},
        {{"critical-path", empty, "--per-tile"}, {"critical-path", paths, "--per-tile"}},
        {{"critical-path", empty, "--arrivals"}, {"critical-path", paths, "--arrivals"}},
        {{"critical-path", empty, "--per-barrier", "--columns", "epoch,total_wait_cycles"},
         {"critical-path", paths, "--per-barrier", "--columns", "epoch,total_wait_cycles"}},
        {{"diff", empty, empty}, {"diff", three, three}},
        {{"diff", empty, empty, "--table", "supersteps"},
         {"diff", three, three, "--table", "supersteps"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> empty_list = c.empty_list;
        std::vector<std::string> full_list = c.full_list;
        // Both lists get "--format csv" through pointers, so the case stays const while its copies
        // change.
        for (auto* arguments : {&empty_list, &full_list}) {
            arguments->insert(arguments->end(), {"--format", "csv"});
        }
        const ToolRun none = run_tool(empty_list);
        const ToolRun full = run_tool(full_list);
        ASSERT_EQ(none.status, 0) << none.err;
        ASSERT_EQ(full.status, 0) << full.err;
        // The header is the full output up to and including its first newline; a size above 1
        // makes sure it is more than a bare newline.
        const std::string header = full.out.substr(0, full.out.find('\n') + 1);
        EXPECT_GT(header.size(), 1U) << c.full_list[0];
        // The empty list must write exactly the header line and nothing after it.
        EXPECT_EQ(none.out, header) << c.empty_list[0] << " " << c.empty_list.back();
    }
}

TEST(ToolCriticalPath, TheTableAnswersInOneSentenceAndCsvHoldsOneList) {
    const std::string profile = data("critical_path.json");
    // The table opens with one sentence: 14 % is wait_share 60/420; 67 % is gemm's delay cost of
    // 40 out of the 60 waited cycles; about 11 % is the 15-cycle saving over the 140-cycle span.
    const ToolRun table = run_tool({"critical-path", profile, "--top", "1"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(table.out.starts_with(
        "The run waits 14 % of its tile-time at barriers; gemm on late tiles causes 67 % of "
        "it; "
        "running it at its median everywhere would save about 11 % of the span; tile 1 arrived "
        "last at 2 of 2 barriers.\n"))
        << table.out;
    // --top 1 keeps gemm's category and writes, after the table, how many categories were left
    // out.
    EXPECT_NE(table.out.find("... 3 more categories left out by --top 1\n"), std::string::npos)
        << table.out;

    struct Case {
        std::vector<std::string> options;
        std::string expected;
    };
    // CSV adds wait_share 40/60 and what_if_span_share 15/140; a nested list of delay costs
    // becomes a JSON string, quoted, with each inner quote doubled as CSV requires.
    const std::vector<Case> cases = {
        {{"--top", "1"},
         "category,kernel,delay_cost_cycles,critical_path_cycles,mean_cycles_per_tile,"
         "imbalance_cycles,what_if_saving_cycles,wait_share,what_if_span_share\n"
         "kernel,gemm,40,90,75,15,15,0.6666666666666666,0.10714285714285714\n"},
        {{"--per-barrier"},
         "epoch,phase,superstep_start,first_arrival,release,late_tile,tiles,total_wait_cycles,"
         "barrier_delay_cycles,delay_costs\n"
         "0,1,0,50,70,1,3,35,15,\"[{\"\"category\"\":\"\"kernel\"\",\"\"kernel\"\":"
         "\"\"gemm\"\",\"\"cycles\"\":35}]\"\n"
         "0,2,70,125,140,1,3,25,10,\"[{\"\"category\"\":\"\"kernel\"\",\"\"kernel\"\":"
         "\"\"add\"\",\"\"cycles\"\":20},{\"\"category\"\":\"\"kernel\"\",\"\"kernel\"\":"
         "\"\"gemm\"\",\"\"cycles\"\":5}]\"\n"},
        {{"--arrivals", "--shared-clock"},
         "epoch,phase,physical_tile,arrival,lateness_cycles\n"
         "0,1,0,50,0\n0,1,1,70,20\n0,1,2,55,5\n0,2,0,130,5\n0,2,1,140,15\n0,2,2,125,0\n"},
    };
    // Each option set must write one whole CSV list, exactly as expected.
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"critical-path", profile, "--format", "csv"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ToolRun csv = run_tool(arguments);
        EXPECT_EQ(csv.status, 0) << csv.err;
        EXPECT_EQ(csv.out, c.expected);
    }
}

TEST(ToolCalibrate, FoldsRunsOfTwoProfiles) {
    // Builds one expected measurement object with its members in the order the tool writes them.
    const auto measurement = [](const std::string& kernel, const std::string& dimensions,
                                int samples, int minimum, int median, int p95, int maximum) {
        return R"({"key":{"kernel":")" + kernel + R"(","dimensions":{)" + dimensions +
               R"(}},"samples":)" + std::to_string(samples) + R"(,"minimum_cycles":)" +
               std::to_string(minimum) + R"(,"median_cycles":)" + std::to_string(median) +
               R"(,"p95_cycles":)" + std::to_string(p95) + R"(,"maximum_cycles":)" +
               std::to_string(maximum) + "}";
    };
    // runs_a and runs_b are folded into one list; block 1 has 4 samples here but 2 in runs_a alone
    // (see the CSV test). The expected order puts "Add" before "add" and a key with no dimensions
    // before those with dimensions.
    EXPECT_EQ(json_of({"calibrate", data("runs_a.json"), data("runs_b.json"), "--target", "board-a",
                       "--build-id=4f2a", "--format", "json"}),
              R"({"schema_version":1,"target":"board-a","build_id":"4f2a","clock_hz":5,)"
              R"("measurements":[)" +
                  measurement("Add", "", 1, 1, 1, 1, 1) + "," +
                  measurement("add", "", 1, 2, 2, 2, 2) + "," +
                  measurement("add", R"("block":"0")", 1, 7, 7, 7, 7) + "," +
                  measurement("add", R"("block":"1")", 4, 10, 20, 30, 40) + "," +
                  measurement("add", R"("block":"2","mode":"fast")", 1, 3, 3, 3, 3) + "]}");
}

// Arguments are bytes, not always UTF-8; the JSON document stays JSON.
TEST(ToolCalibrate, NamesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
    // Bytes that are not valid UTF-8 in --target and --build-id must still give valid JSON.
    const std::string document = json_of({"calibrate", data("runs_a.json"), "--target", "t\xFF",
                                          "--build-id", "\xED\xA0\x80", "--format", "json"});
    // The expected output has one replacement character for the single byte after "t" and three
    // for the three bytes given as --build-id.
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_TRUE(document.starts_with(R"({"schema_version":1,"target":"t)" + replacement +
                                     R"(","build_id":")" + replacement + replacement + replacement +
                                     R"(",)"))
        << document;
}

TEST(ToolCalibrate, CsvFlattensTheKey) {
    const ToolRun run = run_tool(
        {"calibrate", data("runs_a.json"), "--target", "t", "--build-id", "b", "--format", "csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The key's dimensions become one CSV field holding compact JSON, quoted, with its inner
    // quotes doubled; a key with no dimensions is not listed because runs_a has none.
    EXPECT_EQ(run.out,
              "kernel,dimensions,samples,minimum_cycles,median_cycles,p95_cycles,maximum_cycles\n"
              "add,\"{\"\"block\"\":\"\"0\"\"}\",1,7,7,7,7\n"
              "add,\"{\"\"block\"\":\"\"1\"\"}\",2,10,10,10,40\n"
              "add,\"{\"\"block\"\":\"\"2\"\",\"\"mode\"\":\"\"fast\"\"}\",1,3,3,3,3\n");
}

TEST(ToolCalibrate, OperationErrorsExitWithOne) {
    // No profile is an operation error, status 1, not a usage error, and nothing is written to
    // standard output.
    const ToolRun none = run_tool({"calibrate", "--target", "t", "--build-id", "b"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "error: at least one profile is required\n");
    EXPECT_EQ(none.out, "");
    // Profiles with different clock frequencies cannot be folded, and the message lists each path
    // with its frequency.
    const ToolRun mixed = run_tool({"calibrate", data("runs_a.json"), data("clock_6.json"),
                                    "--target", "t", "--build-id", "b"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.err, "error: profile clock frequencies differ: " + data("runs_a.json") +
                             " 5 Hz, " + data("clock_6.json") + " 6 Hz\n");
}

TEST(ToolCalibrate, ARefusedDocumentAmongSeveralIsNamed) {
    const std::string bad = quarn_test::temporary_path(".json");
    {
        std::ofstream out(bad);
        // "phsae" is not a member the reader knows, so the document is refused.
        out << R"({"clock_hz": 5, "steps": [{"kind": "compute", "phsae": 1}], "tiles": []})";
    }
    const ToolRun several =
        run_tool({"calibrate", data("runs_a.json"), bad, "--target", "t", "--build-id", "b"});
    EXPECT_EQ(several.status, 1);
    // Among several profiles, the refused one is named before the reader's message.
    EXPECT_EQ(several.err.rfind("error: " + bad + ": /steps/0/phsae: unknown member", 0), 0U)
        << several.err;
    // Alone, the document needs no name: the message stays as the reader words it.
    const ToolRun alone = run_tool({"calibrate", bad, "--target", "t", "--build-id", "b"});
    // With one profile the message has no path prefix.
    EXPECT_EQ(alone.err.rfind("error: /steps/0/phsae: unknown member", 0), 0U) << alone.err;
}

TEST(ToolInput, RejectedDocumentsExitWithOneAndNameThePlace) {
    struct Case {
        const char* document;
        const char* expected_in_message;
    };
    // Each document is refused at the place named: empty text, a cut-off document, a negative
    // end_cycle, a clock written as 1.0 or 1e3 or as a string, a clock one past the largest 64-bit
    // unsigned value, a tile number one past the largest 32-bit one, an unknown member, a member
    // given twice, an unknown kind, a step index with no steps, a sample with two numbers, no
    // tiles, and text after the document. An empty expected fragment checks only the status and
    // prefix.
    const std::vector<Case> cases = {
        {"", "empty"},
        {R"({"clock_hz": 1, "tiles": [)", ""},
        {R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [{"step": {"kind": )"
         R"("idle"}, "start_cycle": 0, "end_cycle": -4}]}]})",
         "/tiles/0/samples/0/end_cycle"},
        {R"({"clock_hz": 1.0, "tiles": []})", "/clock_hz"},
        {R"({"clock_hz": 1e3, "tiles": []})", "/clock_hz"},
        {R"({"clock_hz": 18446744073709551616, "tiles": []})", "/clock_hz"},
        {R"({"clock_hz": 1, "tiles": [{"physical_tile": 4294967296}]})", "/tiles/0/physical_tile"},
        {R"({"clock_hz": "1", "tiles": []})", "/clock_hz"},
        {R"({"clock_hz": 1, "tiles": [], "tile": []})", "/tile"},
        {R"({"clock_hz": 1, "clock_hz": 2, "tiles": []})", "/clock_hz"},
        {R"({"clock_hz": 1, "steps": [{"kind": "kompute"}], "tiles": []})", "/steps/0/kind"},
        {R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [[0, 1, 2]]}]})",
         "/tiles/0/samples/0/0"},
        {R"({"clock_hz": 1, "steps": [{"kind": "idle"}], )"
         R"("tiles": [{"physical_tile": 0, "samples": [[0, 1]]}]})",
         "/tiles/0/samples/0"},
        {R"({"clock_hz": 1})", "tiles"},
        {R"({"clock_hz": 1, "tiles": []} [])", ""},
    };
    for (const auto& c : cases) {
        const std::string document = c.document;
        // Each document is sent on standard input through "-".
        const ToolRun run = run_tool({"boundaries", "-"}, &document);
        EXPECT_EQ(run.status, 1) << c.document;
        EXPECT_EQ(run.err.rfind("error: ", 0), 0U) << run.err;
        EXPECT_NE(run.err.find(c.expected_in_message), std::string::npos) << c.document << "\n"
                                                                          << run.err;
        EXPECT_EQ(run.out, "") << c.document;
    }
    // A missing file is status 1, and the message names it.
    const ToolRun missing = run_tool({"phases", data("no_such_file.json")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no_such_file.json"), std::string::npos) << missing.err;
}

TEST(ToolOutput, AResultThatCannotBeWrittenIsAFailure) {
    // The third argument sends standard output to /dev/full, a Linux device where every write
    // fails with "No space left on device"; the tool must report that as status 1.
    const ToolRun run = run_tool({"boundaries", data("wrap_epochs.json")}, nullptr, "/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "error: could not write the result to standard output: No space left on device\n");
    // A file that cannot be written is named with the system's reason.
    const ToolRun synth = run_tool({"synth", "-o", "/nonexistent/dir/x.json"});
    EXPECT_EQ(synth.status, 1);
    EXPECT_EQ(synth.err,
              "error: cannot write /nonexistent/dir/x.json: No such file or directory\n");
}

TEST(ToolInput, CompressedDocumentsFromAFileAndStandardInput) {
    const std::string document = read_whole_file(data("wrap_epochs.json"));
    const std::string path = quarn_test::temporary_path(".json.gz");
    // A gzip file and a zstd stream on standard input must both read as the plain document.
    const std::string compressed = quarn_test::gzip(document, 2);
    std::ofstream(path, std::ios::binary) << compressed;
    EXPECT_EQ(json_of({"boundaries", path, "--format", "json"}), wrap_epochs_boundaries);
    const std::string zstd = quarn_test::zstd(document);
    EXPECT_EQ(json_of({"boundaries", "-", "--format", "json"}, &zstd), wrap_epochs_boundaries);

    // The file is overwritten with the first 40 bytes of the gzip stream, so the stream ends
    // early; the error names the file, and nothing is written to standard output.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << compressed.substr(0, 40);
    const ToolRun truncated = run_tool({"boundaries", path});
    EXPECT_EQ(truncated.status, 1);
    EXPECT_EQ(truncated.err,
              "error: " + path + ": the gzip stream ends early: the file is truncated\n");
    EXPECT_EQ(truncated.out, "");
    std::remove(path.c_str());
}

TEST(ToolUsage, HelpSucceedsAndUsageErrorsExitWithTwo) {
    // --help for the tool and for each command exits with 0, and each command's help holds an
    // example line that names the command.
    EXPECT_EQ(run_tool({"--help"}).status, 0);
    for (const char* command : {"query", "boundaries", "exchange-summary", "phases", "timeline",
                                "diff", "critical-path", "report", "calibrate", "synth", "demo"}) {
        const ToolRun help = run_tool({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find("Example: quarn-profile " + std::string(command)),
                  std::string::npos)
            << help.out;
    }
    const std::string profile = data("overlap.json");
    // Each entry must exit with status 2, start with "error: " and mention --help: no command,
    // unknown commands and options, missing or extra values, numbers with a sign, fraction or
    // overflow, unknown choices, options that do not fit together, and empty or reversed windows.
    const std::vector<std::vector<std::string>> usage_errors = {
        {},
        {"no-such-command"},
        {"query"},
        {"query", profile, profile},
        {"query", profile, "--no-such-option"},
        {"query", profile, "--limit"},
        {"query", profile, "--limit", "-1"},
        {"query", profile, "--limit", "+1"},
        {"query", profile, "--limit", "1.0"},
        {"query", profile, "--limit", "18446744073709551616"},
        {"query", profile, "--tile", "4294967296"},
        {"query", profile, "--phase", "x"},
        {"query", profile, "--group-by", "colour"},
        {"query", profile, "--sort-by", "size"},
        {"query", profile, "--kind", "Compute"},
        {"query", profile, "--format", "xml"},
        {"boundaries", profile, "--shared-clock"},
        {"phases"},
        {"critical-path", profile, "--format", "json", "--per-barrier"},
        {"critical-path", profile, "--format", "json", "--top", "3"},
        {"critical-path", profile, "--format", "csv", "--per-tile", "--arrivals"},
        {"critical-path", profile, "--top", "-1"},
        {"calibrate", profile, "--target", "t"},
        {"calibrate", profile, "--build-id", "b"},
        {"synth", "--tiles", "many"},
        {"query", profile, "--epoch", "3-1"},
        {"query", profile, "--epoch", "1", "2"},
        {"phases", profile, "--from-cycle", "5", "--to-cycle", "5"},
        {"boundaries", profile, "--from-cycle", "1", "--from-ms", "1"},
        {"exchange-summary", profile, "--to-ms", "-1"},
        {"exchange-summary", profile, "--to-ms", "1e3"},
        {"synth", "--from", profile, "--samples", "10"},
        {"synth", "--from", profile, "--run", "2"},
        {"synth", "--late-tile", "7"},
        {"synth", "--slow-kernel", "k=-5"},
    };
    // The arguments are joined into one line only for the failure message.
    for (const auto& arguments : usage_errors) {
        const ToolRun run = run_tool(arguments);
        std::string shown;
        for (const auto& argument : arguments) {
            shown += argument + " ";
        }
        EXPECT_EQ(run.status, 2) << shown << "\n" << run.err;
        EXPECT_EQ(run.err.rfind("error: ", 0), 0U) << shown << "\n" << run.err;
        EXPECT_NE(run.err.find("--help"), std::string::npos) << shown << "\n" << run.err;
    }
}

// Each mistake is named with the nearest valid word and the help of the
// command that was run.
TEST(ToolUsage, MistakesAreNamedWithTheNearestWord) {
    const std::string profile = data("overlap.json");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
        std::string hint;
    };
    // Each case gives the message fragment and the command whose help the last line points to; an
    // unknown command points to the tool's own help. "--lmit=3" gets the same suggestion as
    // "--lmit 3".
    const std::vector<Case> cases = {
        {{"querry", profile}, "unknown command 'querry'. Did you mean 'query'?", "quarn-profile"},
        {{"phase", profile}, "unknown command 'phase'. Did you mean 'phases'?", "quarn-profile"},
        {{"help", "nosuch"}, "unknown command 'nosuch'.", "quarn-profile"},
        {{}, "a command is required: query, boundaries, exchange-summary", "quarn-profile"},
        {{"query", profile, "--lmit", "3"},
         "unknown option '--lmit' for 'quarn-profile query'. Did you mean '--limit'?",
         "quarn-profile query"},
        {{"query", profile, "--lmit=3"}, "unknown option '--lmit'", "quarn-profile query"},
        {{"phases", profile, "--shared"}, "Did you mean '--shared-clock'?", "quarn-profile phases"},
        {{"boundaries", profile, "--kernels"},
         "unknown option '--kernels' for 'quarn-profile boundaries'.\n",
         "quarn-profile boundaries"},
        {{"--verison"}, "Did you mean '--version'?", "quarn-profile"},
        {{"query", profile, "--tile", "1", "2"},
         "'--tile' takes one value: repeat it for more ('--tile 1 --tile ...')",
         "quarn-profile query"},
        {{"query", profile, "--limit", "x"},
         "--limit: expected an unsigned decimal",
         "quarn-profile query"},
        {{"query", profile, "--group-by", "metadata"},
         "--group-by metadata needs --metadata-key NAME",
         "quarn-profile query"},
        {{"query", profile, "--metadata-key", "block"},
         "--metadata-key is used only with --group-by metadata",
         "quarn-profile query"},
        {{"synth", "--tiles", "0"},
         "--tiles: a profile needs at least 1 tile, got 0",
         "quarn-profile synth"},
        {{"demo", "--tiles", "0"},
         "--tiles: a profile needs at least 1 tile",
         "quarn-profile demo"},
        {{"demo", "--samples", "0"},
         "--samples: the demo needs at least 1 sample",
         "quarn-profile demo"},
        {{"synth", "--tiles", "4294967295", "--samples", "1000000000"},
         "need about 425.3 GB of memory, more than this machine's",
         "quarn-profile synth"},
    };
    for (const auto& c : cases) {
        const ToolRun run = run_tool(c.arguments);
        std::string shown;
        for (const auto& argument : c.arguments) {
            shown += argument + " ";
        }
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_EQ(run.err.rfind("error: ", 0), 0U) << shown << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << shown << "\n" << run.err;
        // The last hint names the help of the command that was run, or of the tool when there is
        // no valid command.
        EXPECT_NE(run.err.find("Run '" + c.hint + " --help' for usage."), std::string::npos)
            << shown << "\n"
            << run.err;
        // A usage error writes nothing to standard output.
        EXPECT_EQ(run.out, "") << shown;
    }
}

// "help" and "help query" write exactly what --help and "query --help" write.
TEST(ToolUsage, HelpVersionAndValueNames) {
    const ToolRun help = run_tool({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, run_tool({"--help"}).out);
    const ToolRun query_help = run_tool({"help", "query"});
    EXPECT_EQ(query_help.status, 0);
    EXPECT_EQ(query_help.out, run_tool({"query", "--help"}).out);
    EXPECT_NE(query_help.out.find("Usage: quarn-profile query"), std::string::npos);
    // Numbers show as such, and a repeatable option as one value.
    for (const char* shown : {"--tile UINT ", "--phase UINT ", "--limit UINT ",
                              "--metadata NAME[=VALUE] ", "--metadata-key NAME "}) {
        // Numeric options show UINT and the metadata options show their own value names; a
        // repeatable option is shown as one value, never as "TEXT ...".
        EXPECT_NE(query_help.out.find(shown), std::string::npos) << shown;
    }
    EXPECT_EQ(query_help.out.find("TEXT ..."), std::string::npos) << query_help.out;

    // --version writes the tool name followed by a space and exits with 0.
    const ToolRun version = run_tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("quarn-profile ", 0), 0U) << version.out;

    // Repeating an option gives every value; an empty metadata key is a name.
    const std::string profile = data("overlap.json");
    // --tile may be repeated; each value is kept.
    EXPECT_EQ(run_tool({"query", profile, "--tile", "0", "--tile", "1"}).status, 0);
    // For this profile grouped by tile, sorting by execution and by name give the same document.
    EXPECT_EQ(
        json_of(
            {"query", profile, "--group-by", "tile", "--sort-by", "execution", "--format", "json"}),
        json_of({"query", profile, "--group-by", "tile", "--sort-by", "name", "--format", "json"}));
    // An empty --metadata-key is taken as a name and accepted.
    EXPECT_EQ(run_tool({"query", profile, "--group-by", "metadata", "--metadata-key", ""}).status,
              0);
}

// The same seed, tiles and samples must give the same bytes written to a file and to standard
// output; a different seed must give different text.
TEST(ToolSynth, DeterministicDocumentsThatReadBack) {
    const std::string path = quarn_test::temporary_path(".json");
    const ToolRun to_file =
        run_tool({"synth", "--seed", "3", "--tiles", "8", "--samples", "600", "-o", path});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    const ToolRun to_stdout =
        run_tool({"synth", "--seed", "3", "--tiles", "8", "--samples", "600"});
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(read_whole_file(path), to_stdout.out);
    EXPECT_NE(run_tool({"synth", "--seed", "4", "--tiles", "8", "--samples", "600"}).out,
              to_stdout.out);

    // The file and the same text on standard input give the same analysis.
    const std::string from_file = json_of({"query", path, "--format", "json"});
    // The document synth wrote, read from standard input, gives the same query result as the file.
    EXPECT_EQ(json_of({"query", "-", "--format", "json"}, &to_stdout.out), from_file);
    // The result counts the 8 tiles and 600 samples asked for.
    EXPECT_NE(from_file.find(R"("tile_count":8,"sample_count":600,)"), std::string::npos);
    EXPECT_EQ(run_tool({"phases", path}).status, 0);
    std::remove(path.c_str());
}

// A candidate run derived from a base document, read from a file or standard
// input, or from a profile generated on the spot: the tile made late is the
// one the critical path finds.
TEST(ToolSynth, CandidateRunsFromABaseRun) {
    // A base run of 2000 samples on 8 tiles with seed 5.
    const std::string base = quarn_test::temporary_path(".json");
    ASSERT_EQ(
        run_tool({"synth", "--seed", "5", "--tiles", "8", "--samples", "2000", "-o", base}).status,
        0);
    // The seed decides the generated profile and how scaled lengths round.
    const std::vector<std::string> changes{"--seed",        "5",
                                           "--late-tile",   "3=40000",
                                           "--slow-kernel", "gemm_block=10",
                                           "--fast-kernel", "reduce_sum=20"};
    // The same changes applied to the base file, to the same text on standard input, and to a
    // profile generated with the same seed, tiles and samples must give identical documents.
    std::vector<std::string> from_file{"synth", "--from", base};
    from_file.insert(from_file.end(), changes.begin(), changes.end());
    const ToolRun candidate = run_tool(from_file);
    ASSERT_EQ(candidate.status, 0) << candidate.err;
    const std::string document = read_whole_file(base);
    std::vector<std::string> from_input{"synth", "--from", "-"};
    from_input.insert(from_input.end(), changes.begin(), changes.end());
    // Whole documents: compared as a whole, not shown.
    EXPECT_TRUE(run_tool(from_input, &document).out == candidate.out);
    std::vector<std::string> generated{"synth", "--tiles", "8", "--samples", "2000"};
    generated.insert(generated.end(), changes.begin(), changes.end());
    // The generated base must equal the file made above, so the candidate from it matches too; the
    // candidate must differ from its base.
    EXPECT_TRUE(run_tool(generated).out == candidate.out);
    EXPECT_FALSE(candidate.out == document);

    // critical-path reads the candidate from standard input and finds tile 3, the tile made late,
    // as the last arrival.
    const ToolRun path = run_tool({"critical-path", "-"}, &candidate.out);
    ASSERT_EQ(path.status, 0) << path.err;
    EXPECT_NE(path.out.find("; tile 3 arrived last at "), std::string::npos) << path.out;
    std::remove(base.c_str());
}

// A change that names a kernel or tile the base lacks would give the base
// unchanged: it is refused before anything is written, whichever change of
// several it is and wherever the base comes from.
TEST(ToolSynth, ChangesTheBaseCannotTakeAreUsageErrors) {
    const std::string base = quarn_test::temporary_path(".json");
    ASSERT_EQ(
        run_tool({"synth", "--seed", "5", "--tiles", "8", "--samples", "400", "-o", base}).status,
        0);
    // The base text is sent as standard input to every case; only the "--from -" case reads it.
    const std::string document = read_whole_file(base);
    const std::string output = quarn_test::temporary_path(".json");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Each change names a kernel or tile that is not in its base, and the message names the base:
    // its path, standard input, or the generated profile. The refused change may come after valid
    // ones.
    for (const Case& c : std::vector<Case>{
             {{"--from", base, "--slow-kernel", "nope=5"},
              "--slow-kernel nope=5: no compute step of " + base + " runs a kernel named 'nope'\n"},
             {{"--from", base, "--fast-kernel", "transpose_tile=5", "--fast-kernel", "gemm=5"},
              "--fast-kernel gemm=5: no compute step of " + base + " runs a kernel named 'gemm'\n"},
             {{"--from", base, "--late-tile", "3=5", "--late-tile", "99=5"},
              "--late-tile 99=5: " + base + " has no tile 99\n"},
             {{"--from", "-", "--late-tile", "8=5"},
              "--late-tile 8=5: standard input has no tile 8\n"},
             {{"--seed", "5", "--tiles", "8", "--samples", "400", "--slow-kernel",
               "transpose_tile=5", "--late-tile", "8=5"},
              "--late-tile 8=5: the generated profile has no tile 8\n"},
         }) {
        std::vector<std::string> arguments{"synth", "-o", output};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        // Each refusal is status 2 with the exact message.
        const ToolRun run = run_tool(arguments, &document);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.err.rfind("error: " + c.message, 0), 0U) << run.err;
        // No output file may exist after a refused change.
        EXPECT_FALSE(std::ifstream(output).is_open()) << c.message;
    }
    std::remove(base.c_str());
}

TEST(ToolDemo, GuidedReportOnABuiltInProfile) {
    const ToolRun run = run_tool({"demo", "--tiles", "16", "--samples", "2000"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The demo writes each named section.
    for (const char* heading :
         {"== Costliest kernels", "== Barriers with the widest arrival spread",
          "== Why the barriers wait", "== Phases", "== Exchange summary"}) {
        EXPECT_NE(run.out.find(heading), std::string::npos) << heading;
    }
    // The critical-path step shows exactly what the command line it names
    // writes for the same profile as a document.
    const std::string step = run.out.substr(run.out.find("== Why the barriers wait"));
    // The critical-path section's body is the text between the first blank line after its heading
    // and the next heading.
    const std::string shown =
        step.substr(step.find("\n\n") + 2, step.find("\n== ") - step.find("\n\n") - 2);
    // The test expects synth without a seed, for the same tiles and samples, to give the demo's
    // profile, so critical-path on it with --top 3 must write the same text.
    const ToolRun document = run_tool({"synth", "--tiles", "16", "--samples", "2000"});
    ASSERT_EQ(document.status, 0) << document.err;
    const ToolRun path = run_tool({"critical-path", "-", "--top", "3"}, &document.out);
    ASSERT_EQ(path.status, 0) << path.err;
    EXPECT_EQ(shown, path.out);
    EXPECT_NE(shown.find("The run waits "), std::string::npos) << shown;
    EXPECT_NE(shown.find("times_last"), std::string::npos) << shown;
}

// A profile large enough to be read in parts gives the same results and the
// same messages on any number of threads, chosen by --threads or
// QUARN_THREADS (the option wins); a count that is not a whole number from 1
// is a usage error.
TEST(ToolThreads, AnyNumberOfThreadsReadsTheSameAndBadCountsAreUsageErrors) {
    // A 64-tile profile with 250000 samples, large enough that reading it is split between
    // threads.
    const std::string path = quarn_test::temporary_path(".json");
    ASSERT_EQ(run_tool({"synth", "--seed", "4", "--tiles", "64", "--samples", "250000", "-o", path})
                  .status,
              0);
    const std::vector<std::string> query = {"query", path,       "--group-by",
                                            "tile",  "--format", "json"};
    // Takes the argument list by value and returns a copy with "--threads" and the count appended.
    const auto with = [](std::vector<std::string> arguments, const std::string& threads) {
        arguments.insert(arguments.end(), {"--threads", threads});
        return arguments;
    };
    // One thread gives the reference result, and two or three threads must give the same document.
    const std::string one = json_of(with(query, "1"));
    EXPECT_EQ(json_of(with(query, "2")), one);
    EXPECT_EQ(json_of(with(query, "3")), one);
    ::setenv("QUARN_THREADS", "2", 1);
    // QUARN_THREADS sets the count when --threads is absent; the tool's process sees the
    // environment this process sets.
    EXPECT_EQ(json_of(query), one);
    ::setenv("QUARN_THREADS", "two", 1);
    // With QUARN_THREADS set to "two", --threads 1 still succeeds because the option wins; without
    // the option, the bad value is a usage error. Only EXPECT checks come before unsetenv, so the
    // variable is always removed before later tests.
    EXPECT_EQ(json_of(with(query, "1")), one);
    const ToolRun bad_environment = run_tool(query);
    EXPECT_EQ(bad_environment.status, 2);
    EXPECT_NE(bad_environment.err.find("QUARN_THREADS: expected an unsigned decimal integer"),
              std::string::npos)
        << bad_environment.err;
    ::unsetenv("QUARN_THREADS");
    // A count of 0 is a usage error.
    const ToolRun none = run_tool({"phases", path, "--threads", "0"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("--threads: at least 1 thread is needed, got 0"), std::string::npos)
        << none.err;

    // The first character inside the last sample array, just after the last "],[", becomes 'x', so
    // the document is invalid near its end.
    std::string text = read_whole_file(path);
    text.replace(text.rfind("],[") + 3, 1, "x");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const ToolRun alone = run_tool({"boundaries", path, "--threads", "1"});
    EXPECT_EQ(alone.status, 1);
    const ToolRun in_parts = run_tool({"boundaries", path, "--threads", "2"});
    EXPECT_EQ(in_parts.status, 1);
    // Reading with one thread and with two threads must both fail with status 1 and write exactly
    // the same error message.
    EXPECT_EQ(in_parts.err, alone.err);
    std::remove(path.c_str());
}

}  // namespace
