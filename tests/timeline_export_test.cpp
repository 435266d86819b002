/*
 * Tests write_timeline by decoding its Chrome JSON and Perfetto protobuf output back into per-tile
 * tracks of nanosecond slices, then comparing both with a model built from the profile through
 * place_interval. The exported helper builds one Timeline and uses it for the phase work, the
 * critical path and the writer, so every part agrees on placement. chrome_tile_tracks and
 * perfetto_tile_tracks each return only tile tracks, in file order. Further tests pin timeline_ns
 * rounding, sample arguments and summary tracks on a hand-built profile, and check that odd
 * profiles still give readable files and that protoc accepts the protobuf.
 */
#include "quarn_trace/timeline_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "proto_decode.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/critical_path.hpp"
#include "random_profile.hpp"

namespace {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::StepKind;
using quarn_profile::Timeline;
using quarn_trace::TimelineFormat;
using quarn_trace::TimelineOptions;

// One decoded slice in nanoseconds, start inclusive and end exclusive. The name and category come
// from the step, so whole tracks compare as plain values.
struct Slice {
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
    std::string name;
    std::string category;

    friend bool operator==(const Slice&, const Slice&) = default;
};

// Lets gtest print slices when a track comparison fails.
std::ostream& operator<<(std::ostream& out, const Slice& s) {
    return out << s.name << "/" << s.category << " [" << s.start_ns << ", " << s.end_ns << ")";
}

// The tile tracks of a file, in their order, each with its track name and
// slices in the order written.
using Tracks = std::vector<std::pair<std::string, std::vector<Slice>>>;

std::string exported(const CompactProfile& profile, TimelineFormat format, bool shared_clock,
                     const TimelineOptions& options = {}) {
    // The same Timeline goes to phase_work, critical_path and the writer, so summary tracks and
    // samples share the same offsets.
    const Timeline timeline = quarn_profile::analysis_timeline(profile, shared_clock);
    std::ostringstream out;
    quarn_profile::CriticalPathOptions path_options;
    path_options.timeline = timeline;
    quarn_trace::write_timeline(
        out, format, profile, timeline, quarn_profile::phases::phase_work(profile, timeline),
        quarn_profile::critical_path(profile, path_options).barriers, options);
    return out.str();
}

Tracks chrome_tile_tracks(const std::string& text, nlohmann::json* whole = nullptr) {
    const auto document = nlohmann::json::parse(text);
    if (whole != nullptr) {
        *whole = document;
    }
    std::map<std::uint64_t, std::string> names;
    std::map<std::uint64_t, std::uint64_t> order;
    std::map<std::uint64_t, std::vector<Slice>> slices;
    for (const auto& event : document.at("traceEvents")) {
        // Metadata events either name a tid or give it a rank. Each rank maps to its tid, so
        // iterating order by rank yields tracks in display order.
        if (event.at("ph") == "M" && event.at("name") == "thread_name") {
            names[event.at("tid")] = event.at("args").at("name");
        } else if (event.at("ph") == "M" && event.at("name") == "thread_sort_index") {
            order[event.at("args").at("sort_index")] = event.at("tid");
        } else if (event.at("ph") == "X") {
            // ts and dur are in microseconds; multiplying by 1000 and rounding recovers whole
            // nanoseconds despite floating error.
            const auto start = std::llround(event.at("ts").get<double>() * 1000);
            const auto length = std::llround(event.at("dur").get<double>() * 1000);
            slices[event.at("tid")].push_back({static_cast<std::uint64_t>(start),
                                               static_cast<std::uint64_t>(start + length),
                                               event.at("name"), event.at("cat")});
        }
    }
    Tracks tracks;
    for (const auto& [rank, tid] : order) {
        EXPECT_GE(tid, 1U);
        // Only tracks whose name begins with tile are kept.
        if (names[tid].rfind("tile ", 0) == 0) {
            tracks.emplace_back(names[tid], slices[tid]);
        }
    }
    // A tid ordered twice, or a rank shared by two tids, would make these counts differ.
    EXPECT_EQ(names.size(), order.size()) << "every track named and ordered once";
    return tracks;
}

// Decodes the protobuf trace: track descriptors, interned names and
// categories, and begin/end pairs matched per track.
Tracks perfetto_tile_tracks(const std::string& bytes) {
    namespace proto = quarn_test::proto;
    std::map<std::uint64_t, std::string> track_names;
    std::vector<std::uint64_t> tile_uuids;
    std::map<std::uint64_t, std::string> event_names;
    std::map<std::uint64_t, std::string> categories;
    std::map<std::uint64_t, std::vector<Slice>> open;
    std::map<std::uint64_t, std::vector<Slice>> closed;
    for (const auto& packet_field : proto::fields(bytes)) {
        EXPECT_EQ(packet_field.number, 1U);
        const auto packet = proto::fields(packet_field.bytes);
        if (const auto* interned = proto::first(packet, 12)) {
            for (const auto& entry : proto::fields(interned->bytes)) {
                const auto item = proto::fields(entry.bytes);
                const std::uint64_t iid = proto::first(item, 1)->value;
                const std::string name(proto::first(item, 2)->bytes);
                if (entry.number == 2) {
                    // Each interned name id must be defined only once; a repeat would let events
                    // resolve to the wrong name.
                    EXPECT_TRUE(event_names.emplace(iid, name).second) << "iid " << iid;
                } else if (entry.number == 1) {
                    categories.emplace(iid, name);
                }
            }
        }
        if (const auto* descriptor = proto::first(packet, 60)) {
            const auto track = proto::fields(descriptor->bytes);
            const std::uint64_t uuid = proto::first(track, 1)->value;
            if (const auto* name = proto::first(track, 2)) {
                track_names[uuid] = std::string(name->bytes);
            }
            // Only descriptors that carry field 4 are collected as tile tracks, in the order they
            // are declared.
            if (proto::first(track, 4) != nullptr) {
                tile_uuids.push_back(uuid);
            }
        }
        if (const auto* event_field = proto::first(packet, 11)) {
            const auto event = proto::fields(event_field->bytes);
            const std::uint64_t ts = proto::first(packet, 8)->value;
            const std::uint64_t type = proto::first(event, 9)->value;
            const std::uint64_t uuid = proto::first(event, 11)->value;
            // Type 1 begins a slice and type 2 ends one. Begins are stacked per track, so an end
            // closes the most recent open slice on that track.
            if (type == 1) {
                Slice slice;
                slice.start_ns = ts;
                if (const auto* iid = proto::first(event, 10)) {
                    slice.name = event_names.at(iid->value);
                } else {
                    // Without an interned id, the name is read inline from field 23.
                    slice.name = std::string(proto::first(event, 23)->bytes);
                }
                slice.category = categories.at(proto::first(event, 3)->value);
                open[uuid].push_back(slice);
            } else if (type == 2) {
                EXPECT_FALSE(open[uuid].empty()) << "an end without a begin";
                if (open[uuid].empty()) {
                    // An unmatched end is reported and skipped so that decoding can go on.
                    continue;
                }
                Slice slice = open[uuid].back();
                open[uuid].pop_back();
                slice.end_ns = ts;
                closed[uuid].push_back(slice);
            }
        }
    }
    // Every begin must be closed by the end of the file.
    for (const auto& [uuid, left] : open) {
        EXPECT_TRUE(left.empty()) << "slices left open on track " << uuid;
    }
    Tracks tracks;
    for (const auto uuid : tile_uuids) {
        tracks.emplace_back(track_names[uuid], closed[uuid]);
    }
    return tracks;
}

// What the tile tracks must hold, worked out from the profile directly.
Tracks expected_tracks(const CompactProfile& profile, bool shared_clock,
                       const TimelineOptions& options = {}) {
    const Timeline timeline = quarn_profile::analysis_timeline(profile, shared_clock);
    const bool as_ns = options.cycles_as_ns || profile.clock_hz == 0;
    Tracks tracks;
    for (const auto& tile : profile.tiles) {
        // An empty tile list keeps every tile; otherwise a tile is kept when any inclusive range
        // contains its physical number.
        bool chosen = options.tiles.empty();
        for (const auto& range : options.tiles) {
            chosen =
                chosen || (range.first <= tile.physical_tile && tile.physical_tile <= range.last);
        }
        if (!chosen) {
            continue;
        }
        auto& [name, slices] =
            tracks.emplace_back("tile " + std::to_string(tile.physical_tile), std::vector<Slice>{});
        for (const auto& sample : tile.samples) {
            const auto& step = profile.steps[sample.step];
            if (options.kind && *options.kind != step.kind) {
                continue;
            }
            // Unsigned 32-bit subtraction gives the length across a wrap, just as the counter
            // does.
            const std::uint32_t length = sample.end_cycle - sample.start_cycle;
            const auto at = quarn_profile::place_interval(sample.start_cycle, length,
                                                          timeline.origin, timeline.crop);
            // A sample of positive length that the crop shrinks to nothing is dropped, but a
            // zero-length sample is still exported.
            if (at.end == at.offset && length > 0) {
                continue;
            }
            // Cycles become nanoseconds by rounding cycles * 1e9 / clock half up in long double.
            // When there is no clock, or cycles_as_ns is set, one cycle is one nanosecond.
            const auto ns = [&](std::uint64_t cycles) {
                return as_ns ? cycles
                             : static_cast<std::uint64_t>(
                                   (static_cast<long double>(cycles) * 1e9L / profile.clock_hz) +
                                   0.5L);
            };
            const std::string kind(quarn_profile::kind_name(step.kind));
            // The slice name is the kernel, else the operation, else the kind, and the category is
            // always the kind name.
            slices.push_back({ns(at.offset), ns(at.end),
                              !step.kernel.empty()      ? step.kernel
                              : !step.operation.empty() ? step.operation
                                                        : kind,
                              kind});
        }
    }
    return tracks;
}

CompactProfile random_profile(std::mt19937_64& rng) {
    quarn_test::RandomProfileShape shape;
    shape.step_pool = 5;
    shape.max_tiles = 5;
    shape.max_samples_per_tile = 20;
    CompactProfile profile = quarn_profile::compact(quarn_test::random_report(rng, shape));
    if (quarn_test::pick(rng, 0, 1) == 0) {
        profile.clock_hz = 1'330'000'000;  // nanoseconds that need rounding
    }
    return profile;
}

TEST(TimelineExport, NanosecondsRoundToTheNearest) {
    struct Case {
        std::uint64_t cycles;
        std::uint64_t clock_hz;
        bool as_ns;
        std::uint64_t ns;
    };
    // Each expected value is cycles * 1e9 / clock_hz rounded half up; for example, 1330 cycles at
    // 1.33 GHz are exactly 1000 ns.
    const Case cases[] = {
        {0, 1'000'000'000, false, 0},
        {3, 2'000'000'000, false, 2},  // 1.5 ns rounds up
        {1, 3'000'000'000, false, 0},  // 0.33 ns rounds down
        {2, 3'000'000'000, false, 1},  // 0.67 ns rounds up
        {1330, 1'330'000'000, false, 1000},
        {7, 0, false, 7},  // no clock: a cycle per nanosecond
        {7, 1'000, true, 7},
        {UINT64_MAX, 1, false, UINT64_MAX},  // saturates
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarn_trace::timeline_ns(c.cycles, c.clock_hz, c.as_ns), c.ns)
            << c.cycles << " at " << c.clock_hz;
    }
}

// Both formats hold exactly the samples, placed as the analyses place them,
// on one track per tile in the profile's order.
TEST(TimelineExport, BothFormatsHoldTheSameSlicesAsTheModel) {
    std::mt19937_64 rng(4);
    for (int round = 0; round < 150; ++round) {
        const CompactProfile profile = random_profile(rng);
        const bool shared = quarn_test::pick(rng, 0, 1) == 0;
        TimelineOptions options;
        // Each filter is applied in about a third of the rounds, so unfiltered, tile-filtered,
        // kind-filtered and combined files all occur.
        if (quarn_test::pick(rng, 0, 2) == 0) {
            options.tiles.push_back({2, 5});
        }
        if (quarn_test::pick(rng, 0, 2) == 0) {
            options.kind = StepKind::Compute;
        }
        const Tracks expected = expected_tracks(profile, shared, options);
        ASSERT_EQ(
            chrome_tile_tracks(exported(profile, TimelineFormat::ChromeJson, shared, options)),
            expected)
            << "round " << round;
        ASSERT_EQ(
            perfetto_tile_tracks(exported(profile, TimelineFormat::Perfetto, shared, options)),
            expected)
            << "round " << round;
    }
}

// Every argument of a sample slice reads back, names that are not UTF-8
// included; supersteps and barriers have a slice each, laid end to end.
TEST(TimelineExport, ArgumentsAndSummaryTracksReadBack) {
    CompactProfile profile;
    // At 1 GHz one cycle is one nanosecond, so with ts in microseconds an offset of 30 cycles
    // reads as 0.03.
    profile.clock_hz = 1'000'000'000;
    quarn_package::profile::ProfileStep compute;
    compute.kind = StepKind::Compute;
    compute.kernel = "gemm\xff";
    compute.operation = "layer/mm";
    compute.epoch = 2;
    compute.phase = 1;
    // A repeated key keeps both entries, in order, in the metadata argument.
    compute.metadata = {{"rows", "128"}, {"rows", "64"}};
    quarn_package::profile::ProfileStep barrier;
    barrier.kind = StepKind::Synchronization;
    barrier.epoch = 2;
    barrier.phase = 1;
    barrier.metadata = {{"reason", "ExchangeBarrier"}};
    profile.steps = {compute, barrier};
    // Both tiles enter at 100, so the crop is 0. Tile 7 computes for 50 cycles and reaches the
    // barrier at 150; tile 9 computes for 20 and reaches it at 130.
    profile.tiles = {{7, {{0, 100, 150}, {1, 150, 160}}}, {9, {{0, 100, 120}, {1, 130, 160}}}};
    nlohmann::json document;
    chrome_tile_tracks(exported(profile, TimelineFormat::ChromeJson, false), &document);
    std::vector<nlohmann::json> samples;
    std::vector<nlohmann::json> summary;
    for (const auto& event : document.at("traceEvents")) {
        if (event.at("ph") == "X") {
            (event.at("tid") >= 4 ? samples : summary).push_back(event);
        }
    }
    ASSERT_EQ(samples.size(), 4U);
    // The 0xFF byte is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(samples[0].at("name"), "gemm\xEF\xBF\xBD");
    EXPECT_EQ(samples[0].at("args"),
              nlohmann::json::parse(R"({"epoch":2,"phase":1,"operation":"layer/mm",)"
                                    R"("kernel":"gemm\ufffd","metadata":["rows=128","rows=64"],)"
                                    R"("cycles":50})"));
    // The superstep, the barrier from first to last arrival, and the critical
    // path following tile 7 from the start to its arrival.
    ASSERT_EQ(summary.size(), 3U);
    EXPECT_EQ(summary[0].at("name"), "epoch 2 phase 1");
    // Work cycles are the superstep's compute on both tiles: 50 + 20 = 70.
    EXPECT_EQ(summary[0].at("args").at("work_cycles"), 70);
    EXPECT_EQ(summary[1].at("name"), "barrier 2/1: tile 7 last, 20 cycles of waiting");
    // The barrier spans from tile 9's arrival at offset 30 to tile 7's at 50, which are the 20
    // cycles of waiting in its name.
    EXPECT_EQ(summary[1].at("ts"), 0.03);
    EXPECT_EQ(summary[1].at("dur"), 0.02);
    EXPECT_EQ(summary[2].at("name"), "tile 7 (2/1)");
    EXPECT_EQ(summary[2].at("ts"), 0.0);
    EXPECT_EQ(summary[2].at("dur"), 0.05);
}

// Both clock modes are tried: the Chrome file must parse, and the protobuf must decode with every
// begin closed.
void expect_valid_files(const CompactProfile& profile, const char* what) {
    for (const bool shared : {false, true}) {
        EXPECT_NO_THROW(
            nlohmann::json::parse(exported(profile, TimelineFormat::ChromeJson, shared)))
            << what;
        EXPECT_NO_THROW(perfetto_tile_tracks(exported(profile, TimelineFormat::Perfetto, shared)))
            << what;
    }
}

TEST(TimelineExport, UnusualProfilesGiveValidFiles) {
    expect_valid_files(CompactProfile{}, "empty");
    CompactProfile no_samples;
    no_samples.tiles.resize(3);
    expect_valid_files(no_samples, "no samples");
    CompactProfile wide;
    wide.steps.resize(1);
    for (std::uint32_t t = 0; t < 100'000; ++t) {
        // Starts of 4294967290 + t % 9 pass the top of the counter and wrap to 0, 1 and 2 when t %
        // 9 is 6 to 8.
        wide.tiles.push_back({t, {{0, 4294967290U + t % 9, 3 + t % 11}}});
    }
    expect_valid_files(wide, "100,000 tiles, wrapped counters, no clock");
    const Tracks tracks = chrome_tile_tracks(exported(wide, TimelineFormat::ChromeJson, true));
    ASSERT_EQ(tracks.size(), 100'000U);
    // The last track is tile 99999, so tile order is kept even at this size.
    EXPECT_EQ(tracks.back().first, "tile 99999");
}

// The protobuf file decodes with the reference compiler's raw decoder, which
// knows nothing of our writer.
TEST(TimelineExport, ProtobufDecodesWithProtoc) {
    // Without protoc the test is skipped, except when the CI variable is set, where a missing tool
    // counts as a failure.
    if (std::system("command -v protoc >/dev/null 2>&1") != 0) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << "protoc is missing (protobuf-compiler)";
        }
        GTEST_SKIP() << "protoc is not installed";
    }
    std::mt19937_64 rng(9);
    const std::string path = ::testing::TempDir() + "timeline_test.pftrace";
    std::ofstream(path, std::ios::binary)
        << exported(random_profile(rng), TimelineFormat::Perfetto, false);
    // decode_raw needs no schema, and only its exit status of 0 is checked; the file is removed
    // afterwards.
    EXPECT_EQ(std::system(("protoc --decode_raw < " + path + " > /dev/null").c_str()), 0);
    std::remove(path.c_str());
}

}  // namespace
