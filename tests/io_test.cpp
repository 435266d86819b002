/*
 * Exercises the profile JSON reader and writer with accepted and rejected documents, the text of
 * error messages, file, stream and memory input, and write-then-read round trips. The local
 * parse_compact_profile hides the library's function of the same name. It runs each document
 * through the one-pass plain reader, the full reader, the public reader and four compressed
 * encodings, and requires them all to agree, so every test checks every path. Rejection tables go
 * through expect_rejection, which compares the error's JSON pointer, a piece of its detail and its
 * line and column against a marker text in the document, then rebuilds the whole message. Writer
 * tests read their output back through the same wrapper and check that invalid profiles and
 * failing outputs are refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "compression.hpp"
#include "full_reader.hpp"
#include "plain_reader.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_io/profile_writer.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_synth/synthetic_profile.hpp"
#include "random_profile.hpp"

namespace {

using quarn_io::ProfileReadError;
using quarn_io::TextPosition;
using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactSample;
using quarn_package::profile::CompactTile;
using quarn_package::profile::ExchangeActivityKind;
using quarn_package::profile::ProfileExchangeActivity;
using quarn_package::profile::ProfileMetadata;
using quarn_package::profile::ProfileStep;
using quarn_package::profile::StepKind;

// Largest value of the 32-bit fields: step indices, cycles, tile numbers, phases and epochs;
// documents spell it 4294967295.
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// What the public reader makes of `document`: its profile or its message.
std::variant<CompactProfile, std::string> outcome_of(std::string_view document) {
    // Only ProfileReadError is caught, so any other exception escapes and fails the calling test
    // instead of being compared as a message.
    try {
        return quarn_io::parse_compact_profile(document);
    } catch (const ProfileReadError& error) {
        // The whole message is kept, with pointer, detail and position, so a compressed document
        // must place its error at the same line and column as the plain text.
        return std::string(error.what());
    }
}

// Compressed, a document reads as it does plain: the same profile or the same
// message, positions counted in the decompressed text.
void expect_same_when_compressed(std::string_view document,
                                 const std::variant<CompactProfile, std::string>& plain) {
    // Each encoding carries a label so a failing comparison reports which one differed; the count
    // argument asks for that many members or frames, as the labels say.
    const std::pair<const char*, std::string> forms[] = {
        {"gzip", quarn_test::gzip(document)},
        {"gzip in three members", quarn_test::gzip(document, 3)},
        {"zstd", quarn_test::zstd(document)},
        {"zstd in two frames", quarn_test::zstd(document, 2)},
    };
    for (const auto& [name, compressed] : forms) {
        // The compressed bytes go to the same public entry point as plain text, so the reader has
        // to recognise the encoding by itself.
        EXPECT_EQ(outcome_of(compressed), plain) << name;
    }
}

// Every document these tests read goes through both of the reader's paths:
// the one-pass path for plain documents must find the full reader's profile
// or give up, and the public reader must agree with the full reader in its
// profile or its error.
CompactProfile parse_compact_profile(std::string_view document) {
    // An empty optional means the one-pass path gave up; that is allowed for any valid document,
    // but a profile it does return must be the right one.
    const std::optional<CompactProfile> plain = quarn_io::detail::read_plain_profile(document);
    CompactProfile full;
    try {
        full = quarn_io::detail::read_profile_fully(document);
    } catch (const ProfileReadError& error) {
        // A document the full reader rejects must never come back from the one-pass path as a
        // profile.
        EXPECT_FALSE(plain.has_value()) << "the one-pass path took a rejected document";
        try {
            const CompactProfile accepted = quarn_io::parse_compact_profile(document);
            ADD_FAILURE() << "the public reader took a rejected document";
        } catch (const ProfileReadError& public_error) {
            // The public reader must fail with exactly the full reader's message, pointer and
            // position included.
            EXPECT_STREQ(public_error.what(), error.what());
        }
        // Compressed copies of a rejected document must give the same message too.
        expect_same_when_compressed(document, std::string(error.what()));
        // The full reader's error is rethrown, so callers such as expect_rejection inspect the
        // same error the public reader gave.
        throw;
    }
    // A one-pass result is compared only when there is one.
    if (plain) {
        EXPECT_EQ(*plain, full);
    }
    CompactProfile read = quarn_io::parse_compact_profile(document);
    EXPECT_EQ(read, full);
    expect_same_when_compressed(document, read);
    // The public reader's profile is returned, after it has been checked against the full reader
    // and against the compressed forms.
    return read;
}

// Whether the one-pass path reads `document` (the full reader must agree).
bool read_in_one_pass(std::string_view document) {
    const auto plain = quarn_io::detail::read_plain_profile(document);
    // read_profile_fully throws on a rejected document, so call this only with documents known to
    // be accepted; a one-pass profile that differs counts as not read in one pass.
    return plain.has_value() && *plain == quarn_io::detail::read_profile_fully(document);
}

// Sets only kind, phase and kernel; every other field keeps ProfileStep's default, which is what
// the expected profiles compare against for members a document leaves out.
ProfileStep step_of(StepKind kind, std::uint32_t phase = 0, std::string kernel = {}) {
    ProfileStep step;
    step.kind = kind;
    step.phase = phase;
    step.kernel = std::move(kernel);
    return step;
}

// Builds the expected tile for a physical number and its samples, in the order given.
CompactTile tile_of(std::uint32_t physical, std::vector<CompactSample> samples) {
    CompactTile tile;
    tile.physical_tile = physical;
    tile.samples = std::move(samples);
    return tile;
}

// Where the first occurrence of `marker` lies in `text`, counted as the
// reader's contract states (1-based, columns in UTF-8 characters). A '|' in
// the marker stands for nothing and points inside it.
TextPosition position_of_marker(std::string_view text, std::string_view marker) {
    // Example: for the marker "}|]" in a document ending "[]}]", the text "}]" is found and the
    // offset then moves one byte on, to the ']'.
    const std::size_t bar = marker.find('|');
    std::string plain(marker);
    if (bar != std::string_view::npos) {
        plain.erase(bar, 1);
    }
    std::size_t offset = text.find(plain);
    // A marker that is absent fails the calling test; the loop's bound on text.size() then keeps
    // the count inside the text.
    EXPECT_NE(offset, std::string_view::npos) << "marker " << marker << " not in the document";
    if (bar != std::string_view::npos) {
        offset += bar;
    }
    TextPosition position;
    // Walks the bytes before the offset; each newline moves to the next line and resets the column
    // to 1. Example: offset 4 in "{\n  \"x\"" gives one column for '{', the next line at column 1,
    // then two spaces, ending at column 3.
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++position.line;
            position.column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
            ++position.column;
        }
    }
    return position;
}

// ---------------------------------------------------------------------------
// Accepted documents

// The example of the user documentation: both sample forms mixed, wrapped
// readings and an inline step.
constexpr std::string_view documented_example = R"({
  "format_version": 1,
  "clock_hz": 1330000000,
  "steps": [
    {"kind": "compute", "phase": 1, "operation": "layer0/matmul", "kernel": "gemm",
     "metadata": [{"name": "usefulCycles", "value": "80"},
                  {"name": "physicalWorkCycles", "value": "100"}]},
    {"kind": "synchronization", "phase": 2,
     "metadata": [{"name": "reason", "value": "ExchangeBarrier"}]},
    {"kind": "exchange", "phase": 1, "exchange_event_cycles": 40,
     "exchange_activities": [{"kind": "send", "start_cycle": 0, "end_cycle": 25},
                             {"kind": "receive", "start_cycle": 10, "end_cycle": 40}]},
    {"kind": "compute", "phase": 2, "operation": "layer0/relu", "kernel": "relu"}
  ],
  "tiles": [
    {"physical_tile": 0,
     "samples": [[0, 4294967200, 4294967290], [2, 4294967290, 70], [3, 70, 100],
                 [1, 100, 130]]},
    {"physical_tile": 1,
     "samples": [{"step": 0, "start_cycle": 4294967210, "end_cycle": 4294967290},
                 {"step": {"kind": "idle"}, "start_cycle": 4294967290, "end_cycle": 10},
                 [2, 10, 72], [3, 72, 125], [1, 125, 130]]}
  ]
}
)";

// Hand-built twin of documented_example. The four table steps keep indices 0 to 3 and the inline
// idle step is appended as index 4. Wrapped readings are kept exactly as written, even where an
// end cycle is below its start.
CompactProfile documented_example_profile() {
    CompactProfile expected;
    expected.clock_hz = 1'330'000'000;
    ProfileStep compute = step_of(StepKind::Compute, 1, "gemm");
    compute.operation = "layer0/matmul";
    compute.metadata.push_back({"usefulCycles", "80"});
    compute.metadata.push_back({"physicalWorkCycles", "100"});
    ProfileStep barrier = step_of(StepKind::Synchronization, 2);
    barrier.metadata.push_back({"reason", "ExchangeBarrier"});
    ProfileStep exchange = step_of(StepKind::Exchange, 1);
    exchange.exchange_event_cycles = 40;
    ProfileExchangeActivity send;
    send.kind = ExchangeActivityKind::Send;
    send.end_cycle = 25;
    ProfileExchangeActivity receive;
    receive.kind = ExchangeActivityKind::Receive;
    receive.start_cycle = 10;
    receive.end_cycle = 40;
    exchange.exchange_activities = {send, receive};
    ProfileStep relu = step_of(StepKind::Compute, 2, "relu");
    relu.operation = "layer0/relu";
    // The trailing idle step is the one written inline in tile 1's second sample; inline steps
    // follow the table.
    expected.steps = {compute, barrier, exchange, relu, step_of(StepKind::Idle)};
    expected.tiles.push_back(tile_of(
        0, {{0, 4294967200U, 4294967290U}, {2, 4294967290U, 70}, {3, 70, 100}, {1, 100, 130}}));
    // Sample {4, ...} refers to that inline step, while the compact samples keep the indices they
    // were written with.
    expected.tiles.push_back(tile_of(1, {{0, 4294967210U, 4294967290U},
                                         {4, 4294967290U, 10},
                                         {2, 10, 72},
                                         {3, 72, 125},
                                         {1, 125, 130}}));
    return expected;
}

TEST(ReaderAccepts, DocumentedExampleWithBothSampleFormsAndAnInlineStep) {
    EXPECT_EQ(parse_compact_profile(documented_example), documented_example_profile());
}

// Inline steps get indices after the table, in the order they appear in the text, across tiles: i0
// is 1, i1 is 2 and i2 is 3.
TEST(ReaderAccepts, InlineStepsJoinTheTableInDocumentOrderWhereverTheTableIs) {
    const CompactProfile table_first = parse_compact_profile(R"({"clock_hz": 1,
        "steps": [{"kind": "compute", "kernel": "t0"}],
        "tiles": [
          {"physical_tile": 4, "samples": [
            {"step": {"kind": "idle", "kernel": "i0"}, "start_cycle": 1, "end_cycle": 2},
            [0, 2, 3],
            {"step": {"kind": "idle", "kernel": "i1"}, "start_cycle": 3, "end_cycle": 4}]},
          {"physical_tile": 5, "samples": [
            {"step": {"kind": "exchange", "kernel": "i2"}, "start_cycle": 5, "end_cycle": 6},
            {"step": 0, "start_cycle": 6, "end_cycle": 7}]}]})");
    CompactProfile expected;
    expected.clock_hz = 1;
    expected.steps = {step_of(StepKind::Compute, 0, "t0"), step_of(StepKind::Idle, 0, "i0"),
                      step_of(StepKind::Idle, 0, "i1"), step_of(StepKind::Exchange, 0, "i2")};
    // Tile 4 mixes the forms: the first inline step becomes 1, the table's 0 stays 0, and the
    // second inline step becomes 2.
    expected.tiles.push_back(tile_of(4, {{1, 1, 2}, {0, 2, 3}, {2, 3, 4}}));
    expected.tiles.push_back(tile_of(5, {{3, 5, 6}, {0, 6, 7}}));
    EXPECT_EQ(table_first, expected);

    // With the table after the tiles, inline steps still follow the table.
    const CompactProfile table_last = parse_compact_profile(R"({"clock_hz": 1,
        "tiles": [
          {"physical_tile": 4, "samples": [
            {"step": {"kind": "idle", "kernel": "i0"}, "start_cycle": 1, "end_cycle": 2},
            [0, 2, 3],
            {"step": {"kind": "idle", "kernel": "i1"}, "start_cycle": 3, "end_cycle": 4}]},
          {"physical_tile": 5, "samples": [
            {"step": {"kind": "exchange", "kernel": "i2"}, "start_cycle": 5, "end_cycle": 6},
            {"step": 0, "start_cycle": 6, "end_cycle": 7}]}],
        "steps": [{"kind": "compute", "kernel": "t0"}]})");
    EXPECT_EQ(table_last, expected);

    // Without any table, inline steps are the whole table.
    const CompactProfile no_table = parse_compact_profile(R"({"clock_hz": 1, "tiles": [
          {"physical_tile": 0, "samples": [
            {"step": {"kind": "idle", "kernel": "a"}, "start_cycle": 1, "end_cycle": 2},
            {"step": {"kind": "idle", "kernel": "b"}, "start_cycle": 2, "end_cycle": 3}]}]})");
    ASSERT_EQ(no_table.steps.size(), 2U);
    EXPECT_EQ(no_table.steps[1].kernel, "b");
    EXPECT_EQ(no_table.tiles[0].samples[1].step, 1U);
}

TEST(ReaderAccepts, LeftOutMembersTakeTheirDefaults) {
    // Covers a tile without samples, a tile with an empty array, an inline step with no phase or
    // kernel, and an activity without fanout or paired; clock_hz 0 is accepted.
    const CompactProfile profile = parse_compact_profile(R"({"clock_hz": 0, "tiles": [
        {"physical_tile": 3},
        {"physical_tile": 4, "samples": []},
        {"physical_tile": 5, "samples": [
          {"step": {"kind": "exchange",
                    "exchange_activities": [{"kind": "partner_busy", "start_cycle": 1,
                                             "end_cycle": 2}]},
           "start_cycle": 7, "end_cycle": 8}]}]})");
    CompactProfile expected;
    ProfileStep exchange = step_of(StepKind::Exchange);
    ProfileExchangeActivity busy;
    busy.kind = ExchangeActivityKind::PartnerBusy;
    busy.start_cycle = 1;
    busy.end_cycle = 2;
    exchange.exchange_activities.push_back(busy);
    expected.steps.push_back(exchange);
    // Tiles 3 and 4 both end up with no samples, so leaving "samples" out reads the same as
    // writing [].
    expected.tiles = {tile_of(3, {}), tile_of(4, {}), tile_of(5, {{0, 7, 8}})};
    EXPECT_EQ(profile, expected);
    // A left-out fanout reads as 0 and a left-out paired as false.
    EXPECT_EQ(profile.steps[0].exchange_activities[0].fanout, 0);
    EXPECT_FALSE(profile.steps[0].exchange_activities[0].paired);

    // Members may come in any order, and a document without "steps" gives an empty table.
    EXPECT_EQ(parse_compact_profile(R"({"tiles": [], "clock_hz": 9})").steps.size(), 0U);
}

TEST(ReaderAccepts, MetadataKeepsOrderAndRepeats) {
    // Entries are kept in document order, duplicates are not merged, members inside an entry may
    // come in any order, and empty name and value are accepted.
    const CompactProfile profile = parse_compact_profile(R"({"clock_hz": 1, "tiles": [],
        "steps": [{"kind": "compute", "metadata": [
          {"name": "z", "value": "1"}, {"value": "2", "name": "a"}, {"name": "z", "value": "1"},
          {"name": "", "value": ""}]}]})");
    const std::vector<ProfileMetadata> expected{{"z", "1"}, {"a", "2"}, {"z", "1"}, {"", ""}};
    EXPECT_EQ(profile.steps.at(0).metadata, expected);
}

TEST(ReaderAccepts, EveryNumberAtTheEdgesOfItsRange) {
    // Each field at its largest value: 64 bits for clock_hz, 65535 for the 16-bit fanout,
    // 4294967295 for the 32-bit fields, in both sample forms; end_cycle 0 after the largest start
    // is accepted.
    const CompactProfile profile = parse_compact_profile(R"({"format_version": 1,
        "clock_hz": 18446744073709551615,
        "steps": [{"kind": "exchange", "local_index": 4294967295, "phase": 4294967295,
                   "epoch": 4294967295, "exchange_event_cycles": 4294967295,
                   "exchange_activities": [
                     {"kind": "send", "start_cycle": 4294967295, "end_cycle": 0,
                      "fanout": 65535, "paired": true},
                     {"kind": "receive", "start_cycle": 0, "end_cycle": 4294967295,
                      "fanout": 0, "paired": false}]}],
        "tiles": [{"physical_tile": 4294967295,
                   "samples": [[0, 4294967295, 0], {"step": 0, "start_cycle": 0,
                                                    "end_cycle": 4294967295}]}]})");
    EXPECT_EQ(profile.clock_hz, std::numeric_limits<std::uint64_t>::max());
    const ProfileStep& step = profile.steps.at(0);
    EXPECT_EQ(step.local_index, u32_max);
    EXPECT_EQ(step.phase, u32_max);
    EXPECT_EQ(step.epoch, u32_max);
    EXPECT_EQ(step.exchange_event_cycles, u32_max);
    EXPECT_EQ(step.exchange_activities.at(0).start_cycle, u32_max);
    EXPECT_EQ(step.exchange_activities.at(0).fanout, 65535);
    EXPECT_TRUE(step.exchange_activities.at(0).paired);
    EXPECT_EQ(step.exchange_activities.at(1).end_cycle, u32_max);
    EXPECT_FALSE(step.exchange_activities.at(1).paired);
    EXPECT_EQ(profile.tiles.at(0).physical_tile, u32_max);
    EXPECT_EQ(profile.tiles.at(0).samples.at(0), (CompactSample{0, u32_max, 0}));
    EXPECT_EQ(profile.tiles.at(0).samples.at(1), (CompactSample{0, 0, u32_max}));
}

TEST(ReaderAccepts, StringsAreUnescapedAndMayHoldAnyCharacter) {
    // Escaped member names are names like any other.
    const CompactProfile profile = parse_compact_profile(
        "{\"clock\\u005fhz\": 1, \"tiles\": [], \"steps\": [{\"kind\": \"comp\\u0075te\", "
        "\"operation\": \"a\\\"b\\\\c\\/d\\n\\t\\u0000\\u00e9\\ud83d\\ude00\", "
        "\"kernel\": \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \x7F\"}]}");
    EXPECT_EQ(profile.clock_hz, 1U);
    ASSERT_EQ(profile.steps.size(), 1U);
    EXPECT_EQ(profile.steps[0].kind, StepKind::Compute);
    EXPECT_EQ(profile.steps[0].operation,
              std::string("a\"b\\c/d\n\t") + '\0' + "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(profile.steps[0].kernel, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \x7F");
}

TEST(ReaderAccepts, AnyJsonWhitespaceAroundAndBetweenTokens) {
    // Uses all four JSON whitespace characters (space, CR, LF, tab) before, after and between
    // tokens, including inside a compact sample.
    const CompactProfile profile = parse_compact_profile(
        " \r\n\t{ \"clock_hz\" :\t7 ,\r\n\"tiles\":[ {\"physical_tile\":1,"
        "\"samples\":[[ 0 ,1, 2 ] ]} ],\"steps\":[{\"kind\":\"idle\"}]}\n\n ");
    EXPECT_EQ(profile.clock_hz, 7U);
    EXPECT_EQ(profile.tiles.at(0).samples.at(0), (CompactSample{0, 1, 2}));
}

// ---------------------------------------------------------------------------
// Rejected documents

struct Rejection {
    // Shown by SCOPED_TRACE so a failure names its case.
    const char* name;
    std::string document;
    // Compared exactly; empty means the error belongs to the document's root.
    std::string pointer;
    // Must appear in the detail.
    std::string detail;
    // The fault's place: the first occurrence of this text in the document,
    // or the document's end when it is "<end>"; no position when empty.
    std::string at;
};

// Checks one rejection: the document must throw, its pointer must match, its detail must contain
// the expected text, and its position must match when the case gives one. Markers carry the
// characters that follow the wanted spot, such as "5]" or "1}", so their first occurrence is the
// intended one.
void expect_rejection(const Rejection& c) {
    SCOPED_TRACE(c.name);
    try {
        // This is the checking wrapper, so a rejection also requires the one-pass path to give up
        // and the public reader and every compressed form to give the same message.
        const CompactProfile profile = parse_compact_profile(c.document);
        ADD_FAILURE() << "accepted: " << c.document;
    } catch (const ProfileReadError& error) {
        EXPECT_EQ(error.pointer(), c.pointer) << error.what();
        EXPECT_NE(error.detail().find(c.detail), std::string::npos)
            << "detail: " << error.detail() << "\nwanted: " << c.detail;
        if (!c.at.empty()) {
            // For "<end>" a byte that none of the documents contain is appended and located, which
            // gives the position just past the last character; for the empty document that is the
            // first line and column.
            const TextPosition expected = c.at == "<end>"
                                              ? position_of_marker(c.document + '\x01', "\x01")
                                              : position_of_marker(c.document, c.at);
            // ASSERT returns from this function, so an error without a position skips only the
            // rest of this case.
            ASSERT_TRUE(error.position().has_value()) << error.what();
            EXPECT_EQ(error.position()->line, expected.line) << error.what();
            EXPECT_EQ(error.position()->column, expected.column) << error.what();
        }
        // The message joins the three parts as documented.
        std::string message = c.pointer.empty() ? "" : c.pointer + ": ";
        message += error.detail();
        if (error.position()) {
            message += " (line " + std::to_string(error.position()->line) + ", column " +
                       std::to_string(error.position()->column) + ")";
        }
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// A one-tile document around the given samples.
std::string with_samples(std::string_view samples) {
    // The table has two steps, so indices 0 and 1 are valid and 2 is the first one out of range;
    // that is why errors cite "(2 steps)".
    return R"({"clock_hz": 1, "steps": [{"kind": "idle"}, {"kind": "compute"}], "tiles": [{"physical_tile": 0, "samples": [)" +
           std::string(samples) + "]}]}";
}

// A document with the given step table.
std::string with_step(std::string_view step) {
    // No tiles, so only the step table can cause a rejection.
    return R"({"clock_hz": 1, "tiles": [], "steps": [)" + std::string(step) + "]}";
}

// A document with one exchange step holding the given activity.
std::string with_activity(std::string_view activity) {
    // The activity is the only one of step 0, so its pointer is /steps/0/exchange_activities/0.
    return with_step(R"({"kind": "exchange", "exchange_activities": [)" + std::string(activity) +
                     "]}");
}

// Shared start of the detail for every 32-bit field; cases append ", got <token>" where the exact
// token is checked.
const std::string u32_expected = "expected an unsigned 32-bit integer";

TEST(ReaderRejects, NotJsonOrNotOneObject) {
    // Syntax errors. Whitespace alone has no position, while the empty document points at its end.
    // A mismatched closer names the tile it ends when that tile has been entered, and the root
    // otherwise. Errors inside a string name the member holding it; raw control characters and
    // byte order marks are placed at their first byte.
    const std::vector<Rejection> cases{
        {"empty", "", "", "empty", "<end>"},
        {"whitespace only", " \n\t\r\n ", "", "empty", ""},
        {"truncated in an array", R"({"clock_hz": 1, "tiles": [)", "", "ends", "<end>"},
        {"truncated in a sample",
         R"({"clock_hz": 1, "steps": [{"kind": "idle"}], "tiles": [{"physical_tile": 0, "samples": [[0, 1)",
         "", "ends", "<end>"},
        {"truncated in a string", R"({"clock_hz": 1, "tiles": [], "steps": [{"kind": "idl)", "",
         "never closed", "\"idl"},
        {"byte order mark", "\xEF\xBB\xBF{\"clock_hz\": 1, \"tiles\": []}", "", "byte order mark",
         "\xEF"},
        {"array at the top", "[]", "", "expected a profile object, got an array", "["},
        {"number at the top", "17", "", "expected a profile object, got 17", "17"},
        {"string at the top", "\"x\"", "", "expected a profile object, got \"x\"", "\"x\""},
        {"null at the top", "null", "", "expected a profile object, got null", "null"},
        {"second object", R"({"clock_hz": 1, "tiles": []} {})", "",
         "unexpected content after the top-level value", "} |{}"},
        {"trailing word", R"({"clock_hz": 1, "tiles": []}
  x)",
         "", "unexpected content after the top-level value", "x"},
        {"trailing bracket", R"({"clock_hz": 1, "tiles": []}])", "",
         "unexpected content after the top-level value", "}|]"},
        {"trailing brace", R"({"clock_hz": 1, "tiles": []}})", "",
         "unexpected content after the top-level value", "}|}"},
        {"trailing comma", R"({"clock_hz": 1, "tiles": []},)", "",
         "unexpected content after the top-level value", "}|,"},
        {"truncated after a closed tile", R"({"clock_hz": 1, "tiles": [{"physical_tile": 0}   )",
         "", "ends", "<end>"},
        {"bracket closing a brace", R"({"clock_hz": 1, "tiles": [{"physical_tile": 0]})",
         "/tiles/0", "not valid JSON", "]}"},
        {"brace closing a bracket", R"({"clock_hz": 1, "tiles": [}])", "", "does not match", "}]"},
        {"missing comma", R"({"clock_hz": 1 "tiles": []})", "", "not valid JSON", ""},
        {"missing colon", R"({"clock_hz" 1, "tiles": []})", "", "not valid JSON", ""},
        {"comma before a brace", R"({"clock_hz": 1, "tiles": [],})", "", "not valid JSON", ""},
        {"control character in a string", with_step("{\"kind\": \"idle\", \"kernel\": \"a\nb\"}"),
         "", "control character", "\nb"},
        {"bad escape", with_step(R"({"kind": "idle", "kernel": "a\qb"})"), "/steps/0/kernel",
         "not valid JSON", ""},
        {"lone surrogate escape", with_step(R"({"kind": "idle", "kernel": "\ud800"})"),
         "/steps/0/kernel", "not valid JSON", ""},
    };
    for (const auto& c : cases) {
        expect_rejection(c);
    }
}

// Every invalid sequence is placed at its first byte, and the pointer stays empty even inside a
// member's value.
TEST(ReaderRejects, InvalidUtf8WithItsPosition) {
    const std::vector<Rejection> cases{
        {"stray byte in a string", with_step("{\"kind\": \"idle\", \"kernel\": \"ab\xFF\"}"), "",
         "not valid UTF-8", "\xFF"},
        {"overlong form", with_step("{\"kind\": \"idle\", \"kernel\": \"\xC0\xAF\"}"), "",
         "not valid UTF-8", "\xC0"},
        {"encoded surrogate", with_step("{\"kind\": \"idle\", \"kernel\": \"\xED\xA0\x80\"}"), "",
         "not valid UTF-8", "\xED"},
        {"above U+10FFFF", with_step("{\"kind\": \"idle\", \"kernel\": \"\xF4\x90\x80\x80\"}"), "",
         "not valid UTF-8", "\xF4"},
        {"cut sequence", with_step("{\"kind\": \"idle\", \"kernel\": \"\xE2\x82\"}"), "",
         "not valid UTF-8", "\xE2"},
        {"in a member name", "{\"clock_hz\": 1, \"tiles\": [], \"\xFE\": 1}", "", "not valid UTF-8",
         "\xFE"},
        // Columns count characters, not bytes.
        {"after other characters",
         with_step("{\"kind\": \"idle\",\n \"kernel\": \"\xC3\xA9\xE2\x82\xAC\", \"operation\": "
                   "\"\x80\"}"),
         "", "not valid UTF-8", "\x80\""},
    };
    for (const auto& c : cases) {
        expect_rejection(c);
    }
    // The last case by hand: line 2, after ` "kernel": "é€", "operation": "`.
    try {
        parse_compact_profile(cases.back().document);
        ADD_FAILURE();
    } catch (const ProfileReadError& error) {
        // Column 32: the two multi-byte characters before the bad byte take one column each,
        // whereas counting bytes would give column 35.
        EXPECT_EQ(error.position(), (TextPosition{2, 32}));
    }
}

// Compact samples are read eight digits at a time where the text allows: on
// numbers of every length, with leading zeros, around the 32-bit limit and
// followed by anything, both of the reader's paths must agree (the wrapper
// checks) and give the number's value.
TEST(ReaderAccepts, NumbersInCompactSamplesOfEveryLength) {
    // Fixed seed, so every run builds the same 4000 documents.
    std::mt19937_64 rng(17);
    const std::vector<std::string> edges{
        "0",          "9",           "10", "99999999", "100000000",  "4294967295", "4294967296",
        "9999999999", "10000000000", "00", "01",       "0000000001", "42949672950"};
    // What follows the number before its delimiter; only nothing and
    // whitespace keep the sample valid.
    constexpr std::string_view after[] = {"", " ", "\n ", ".5", "e1", "x", ",", "\"", "-1"};
    // The first 39 rounds use each edge value three times, with random trailing text and field;
    // later rounds use random digit strings of 0 to 12 digits, so some are empty and some exceed
    // ten digits.
    for (int round = 0; round < 4000; ++round) {
        std::string number;
        if (round < static_cast<int>(edges.size()) * 3) {
            number = edges[static_cast<std::size_t>(round) % edges.size()];
        } else {
            number.resize(rng() % 13);
            for (char& c : number) {
                c = static_cast<char>('0' + rng() % 10);
            }
        }
        const std::string_view next = after[rng() % std::size(after)];
        const std::size_t field = rng() % 3;
        std::string sample = "[";
        for (std::size_t i = 0; i < 3; ++i) {
            // Example: field 1, number "42" and next " " give "[1,42 ,7]"; the other fields hold
            // 1, a valid index, and cycle 7.
            sample += i == field ? number + std::string(next) : std::string(i == 0 ? "1" : "7");
            sample += i < 2 ? "," : "]";
        }
        const std::string document = with_samples(sample + ", [0, 1, 2]");
        SCOPED_TRACE(document);
        // A plain number is non-empty, has no leading zero unless it is one digit, and fits 32
        // bits; the earlier checks keep std::stoull away from the empty string, on which it
        // throws.
        const bool plain = !number.empty() && (number.size() == 1 || number[0] != '0') &&
                           number.size() <= 10 && std::stoull(number) <= u32_max;
        // Field 0 is a step index, so with two table steps only 0 and 1 are valid; after the
        // number only spaces and newlines may follow.
        const bool valid = plain && (field != 0 || std::stoull(number) < 2) &&
                           next.find_first_not_of(" \n") == std::string_view::npos;
        try {
            const CompactProfile profile = parse_compact_profile(document);
            const CompactSample read = profile.tiles.at(0).samples.at(0);
            const std::uint32_t fields[] = {read.step, read.start_cycle, read.end_cycle};
            EXPECT_TRUE(valid);
            // Comparing with std::to_string works because a valid number is already canonical, so
            // "0000000001" can never reach this line.
            EXPECT_EQ(std::to_string(fields[field]), number);
        } catch (const ProfileReadError&) {
            EXPECT_FALSE(valid);
        }
    }
}

TEST(ReaderRejects, IntegersThatAreNotPlainUnsignedDecimalsInRange) {
    // Numbers must be plain unsigned decimals within their field's width. The place is the first
    // character of the offending token, and the detail quotes the token, cut after 40 characters
    // with "...". In the object form a negative step is reported as neither an inline step nor an
    // index.
    const std::vector<Rejection> cases{
        {"string for u64", R"({"clock_hz": "1", "tiles": []})", "/clock_hz",
         "expected an unsigned 64-bit integer, got \"1\"", "\"1\""},
        {"negative", R"({"clock_hz": -1, "tiles": []})", "/clock_hz",
         "expected an unsigned 64-bit integer, got -1", "-1"},
        {"minus zero", with_samples("[0, -0, 1]"), "/tiles/0/samples/0/1",
         u32_expected + ", got -0", "-0"},
        {"fraction", R"({"clock_hz": 1.0, "tiles": []})", "/clock_hz", "got 1.0", "1.0"},
        {"fraction below one", with_samples("[0, 0.5, 1]"), "/tiles/0/samples/0/1", "got 0.5",
         "0.5"},
        {"exponent", R"({"clock_hz": 1e3, "tiles": []})", "/clock_hz", "got 1e3", "1e3"},
        {"capital exponent", with_samples(R"({"step": 0, "start_cycle": 1E3, "end_cycle": 1})"),
         "/tiles/0/samples/0/start_cycle", u32_expected + ", got 1E3", "1E3"},
        {"plus sign", R"({"clock_hz": +1, "tiles": []})", "/clock_hz", "got +1", "+1"},
        {"leading zero", R"({"clock_hz": 01, "tiles": []})", "/clock_hz", "got 01", "01"},
        {"u64 one too many", R"({"clock_hz": 18446744073709551616, "tiles": []})", "/clock_hz",
         "expected an unsigned 64-bit integer, got 18446744073709551616", "184"},
        {"u64 far too many", R"({"clock_hz": 1000000000000000000000000, "tiles": []})", "/clock_hz",
         "expected an unsigned 64-bit integer", "1000"},
        {"u32 one too many", with_samples("[0, 1, 4294967296]"), "/tiles/0/samples/0/2",
         u32_expected + ", got 4294967296", "4294967296"},
        {"physical tile", R"({"clock_hz": 1, "tiles": [{"physical_tile": 4294967296}]})",
         "/tiles/0/physical_tile", u32_expected, "4294967296"},
        {"local index", with_step(R"({"kind": "idle", "local_index": -2})"), "/steps/0/local_index",
         u32_expected + ", got -2", "-2"},
        {"phase", with_step(R"({"kind": "idle", "phase": 99999999999})"), "/steps/0/phase",
         u32_expected, "999"},
        {"epoch", with_step(R"({"kind": "idle", "epoch": "3"})"), "/steps/0/epoch", u32_expected,
         "\"3\""},
        {"event cycles", with_step(R"({"kind": "idle", "exchange_event_cycles": 2.5})"),
         "/steps/0/exchange_event_cycles", u32_expected, "2.5"},
        {"u16 one too many", with_activity(R"({"kind": "send", "start_cycle": 0, "end_cycle": 1,
                                              "fanout": 65536})"),
         "/steps/0/exchange_activities/0/fanout", "expected an unsigned 16-bit integer, got 65536",
         "65536"},
        {"activity start", with_activity(R"({"kind": "send", "start_cycle": -7, "end_cycle": 1})"),
         "/steps/0/exchange_activities/0/start_cycle", u32_expected + ", got -7", "-7"},
        {"activity end", with_activity(R"({"kind": "send", "start_cycle": 0, "end_cycle": true})"),
         "/steps/0/exchange_activities/0/end_cycle", u32_expected + ", got true", "true"},
        {"null number", with_samples(R"({"step": 0, "start_cycle": null, "end_cycle": 1})"),
         "/tiles/0/samples/0/start_cycle", u32_expected + ", got null", "null"},
        {"array number", with_samples("[0, [1], 2]"), "/tiles/0/samples/0/1",
         u32_expected + ", got an array", "[1]"},
        {"object number", with_samples(R"({"step": 0, "start_cycle": 0, "end_cycle": {}})"),
         "/tiles/0/samples/0/end_cycle", u32_expected + ", got an object", "{}}]"},
        {"step index too large", with_samples("[4294967296, 0, 1]"), "/tiles/0/samples/0/0",
         "expected a step index", "4294967296"},
        {"negative step index", with_samples(R"({"step": -1, "start_cycle": 0, "end_cycle": 1})"),
         "/tiles/0/samples/0/step", "expected a step object or a step index", "-1"},
        {"long token cut short",
         R"({"clock_hz": 123456789012345678901234567890123456789012345678901234567890, "tiles": []})",
         "/clock_hz", "got 1234567890123456789012345678901234567890...", "1234"},
    };
    for (const auto& c : cases) {
        expect_rejection(c);
    }
}

TEST(ReaderRejects, MembersOfTheWrongType) {
    // Each member reports the type it expected and the type it got, and a token's text is quoted
    // where it has one. An array 100000 levels deep must still be reported simply as an array,
    // whether it holds a member's value or the whole document.
    const std::vector<Rejection> cases{
        {"tiles object", R"({"clock_hz": 1, "tiles": {}})", "/tiles",
         "expected an array of tile objects, got an object", "{}"},
        {"tile number", R"({"clock_hz": 1, "tiles": [5]})", "/tiles/0",
         "expected a tile object, got 5", "5]"},
        {"samples object", R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": {}}]})",
         "/tiles/0/samples", "expected an array of samples, got an object", "{}"},
        {"sample string", with_samples(R"([0, 1, 2], "x")"), "/tiles/0/samples/1",
         "expected a sample", "\"x\""},
        {"steps object", R"({"clock_hz": 1, "tiles": [], "steps": {}})", "/steps",
         "expected an array of step objects, got an object", "{}"},
        {"step array", with_step("[]"), "/steps/0", "expected a step object, got an array", "[]]"},
        {"inline step string", with_samples(R"({"step": "0", "start_cycle": 0, "end_cycle": 1})"),
         "/tiles/0/samples/0/step", "expected a step object or a step index", "\"0\""},
        {"kind number", with_step(R"({"kind": 1})"), "/steps/0/kind", "expected a string, got 1",
         "1}"},
        {"operation number", with_step(R"({"kind": "idle", "operation": 5})"), "/steps/0/operation",
         "expected a string, got 5", "5}"},
        {"kernel null", with_step(R"({"kind": "idle", "kernel": null})"), "/steps/0/kernel",
         "expected a string, got null", "null"},
        {"metadata object", with_step(R"({"kind": "idle", "metadata": {}})"), "/steps/0/metadata",
         "expected an array of {\"name\", \"value\"} objects, got an object", "{}"},
        {"metadata entry string", with_step(R"({"kind": "idle", "metadata": ["a=b"]})"),
         "/steps/0/metadata/0", "expected a {\"name\", \"value\"} object", "\"a=b\""},
        {"metadata value number",
         with_step(
             R"({"kind": "idle", "metadata": [{"name": "a", "value": "1"}, {"name": "b", "value": 2}]})"),
         "/steps/0/metadata/1/value", "expected a string, got 2", "2}"},
        {"activities object", with_step(R"({"kind": "idle", "exchange_activities": {}})"),
         "/steps/0/exchange_activities", "expected an array of activity objects", "{}"},
        {"activity array", with_activity("[]"), "/steps/0/exchange_activities/0",
         "expected an activity object, got an array", "[]]"},
        {"paired string", with_activity(R"({"kind": "send", "start_cycle": 0, "end_cycle": 1,
                                            "paired": "true"})"),
         "/steps/0/exchange_activities/0/paired", "expected true or false, got \"true\"",
         "\"true\""},
        {"paired number", with_activity(R"({"kind": "send", "start_cycle": 0, "end_cycle": 1,
                                            "paired": 1})"),
         "/steps/0/exchange_activities/0/paired", "expected true or false, got 1", "1}]"},
        {"paired misspelt", with_activity(R"({"kind": "send", "start_cycle": 0, "end_cycle": 1,
                                              "paired": truex})"),
         "/steps/0/exchange_activities/0/paired", "expected true or false", "truex"},
        {"format version string", R"({"format_version": "1", "clock_hz": 1, "tiles": []})",
         "/format_version", "expected the format version 1", "\"1\""},
        {"deep nesting where a string belongs",
         with_step(R"({"kind": "idle", "kernel": )" + std::string(100000, '[') +
                   std::string(100000, ']') + "}"),
         "/steps/0/kernel", "expected a string, got an array", "[["},
        {"deep nesting at the top", std::string(100000, '[') + std::string(100000, ']'), "",
         "expected a profile object, got an array", "["},
    };
    for (const auto& c : cases) {
        expect_rejection(c);
    }
}

TEST(ReaderRejects, UnknownAndRepeatedMembersAtEveryLevel) {
    const std::vector<Rejection> cases{
        {"root", R"({"clock_hz": 1, "tiles": [], "clockhz": 1})", "/clockhz",
         R"(unknown member "clockhz"; expected one of "format_version", "clock_hz", "steps", "tiles")",
         "\"clockhz\""},
        {"tile", R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "sample": []}]})",
         "/tiles/0/sample",
         R"(unknown member "sample"; expected one of "physical_tile", "samples")", "\"sample\""},
        {"sample", with_samples(R"({"step": 0, "start_cycle": 0, "end_cycle": 1, "tile": 0})"),
         "/tiles/0/samples/0/tile", R"(unknown member "tile")", "\"tile\""},
        {"table step", with_step(R"({"kind": "idle", "Phase": 1})"), "/steps/0/Phase",
         R"(unknown member "Phase"; expected one of "kind", "local_index", "phase", "epoch", "operation", "kernel", "metadata", "exchange_activities", "exchange_event_cycles")",
         "\"Phase\""},
        {"inline step",
         with_samples(
             R"({"step": {"kind": "idle", "kernal": "x"}, "start_cycle": 0, "end_cycle": 1})"),
         "/tiles/0/samples/0/step/kernal", R"(unknown member "kernal")", "\"kernal\""},
        {"metadata entry",
         with_step(R"({"kind": "idle", "metadata": [{"name": "a", "value": "b", "unit": "c"}]})"),
         "/steps/0/metadata/0/unit", R"(unknown member "unit"; expected one of "name", "value")",
         "\"unit\""},
        {"activity",
         with_activity(R"({"kind": "send", "start_cycle": 0, "end_cycle": 1, "fan_out": 2})"),
         "/steps/0/exchange_activities/0/fan_out",
         R"(unknown member "fan_out"; expected one of "kind", "start_cycle", "end_cycle", "fanout", "paired")",
         "\"fan_out\""},
        {"name needing pointer escapes", R"({"clock_hz": 1, "tiles": [], "a/b~c": 1})", "/a~1b~0c",
         R"(unknown member "a/b~c")", "\"a/b"},
        {"name with a control escape", R"({"clock_hz": 1, "tiles": [], "a\nb": 1})", "/a\\u000ab",
         R"(unknown member "a\u000ab")", "\"a\\n"},
        {"unknown member holding deep nesting",
         R"({"clock_hz": 1, "tiles": [], "extra": )" + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         "/extra", "unknown member", "\"extra\""},
        {"root twice", R"({"clock_hz": 1, "tiles": [], "clock_hz": 2})", "/clock_hz",
         R"(member "clock_hz" appears twice)", "\"clock_hz\": 2"},
        {"tile twice", R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "physical_tile": 1}]})",
         "/tiles/0/physical_tile", R"(member "physical_tile" appears twice)",
         "\"physical_tile\": 1"},
        {"sample twice",
         with_samples(R"({"step": 0, "start_cycle": 0, "end_cycle": 1, "end_cycle": 1})"),
         "/tiles/0/samples/0/end_cycle", R"(member "end_cycle" appears twice)",
         "\"end_cycle\": 1, |\"end_cycle\""},
        {"step twice", with_step(R"({"kind": "idle", "kind": "idle"})"), "/steps/0/kind",
         R"(member "kind" appears twice)", "\"kind\": \"idle\"}"},
        {"metadata twice",
         with_step(R"({"kind": "idle", "metadata": [{"name": "a", "name": "b", "value": ""}]})"),
         "/steps/0/metadata/0/name", R"(member "name" appears twice)", "\"name\": \"b\""},
        {"activity twice",
         with_activity(
             R"({"kind": "send", "start_cycle": 0, "end_cycle": 1, "paired": true, "paired": true})"),
         "/steps/0/exchange_activities/0/paired", R"(member "paired" appears twice)",
         "\"paired\": true}"},
        {"twice through an escape", R"({"clock_hz": 1, "tiles": [], "clock\u005fhz": 2})",
         "/clock_hz", R"(member "clock_hz" appears twice)", "\"clock\\u"},
    };
    for (const auto& c : cases) {
        expect_rejection(c);
    }
}

TEST(ReaderRejects, KindsStepIndicesSampleShapesAndVersion) {
    // Checks kinds, step indices, sample length and format version. Indices are compared with the
    // table's own length, leaving out inline steps; when the table comes after the tiles, the
    // check waits for it. Example: with one step, samples 5, 9 and 7 report 9 at samples/1, the
    // largest index, not the first one out of range. The count is written "1 step" in the
    // singular.
    const std::vector<Rejection> cases{
        {"step kind", with_step(R"({"kind": "Compute"})"), "/steps/0/kind",
         R"(unknown kind "Compute"; expected one of "exchange", "compute", "synchronization", "idle")",
         "\"Compute\""},
        {"empty step kind", with_step(R"({"kind": ""})"), "/steps/0/kind", R"(unknown kind "")",
         "\"\"}"},
        {"activity kind", with_activity(R"({"kind": "sending", "start_cycle": 0, "end_cycle": 1})"),
         "/steps/0/exchange_activities/0/kind",
         R"(unknown kind "sending"; expected one of "send", "receive", "partner_busy")",
         "\"sending\""},
        {"compact index", with_samples("[0, 0, 1], [2, 1, 2]"), "/tiles/0/samples/1/0",
         "step index 2 is outside the steps table (2 steps)", "2, 1, 2"},
        {"object index", with_samples(R"({"step": 7, "start_cycle": 0, "end_cycle": 1})"),
         "/tiles/0/samples/0/step", "step index 7 is outside the steps table (2 steps)", "7,"},
        {"index with no table",
         R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [[0, 1, 2]]}]})",
         "/tiles/0/samples/0/0", "step index 0 is outside the steps table (0 steps)", "0, 1, 2"},
        {"index not counting inline steps",
         R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [
             {"step": {"kind": "idle"}, "start_cycle": 0, "end_cycle": 1}, [0, 1, 2]]}]})",
         "/tiles/0/samples/1/0", "step index 0 is outside the steps table (0 steps)", "0, 1, 2"},
        {"index before the table",
         R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [[0, 1, 2]]},
             {"physical_tile": 1, "samples": [[0, 1, 2], {"step": 1, "start_cycle": 0, "end_cycle": 1}]}],
             "steps": [{"kind": "idle"}]})",
         "/tiles/1/samples/1/step", "step index 1 is outside the steps table (1 step)",
         "1, \"start"},
        {"largest index before the table",
         R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [[5, 0, 1], [9, 0, 1], [7, 0, 1]]}],
             "steps": [{"kind": "idle"}]})",
         "/tiles/0/samples/1/0", "step index 9 is outside the steps table (1 step)", "9, 0"},
        {"pair", with_samples("[0, 1]"), "/tiles/0/samples/0",
         "a compact sample has exactly three elements [step_index, start_cycle, end_cycle], this "
         "one has 2",
         "[0, 1]"},
        {"four", with_samples("[0, 1, 2, 3]"), "/tiles/0/samples/0", "exactly three elements",
         "3]"},
        {"empty", with_samples("[0, 1, 2], []"), "/tiles/0/samples/1", "this one has 0", "[]"},
        {"version 2", R"({"format_version": 2, "clock_hz": 1, "tiles": []})", "/format_version",
         "unsupported format version 2", "2,"},
        {"version 0", R"({"format_version": 0, "clock_hz": 1, "tiles": []})", "/format_version",
         "unsupported format version 0", "0,"},
        {"version 1.0", R"({"format_version": 1.0, "clock_hz": 1, "tiles": []})", "/format_version",
         "expected the format version 1, got 1.0", "1.0"},
    };
    for (const auto& c : cases) {
        expect_rejection(c);
    }
}

TEST(ReaderRejects, MissingRequiredMembers) {
    // The pointer names the object that lacks the member, and the position is that object's
    // opening brace.
    const std::vector<Rejection> cases{
        {"clock_hz", R"({"tiles": []})", "", R"(missing required member "clock_hz")", "{"},
        {"tiles", R"({"clock_hz": 1, "steps": []})", "", R"(missing required member "tiles")", "{"},
        {"physical_tile", R"({"clock_hz": 1, "tiles": [{"samples": []}]})", "/tiles/0",
         R"(missing required member "physical_tile")", "{\"samples"},
        {"sample step", with_samples(R"({"start_cycle": 0, "end_cycle": 1})"), "/tiles/0/samples/0",
         R"(missing required member "step")", "{\"start"},
        {"sample start", with_samples(R"({"step": 0, "end_cycle": 1})"), "/tiles/0/samples/0",
         R"(missing required member "start_cycle")", "{\"step"},
        {"sample end", with_samples(R"({"step": 0, "start_cycle": 1})"), "/tiles/0/samples/0",
         R"(missing required member "end_cycle")", "{\"step"},
        {"step kind", with_step(R"({"kind": "idle"}, {"phase": 1})"), "/steps/1",
         R"(missing required member "kind")", "{\"phase"},
        {"inline step kind", with_samples(R"({"step": {}, "start_cycle": 0, "end_cycle": 1})"),
         "/tiles/0/samples/0/step", R"(missing required member "kind")", "{}"},
        {"activity kind", with_activity(R"({"start_cycle": 0, "end_cycle": 1})"),
         "/steps/0/exchange_activities/0", R"(missing required member "kind")", "{\"start"},
        {"activity start", with_activity(R"({"kind": "send", "end_cycle": 1})"),
         "/steps/0/exchange_activities/0", R"(missing required member "start_cycle")",
         "{\"kind\": \"send"},
        {"activity end", with_activity(R"({"kind": "send", "start_cycle": 1})"),
         "/steps/0/exchange_activities/0", R"(missing required member "end_cycle")",
         "{\"kind\": \"send"},
        {"metadata name", with_step(R"({"kind": "idle", "metadata": [{"value": "1"}]})"),
         "/steps/0/metadata/0", R"(missing required member "name")", "{\"value"},
        {"metadata value", with_step(R"({"kind": "idle", "metadata": [{"name": "1"}]})"),
         "/steps/0/metadata/0", R"(missing required member "value")", "{\"name"},
    };
    for (const auto& c : cases) {
        expect_rejection(c);
    }
}

TEST(ReaderRejects, MessageNamesPointerDetailAndPlace) {
    std::string document = "{\"clock_hz\": 1, \"steps\": [{\"kind\": \"idle\"}],\n \"tiles\": [\n";
    for (int t = 0; t < 4; ++t) {
        document += "  {\"physical_tile\": " + std::to_string(t) + ", \"samples\": [";
        for (int s = 0; s < 18; ++s) {
            document += s == 0 ? "" : ", ";
            // Column 230: the tile's opening text takes 35 characters, and 17 samples of 9
            // characters with 17 separators of 2 add 187, so '[' is at 223 and '-' at 230.
            document += t == 3 && s == 17 ? "[0, 5, -4]" : "[0, 5, 6]";
        }
        document += t == 3 ? "]}\n" : "]},\n";
    }
    document += "]}";
    try {
        parse_compact_profile(document);
        ADD_FAILURE();
    } catch (const ProfileReadError& error) {
        // In the compact form the pointer ends in the element's position, 2.
        EXPECT_STREQ(error.what(),
                     "/tiles/3/samples/17/2: expected an unsigned 32-bit integer, got -4 "
                     "(line 6, column 230)");
    }
    // The same fault in the object form names the member.
    const std::string object_form =
        "{\"clock_hz\": 1, \"steps\": [{\"kind\": \"idle\"}], \"tiles\": [{\"physical_tile\": 0, "
        "\"samples\": [{\"step\": 0, \"start_cycle\": 1, \"end_cycle\": -4}]}]}";
    try {
        parse_compact_profile(object_form);
        ADD_FAILURE();
    } catch (const ProfileReadError& error) {
        // Counting the characters of the single line puts the '-' of -4 at column 132.
        EXPECT_STREQ(error.what(),
                     "/tiles/0/samples/0/end_cycle: expected an unsigned 32-bit integer, got -4 "
                     "(line 1, column 132)");
    }
}

// ---------------------------------------------------------------------------
// Files and streams

std::filesystem::path temporary_path(const std::string& name) {
    // Under gtest's temporary directory, with a prefix that keeps these names apart from other
    // files there.
    return std::filesystem::path(testing::TempDir()) / ("quarn_io_test_" + name);
}

TEST(ReaderInput, FileStreamAndMemoryGiveTheSameRecords) {
    const std::filesystem::path path =
        std::filesystem::path(QUARN_TEST_DATA_DIR) / "documented_example.json";
    const CompactProfile expected = documented_example_profile();
    EXPECT_EQ(quarn_io::read_compact_profile_file(path), expected);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(quarn_io::read_compact_profile_stream(in), expected);
    std::istringstream text{std::string(documented_example)};
    EXPECT_EQ(quarn_io::read_compact_profile_stream(text), expected);

    // expand resolves each sample's index into the step itself; the whole-profile readers must
    // give that expanded form by every route.
    const auto report = quarn_profile::expand(expected);
    EXPECT_EQ(quarn_io::parse_profile(documented_example), report);
    EXPECT_EQ(quarn_io::read_profile_file(path), report);
    std::istringstream again{std::string(documented_example)};
    EXPECT_EQ(quarn_io::read_profile_stream(again), report);
    // The second sample of tile 1 was written with an inline idle step, and after expansion it
    // carries that step.
    EXPECT_EQ(report.tiles.at(1).samples.at(1).step.kind, StepKind::Idle);
}

TEST(ReaderInput, RejectedFileGivesThePlaceInTheFile) {
    const auto path = temporary_path("bad.json");
    std::ofstream(path) << "{\"clock_hz\": 1,\n \"tiles\": [{}]}";
    try {
        quarn_io::read_compact_profile_file(path);
        ADD_FAILURE();
    } catch (const ProfileReadError& error) {
        EXPECT_STREQ(error.what(),
                     "/tiles/0: missing required member \"physical_tile\" (line 2, column 12)");
    }
    std::filesystem::remove(path);
}

TEST(ReaderInput, UnreadableFileNamesThePath) {
    // A missing file and a directory both fail to read; the detail is "cannot read <path>: "
    // followed by a reason.
    for (const auto& path :
         {temporary_path("does-not-exist.json"), std::filesystem::path(testing::TempDir())}) {
        try {
            quarn_io::read_compact_profile_file(path);
            ADD_FAILURE() << path;
        } catch (const ProfileReadError& error) {
            // File errors have no pointer and no position, since no text was read.
            EXPECT_EQ(error.pointer(), "");
            EXPECT_FALSE(error.position().has_value());
            EXPECT_NE(error.detail().find("cannot read " + path.string() + ": "), std::string::npos)
                << error.detail();
        }
    }
}

// A file past the full reader's limit is read in one pass, which stops at
// the fault right after the opening brace; the rest is never read.
TEST(ReaderInput, FileOfFourGibibytesWithAFaultIsPlacedInOnePass) {
    const auto path = temporary_path("huge.json");
    std::ofstream(path) << "{";
    // Sparse: no disk space and no time taken.
    std::filesystem::resize_file(path, std::uintmax_t{1} << 32);
    try {
        quarn_io::read_compact_profile_file(path);
        ADD_FAILURE();
    } catch (const ProfileReadError& error) {
        // Compared with the library's own detail text, which receives the path and the error's
        // line.
        EXPECT_EQ(error.detail(), quarn_io::detail::beyond_full_reader(path.string(), 1));
        EXPECT_EQ(error.position(), (quarn_io::TextPosition{1, 2}));
    }
    std::filesystem::remove(path);
}

// Hands out the start of a document, then fails.
class FailingBuffer : public std::streambuf {
  public:
    // The whole start string is the get area, so reads take it first and only ask underflow once
    // it is used up.
    explicit FailingBuffer(std::string start) : start_(std::move(start)) {
        setg(start_.data(), start_.data(), start_.data() + start_.size());
    }

  protected:
    // Runs only after the prepared text is used up; the reader must report this as a
    // ProfileReadError, which is all the test catches.
    int_type underflow() override { throw std::runtime_error("device gone"); }

  private:
    std::string start_;
};

TEST(ReaderInput, StreamThatFailsBeforeItsEnd) {
    // The document stops inside the tiles array, so the error comes from the stream and not from
    // reaching the end of the text.
    FailingBuffer buffer(R"({"clock_hz": 1, "tiles": [)");
    std::istream in(&buffer);
    try {
        quarn_io::read_compact_profile_stream(in);
        ADD_FAILURE();
    } catch (const ProfileReadError& error) {
        EXPECT_EQ(error.detail(), "cannot read the input stream");
    }
}

// A file is read through a window of about a megabyte: strings, numbers and
// whitespace that cross its edge, at every alignment, read as from memory. A
// compact sample spread wider than the window, or an escape near the end,
// sends the file to the full reader, which must read it all again.
TEST(ReaderInput, FileReadThroughAWindowReadsAsFromMemory) {
    std::mt19937_64 rng(5);
    // Returns between 0 and `most` characters, each one of the four JSON whitespace kinds.
    const auto spaces = [&](std::size_t most) {
        static constexpr std::string_view kinds = " \n\r\t";
        std::string text(rng() % (most + 1), ' ');
        for (char& c : text) {
            c = kinds[rng() % kinds.size()];
        }
        return text;
    };
    // The kernel is (3 << 19) + 11 = 1572875 characters long, so one string crosses the edge of
    // the window.
    std::string document = R"({"clock_hz": 3, "steps": [{"kind": "compute", "kernel": ")" +
                           std::string((std::size_t{3} << 19) + 11, 'k') +
                           R"("}, {"kind": "idle"}], "tiles": [)";
    for (std::uint32_t tile = 0; tile < 6; ++tile) {
        document += (tile == 0 ? "" : ",") + spaces(3) + R"({"physical_tile": )" +
                    std::to_string(tile) + R"(, "samples": [)";
        // 6 tiles of 40000 samples each, with random whitespace and cycles up to 4294967295; index
        // i % 2 fits the two-step table.
        for (std::uint32_t i = 0; i < 40'000; ++i) {
            const std::string start = std::to_string(rng() % 4294967296U);
            const std::string end = std::to_string(rng() % 1000);
            document += (i == 0 ? "" : "," + spaces(2));
            // About one sample in 997 uses the object form with its members reordered.
            if (i % 997 == 5) {
                document +=
                    R"({"end_cycle": )" + end + R"(, "step": 1, "start_cycle": )" + start + "}";
            } else {
                document += "[" + spaces(2) + std::to_string(i % 2) + "," + spaces(1) + start +
                            spaces(1) + "," + end + spaces(2) + "]";
            }
        }
        document += "]}";
    }
    document += "]}";
    const auto path = temporary_path("windowed.json");
    const auto read_both_ways = [&](const std::string& text, bool one_pass) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        const CompactProfile expected = quarn_io::detail::read_profile_fully(text);
        // fclose runs when the lambda returns, including the early return of the ASSERT below.
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                                   &std::fclose);
        ASSERT_NE(file, nullptr);
        // Reads through the std::FILE overload; one_pass says whether this path should finish or
        // give up.
        const auto plain = quarn_io::detail::read_plain_profile(file.get());
        EXPECT_EQ(plain.has_value(), one_pass);
        if (plain) {
            EXPECT_EQ(*plain, expected);
        }
        // Whichever path the public file reader takes, its result must equal the full reader's
        // result for the same text.
        EXPECT_EQ(quarn_io::read_compact_profile_file(path), expected);
    };
    // Leading spaces of 0, 7, 14, 21 and 28 bytes move every token to a different place relative
    // to the window's edge.
    for (std::size_t shift = 0; shift < 5; ++shift) {
        SCOPED_TRACE(shift);
        read_both_ways(std::string(shift * 7, ' ') + document, true);
    }
    std::string spread = document;
    // Puts 3 MiB of spaces inside the last sample that starts "[1,", so that one sample spans more
    // than the window.
    spread.insert(spread.rfind("[1,") + 3, std::string(std::size_t{3} << 20, ' '));
    read_both_ways(spread, false);
    std::string escaped = document;
    // The first "idle" becomes an escaped spelling of the same word, so the profile is unchanged
    // but the one-pass path gives up.
    escaped.replace(escaped.find(R"("idle")"), 6, R"("\u0069dle")");
    read_both_ways(escaped, false);
    std::filesystem::remove(path);
}

TEST(ReaderInput, LargeDocumentReadFromStreamAndFile) {
    // Large enough to outgrow every first buffer size.
    const CompactProfile profile = quarn_synth::synthetic_profile({7, 64, 300'000, 1'000});
    std::ostringstream out;
    quarn_io::write_profile_json(out, profile);
    const std::string document = out.str();
    // Documents over 4 MiB outgrow every first buffer size of the stream and file readers.
    ASSERT_GT(document.size(), std::size_t{4} << 20);
    std::istringstream in(document);
    EXPECT_EQ(quarn_io::read_compact_profile_stream(in), profile);
    const auto path = temporary_path("large.json");
    std::ofstream(path, std::ios::binary) << document;
    EXPECT_EQ(quarn_io::read_compact_profile_file(path), profile);
    std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------
// Writer

std::string written(const CompactProfile& profile) {
    // Writes the profile to a string so tests can read the text back.
    std::ostringstream out;
    quarn_io::write_profile_json(out, profile);
    return out.str();
}

TEST(Writer, OddStringsAndEdgeNumbersReadBackEqual) {
    CompactProfile profile;
    profile.clock_hz = std::numeric_limits<std::uint64_t>::max();
    // The kernel holds every character JSON escapes with a short form: quote, backslash, slash,
    // backspace, form feed, newline, CR and tab.
    ProfileStep step = step_of(StepKind::Synchronization, u32_max, "k\"\\/\b\f\n\r\t");
    step.local_index = u32_max;
    step.epoch = u32_max;
    step.exchange_event_cycles = u32_max;
    // Control bytes, DEL and an embedded NUL, the NUL appended separately so the literal does not
    // end at it.
    step.operation = std::string("ctl\x01\x1F\x7F") + '\0' + "end";
    step.metadata = {
        {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC\xF0\x9F\x98\x80"}, {"", ""}, {"a", "b"}, {"a", "b"}};
    ProfileExchangeActivity activity;
    activity.kind = ExchangeActivityKind::PartnerBusy;
    activity.start_cycle = u32_max;
    activity.fanout = 65535;
    activity.paired = true;
    // The second activity is default-constructed, so default values must also read back equal.
    step.exchange_activities = {activity, ProfileExchangeActivity{}};
    profile.steps = {step, step_of(StepKind::Idle), step_of(StepKind::Compute),
                     step_of(StepKind::Exchange)};
    profile.tiles.push_back(tile_of(u32_max, {{3, u32_max, 0}, {0, 0, u32_max}, {2, 5, 5}}));
    profile.tiles.push_back(tile_of(0, {}));
    // 2000 more tiles, each sample pointing into the four-step table through t % 4.
    for (std::uint32_t t = 0; t < 2000; ++t) {
        profile.tiles.push_back(tile_of(t, {{t % 4, t, t + 1}}));
    }
    EXPECT_EQ(parse_compact_profile(written(profile)), profile);
    // The reader requires clock_hz and tiles, so even the empty profile must be written with both.
    EXPECT_EQ(parse_compact_profile(written(CompactProfile{})), CompactProfile{});
}

TEST(Writer, RandomProfilesReadBackEqual) {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 300; ++round) {
        const auto report = quarn_test::random_report(rng);
        CompactProfile profile;
        profile.clock_hz = report.clock_hz;
        for (const auto& tile : report.tiles) {
            CompactTile compact;
            compact.physical_tile = tile.physical_tile;
            for (const auto& sample : tile.samples) {
                // Each sample gets its own table step, with index equal to the table's length
                // before the step is added, so indices run 0, 1, 2 and so on.
                compact.samples.push_back({static_cast<std::uint32_t>(profile.steps.size()),
                                           sample.start_cycle, sample.end_cycle});
                profile.steps.push_back(sample.step);
            }
            profile.tiles.push_back(std::move(compact));
        }
        const CompactProfile back = parse_compact_profile(written(profile));
        // ASSERT stops at the first failing round, so one error is not repeated for the rounds
        // that follow.
        ASSERT_EQ(back, profile) << "round " << round;
        ASSERT_EQ(quarn_profile::expand(back), report) << "round " << round;
    }
}

TEST(Writer, SyntheticProfileReadsBackEqual) {
    const CompactProfile profile = quarn_synth::synthetic_profile({3, 40, 20'000, 1'330'000'000});
    EXPECT_EQ(parse_compact_profile(written(profile)), profile);
}

// What a profiler writes is read in one pass, without the full reader's index
// of the text; unusual but valid forms are left to the full reader (the
// wrapper above checks that both give the same profile).
TEST(ReaderAccepts, PlainDocumentsTakeTheOnePassPath) {
    const std::string synthetic =
        written(quarn_synth::synthetic_profile({5, 16, 4'000, 1'330'000'000}));
    // Written output, reordered members at their largest values, object samples and extra
    // whitespace stay on the one-pass path; an escape in a string, a non-ASCII byte and an inline
    // step send the document to the full reader.
    const std::vector<std::pair<std::string, bool>> cases{
        {synthetic, true},
        {R"({"clock_hz": 18446744073709551615, "format_version": 1, "tiles": [
            {"samples": [[1, 4294967295, 0], {"end_cycle": 3, "step": 0, "start_cycle": 2}],
             "physical_tile": 4294967295}, {"physical_tile": 0}],
           "steps": [{"kind": "idle"}, {"kind": "exchange", "exchange_activities": [
             {"kind": "partner_busy", "start_cycle": 1, "end_cycle": 2, "fanout": 65535,
              "paired": false}], "metadata": [{"name": "", "value": "x y"}]}]})",
         true},
        {" \r\n\t{ \"clock_hz\" :\t7 ,\r\n\"tiles\":[ {\"physical_tile\":1,"
         "\"samples\":[[ 0 ,1, 2 ] ]} ],\"steps\":[{\"kind\":\"idle\"}]}\n\n ",
         true},
        {R"({"clock_hz": 1, "tiles": [], "steps": [{"kind": "idle", "kernel": "a\u0062"}]})",
         false},
        {"{\"clock_hz\": 1, \"tiles\": [], \"steps\": [{\"kind\": \"idle\", \"kernel\": "
         "\"\xC3\xA9\"}]}",
         false},
        {R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [
            {"step": {"kind": "idle"}, "start_cycle": 1, "end_cycle": 2}]}]})",
         false},
    };
    for (const auto& [document, one_pass] : cases) {
        SCOPED_TRACE(document.substr(0, 80));
        // The wrapper first checks that both paths agree; only then is the choice of path checked.
        const CompactProfile profile = parse_compact_profile(document);
        EXPECT_EQ(read_in_one_pass(document), one_pass);
    }
}

TEST(Writer, StringsAreAlwaysValidJson) {
    // Pieces and what the reader gives back for them; bytes that are not
    // UTF-8 come back as U+FFFD, one per byte that starts no valid sequence.
    const std::string replacement = "\xEF\xBF\xBD";
    // Each piece pairs its raw bytes with what must come back; invalid forms expand to one
    // replacement per byte, two for the overlong form, three for the encoded surrogate and four
    // for the value beyond the limit.
    const std::vector<std::pair<std::string, std::string>> pieces{
        {"a", "a"},
        {"\"", "\""},
        {"\\", "\\"},
        {"\n", "\n"},
        {std::string(1, '\0'), std::string(1, '\0')},
        {"\x1F", "\x1F"},
        {"\x7F", "\x7F"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"\xFF", replacement},
        {"\x80", replacement},
        {"\xC0\xAF", replacement + replacement},
        {"\xED\xA0\x80", replacement + replacement + replacement},
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
    };
    std::mt19937_64 rng(5);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        std::string expected;
        // Zero to twelve pieces, so the empty string is covered as well.
        const auto length = std::uniform_int_distribution<int>(0, 12)(rng);
        for (int i = 0; i < length; ++i) {
            const auto& piece =
                pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
            text += piece.first;
            expected += piece.second;
        }
        // A cut sequence at the very end.
        if (round % 7 == 0) {
            text += "\xE2\x82";
            expected += replacement + replacement;
        }
        std::string literal;
        // The result is placed directly as the kernel's value, so it must include its surrounding
        // quotes.
        quarn_io::append_json_string(literal, text);
        const CompactProfile back =
            parse_compact_profile(with_step("{\"kind\": \"idle\", \"kernel\": " + literal + "}"));
        ASSERT_EQ(back.steps.at(0).kernel, expected) << "round " << round << ": " << literal;
    }
}

TEST(Writer, RefusesProfilesTheReaderWouldRejectBeforeWriting) {
    CompactProfile bad_index;
    bad_index.steps = {step_of(StepKind::Idle)};
    // Tile 1's second sample refers to index 1 while the table holds one step.
    bad_index.tiles = {tile_of(0, {{0, 0, 1}}), tile_of(1, {{0, 0, 1}, {1, 1, 2}})};
    CompactProfile bad_step_kind;
    // Step and activity kinds are made from raw numbers, and the writer must refuse to write them.
    bad_step_kind.steps = {step_of(static_cast<StepKind>(9))};
    CompactProfile bad_activity_kind;
    bad_activity_kind.steps = {step_of(StepKind::Exchange)};
    ProfileExchangeActivity activity;
    activity.kind = static_cast<ExchangeActivityKind>(3);
    bad_activity_kind.steps[0].exchange_activities.push_back(activity);

    const auto path = temporary_path("kept.json");
    for (const auto* profile : {&bad_index, &bad_step_kind, &bad_activity_kind}) {
        std::ostringstream out;
        EXPECT_THROW(quarn_io::write_profile_json(out, *profile), std::invalid_argument);
        // The refusal comes before any output, so the stream stays empty.
        EXPECT_EQ(out.str(), "");
        std::ofstream(path) << "old";
        EXPECT_THROW(quarn_io::write_profile_json_file(path, *profile), std::invalid_argument);
        std::ifstream in(path);
        // A refused file write leaves the existing file as it was.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    }
    std::filesystem::remove(path);
}

// Accepts nothing.
class FullBuffer : public std::streambuf {
  protected:
    // Every write fails, so the stream gets badbit and the writer must report that with a
    // runtime_error.
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(Writer, StreamAndFileFailures) {
    FullBuffer buffer;
    std::ostream out(&buffer);
    EXPECT_THROW(quarn_io::write_profile_json(out, documented_example_profile()),
                 std::runtime_error);

    // The parent directory does not exist, so the file cannot be opened for writing.
    const auto unwritable = temporary_path("no-such-dir") / "profile.json";
    try {
        quarn_io::write_profile_json_file(unwritable, documented_example_profile());
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        // The system's reason, as read errors give it.
        EXPECT_EQ(std::string(error.what()),
                  "cannot write " + unwritable.string() + ": No such file or directory");
    }

    const auto path = temporary_path("written.json");
    quarn_io::write_profile_json_file(path, documented_example_profile());
    // A successful file write must read back as the profile that was written.
    EXPECT_EQ(quarn_io::read_compact_profile_file(path), documented_example_profile());
    std::filesystem::remove(path);
}

}  // namespace
