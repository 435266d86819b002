// The reader at the edges of what it takes: very many tiles, samples,
// metadata entries and very long strings; documents too large to take; and
// the tool running out of memory. Neighbouring limits are tested with the
// reader itself in io_test.cpp: counters at 0 and 2^32 - 1 and one above
// (EveryNumberAtTheEdgesOfItsRange), files of 4 GiB
// (FileOfFourGibibytesWithAFaultIsPlacedInOnePass), the size limit with
// small documents (size_limit_test.cpp), invalid UTF-8
// (InvalidUtf8WithItsPosition) and integers written 1.0, 1e3, -0 or +1
// (IntegersThatAreNotPlainUnsignedDecimalsInRange).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_io/calibration_partial_file.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_profile/calibration.hpp"
#include "quarn_profile/calibration_parts.hpp"
#include "quarn_profile/compact.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query.hpp"

namespace {

using quarn_io::ProfileReadError;
using quarn_package::profile::CompactProfile;
using quarn_package::profile::CompactSample;
using quarn_package::profile::StepKind;

constexpr std::uint32_t u32_max = 4294967295U;

// Samples of the one-tile case: millions where the build is optimised; a
// tenth in unoptimised (sanitizer) builds, where the parser's inlined code
// runs some thirty times slower and the memory checks find the same faults.
#if defined(NDEBUG)
constexpr std::size_t many_samples = 3'000'000;
#else
constexpr std::size_t many_samples = 300'000;
#endif

void append_number(std::string& text, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
}

std::filesystem::path temporary_path(std::string_view name) {
    return std::filesystem::path(testing::TempDir()) /
           ("quarn_limits_" + std::to_string(::getpid()) + "_" + std::string(name));
}

// One tile of `count` compact samples alternating between counter readings
// 0 and 2^32 - 1 (each sample wraps or runs to the top), on two steps.
std::string many_samples_document(std::size_t count) {
    std::string text = R"({"clock_hz": 1, "steps": [{"kind": "compute", "kernel": "k"},)"
                       R"( {"kind": "idle"}], "tiles": [{"physical_tile": 7, "samples": [)";
    text.reserve(text.size() + count * 20 + 8);
    for (std::size_t i = 0; i < count; ++i) {
        text += i % 2 == 0 ? "[0,0,4294967295]," : "[1,4294967295,0],";
    }
    text.back() = ']';
    text += "}]}";
    return text;
}

std::string many_tiles_document(std::uint32_t count) {
    std::string text = R"({"clock_hz": 1330000000, "steps": [{"kind": "compute", "kernel": "k"},)"
                       R"( {"kind": "exchange", "phase": 1}], "tiles": [)";
    for (std::uint32_t i = 0; i < count; ++i) {
        text += R"({"physical_tile": )";
        append_number(text, i);
        text += R"(, "samples": [[0, )";
        append_number(text, i);
        text += ", ";
        append_number(text, i + 100);
        text += "], [1, ";
        append_number(text, i + 100);
        text += ", ";
        append_number(text, i + 150);
        text += "]]},";
    }
    text.back() = ']';
    text += '}';
    return text;
}

// A step whose string members are long, or whose metadata list is.
std::string one_step_document(std::string_view step) {
    return R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [[0, 5, 9]]}], "steps": [)" +
           std::string(step) + "]}";
}

// "a", an escaped line feed, "é" escaped and written, "€" and an escaped
// surrogate pair, repeated: each unit is 26 bytes of text and 12 of value.
constexpr std::string_view name_unit_text = R"(a\n\u00e9é€\ud83d\ude00)";
constexpr std::string_view name_unit_value = "a\n\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

struct LargeCase {
    const char* name;
    std::function<std::string()> document;
    std::function<void(const CompactProfile&)> check;
};

TEST(ReaderLimits, LargeAndOddButValidDocuments) {
    const std::size_t name_units = (std::size_t{1} << 20) / name_unit_text.size() + 1;
    const std::vector<LargeCase> cases{
        {"no tiles and no steps", [] { return std::string(R"({"clock_hz": 0, "tiles": []})"); },
         [](const CompactProfile& profile) {
             EXPECT_EQ(profile, CompactProfile{});
             EXPECT_TRUE(quarn_profile::expand(profile).tiles.empty());
         }},
        {"steps but no tiles",
         [] {
             std::string steps;
             for (int i = 0; i < 1000; ++i) {
                 steps += R"({"kind": "idle"},)";
             }
             steps.pop_back();
             return R"({"clock_hz": 1, "tiles": [], "steps": [)" + steps + "]}";
         },
         [](const CompactProfile& profile) {
             EXPECT_EQ(profile.steps.size(), 1000U);
             EXPECT_TRUE(profile.tiles.empty());
         }},
        {"100,000 tiles", [] { return many_tiles_document(100'000); },
         [](const CompactProfile& profile) {
             ASSERT_EQ(profile.tiles.size(), 100'000U);
             for (std::uint32_t i = 0; i < 100'000; i += 9'999) {
                 EXPECT_EQ(profile.tiles[i].physical_tile, i);
                 EXPECT_EQ(profile.tiles[i].samples,
                           (std::vector<CompactSample>{{0, i, i + 100}, {1, i + 100, i + 150}}));
             }
         }},
        {"millions of samples on one tile with counters at 0 and 2^32 - 1",
         [] { return many_samples_document(many_samples); },
         [](const CompactProfile& profile) {
             ASSERT_EQ(profile.tiles.size(), 1U);
             const auto& samples = profile.tiles[0].samples;
             ASSERT_EQ(samples.size(), many_samples);
             EXPECT_EQ(samples.front(), (CompactSample{0, 0, u32_max}));
             EXPECT_EQ(samples[1], (CompactSample{1, u32_max, 0}));
             EXPECT_EQ(samples.back(), (CompactSample{1, u32_max, 0}));
         }},
        {"1 MiB kernel name with escapes and multi-byte characters",
         [&] {
             std::string name;
             for (std::size_t i = 0; i < name_units; ++i) {
                 name += name_unit_text;
             }
             return one_step_document(R"({"kind": "compute", "kernel": ")" + name + "\"}");
         },
         [&](const CompactProfile& profile) {
             ASSERT_EQ(profile.steps.size(), 1U);
             const std::string& kernel = profile.steps[0].kernel;
             ASSERT_EQ(kernel.size(), name_units * name_unit_value.size());
             for (std::size_t at = 0; at < kernel.size(); at += name_unit_value.size()) {
                 ASSERT_EQ(std::string_view(kernel).substr(at, name_unit_value.size()),
                           name_unit_value)
                     << at;
             }
         }},
        {"10,000 metadata entries on one step, names repeated",
         [] {
             std::string entries;
             for (int i = 0; i < 10'000; ++i) {
                 entries += R"({"name": "m)" + std::to_string(i % 100) + R"(", "value": ")" +
                            std::to_string(i) + "\"},";
             }
             entries.pop_back();
             return one_step_document(R"({"kind": "compute", "metadata": [)" + entries + "]}");
         },
         [](const CompactProfile& profile) {
             ASSERT_EQ(profile.steps.size(), 1U);
             const auto& metadata = profile.steps[0].metadata;
             ASSERT_EQ(metadata.size(), 10'000U);
             for (std::size_t i = 0; i < metadata.size(); ++i) {
                 ASSERT_EQ(metadata[i].name, "m" + std::to_string(i % 100));
                 ASSERT_EQ(metadata[i].value, std::to_string(i));
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string document = c.document();
        try {
            c.check(quarn_io::parse_compact_profile(document));
        } catch (const ProfileReadError& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

// Every analysis over 100,000 tiles of one compute and one exchange sample
// each, on both forms: no tile count is too many.
TEST(ReaderLimits, AnalysesRunOverOneHundredThousandTiles) {
    const CompactProfile profile = quarn_io::parse_compact_profile(many_tiles_document(100'000));
    const auto report = quarn_profile::expand(profile);
    const auto boundaries = quarn_profile::exchange_boundaries(profile);
    ASSERT_EQ(boundaries.size(), 1U);
    EXPECT_EQ(boundaries[0].last_arriving_tile, 99'999U);
    EXPECT_EQ(boundaries, quarn_profile::exchange_boundaries(report));
    EXPECT_EQ(quarn_profile::exchange_activity_summary(profile).exchange_samples, 100'000U);
    quarn_profile::Query all;
    all.shared_clock = true;  // no crop: every sample is matched whole
    const auto result = quarn_profile::query(profile, all);
    EXPECT_EQ(result.tile_count, 100'000U);
    EXPECT_EQ(result.matched_sample_count, 200'000U);
    EXPECT_EQ(quarn_profile::phases::phase_work(profile, false).size(), 1U);
    const auto calibration = quarn_profile::calibrate_profiles(
        std::span<const CompactProfile>(&profile, 1), "target", "build");
    ASSERT_TRUE(calibration.has_value());
    ASSERT_EQ(calibration.value().measurements.size(), 1U);
    EXPECT_EQ(calibration.value().measurements[0].samples, 100'000U);
}

// A document of 4 GiB held in memory goes to the one-pass reader, which
// takes any size; a fault in it is placed by that reader, since the full
// reader cannot take it, and nothing is copied. The view is a sparse file
// mapped read-only: its pages cost nothing until read.
TEST(ReaderLimits, DocumentOfFourGibibytesInMemoryIsReadOnlyInOnePass) {
    const auto path = temporary_path("huge.json");
    std::ofstream(path) << "{";
    const std::size_t size = std::size_t{1} << 32;
    std::filesystem::resize_file(path, size);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, ::fileno(file), 0);
    std::fclose(file);
    ASSERT_NE(mapped, MAP_FAILED);
    try {
        quarn_io::parse_compact_profile(std::string_view(static_cast<const char*>(mapped), size));
        ADD_FAILURE();
    } catch (const ProfileReadError& error) {
        EXPECT_EQ(error.pointer(), "");
        EXPECT_EQ(error.position(), (quarn_io::TextPosition{1, 2}));
        EXPECT_TRUE(error.detail().starts_with(
            "the document is 4 GiB or more, and at byte 1 it holds a fault or a form that only"))
            << error.detail();
    }
    ::munmap(mapped, size);
    std::filesystem::remove(path);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

struct LimitedRun {
    bool signalled = false;
    int status = 0;
    std::string err;
};

// Runs the tool with its address space limited to `bytes`.
LimitedRun run_tool_limited(std::uint64_t bytes, const std::vector<std::string>& arguments) {
    const auto err_path = temporary_path("limited.err");
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_AS, &limit);
        std::freopen("/dev/null", "wb", stdout);
        std::freopen(err_path.c_str(), "wb", stderr);
        std::string tool = QUARN_TOOL_PATH;
        std::vector<std::string> copies = arguments;
        std::vector<char*> argv{tool.data()};
        for (auto& argument : copies) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    LimitedRun run;
    run.signalled = WIFSIGNALED(wait_status);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status);
    std::ifstream in(err_path, std::ios::binary);
    std::ostringstream err;
    err << in.rdbuf();
    run.err = err.str();
    std::filesystem::remove(err_path);
    return run;
}

// Whatever runs out (the reading window, the text's buffer, the parser's
// index, the records, an analysis), the tool says so and ends with status 1:
// never an abort. The second document holds an escape, which only the full
// reader reads: it holds the whole text and its index.
TEST(ToolLimits, RunningOutOfMemoryEndsWithStatusOneAndAMessage) {
    if (address_sanitizer) {
        GTEST_SKIP() << "the sanitizer's shadow memory does not fit a limited address space";
    }
    const auto plain_path = temporary_path("many_samples.json");
    const auto escaped_path = temporary_path("many_samples_escaped.json");
    std::string document = many_samples_document(1'500'000);
    std::ofstream(plain_path, std::ios::binary) << document;
    document.replace(document.find(R"("k")"), 3, R"("\u006b")");
    std::ofstream(escaped_path, std::ios::binary) << document;
    const std::uint64_t mebibyte = std::uint64_t{1} << 20;
    int out_of_memory = 0;
    for (const auto& path : {plain_path, escaped_path}) {
        for (const std::uint64_t limit : {16U, 24U, 32U, 48U, 96U, 192U, 4096U}) {
            for (const char* command : {"boundaries", "query", "phases"}) {
                SCOPED_TRACE(path.filename().string() + ", " + std::to_string(limit) + " MiB, " +
                             command);
                const LimitedRun run = run_tool_limited(limit * mebibyte, {command, path.string()});
                ASSERT_FALSE(run.signalled) << "signal " << run.status << "\n" << run.err;
                if (run.status != 0) {
                    EXPECT_EQ(run.status, 1);
                    EXPECT_EQ(run.err, "error: out of memory\n");
                    ++out_of_memory;
                } else {
                    EXPECT_EQ(run.err, "");
                }
                if (limit == 4096) {
                    EXPECT_EQ(run.status, 0) << run.err;
                }
            }
        }
    }
    EXPECT_GE(out_of_memory, 12);
    std::filesystem::remove(plain_path);
    std::filesystem::remove(escaped_path);
}

// Calibrating many profiles keeps one profile and the partials at a time:
// hundreds of profiles (here, one document given 400 times, 480 MB as
// records were they all held) fit an address space that holds a few.
TEST(ToolLimits, CalibratingManyProfilesHoldsOneAtATime) {
    if (address_sanitizer) {
        GTEST_SKIP() << "the sanitizer's shadow memory does not fit a limited address space";
    }
    const auto path = temporary_path("calibrated.json");
    const auto partial_path = temporary_path("calibrated.part");
    const std::string document = many_samples_document(100'000);
    std::ofstream(path, std::ios::binary) << document;
    constexpr std::uint64_t copies = 400;
    std::vector<std::string> arguments{"calibrate"};
    arguments.insert(arguments.end(), copies, path.string());
    arguments.insert(arguments.end(),
                     {"--target", "t", "--build-id", "b", "--partial-out", partial_path.string()});
    const LimitedRun run = run_tool_limited(std::uint64_t{64} << 20, arguments);
    ASSERT_EQ(run.status, 0) << run.err;

    // The partial counts every run of every copy.
    const CompactProfile profile = quarn_io::parse_compact_profile(document);
    auto expected =
        quarn_profile::partial_calibration(std::span<const CompactProfile>(&profile, 1));
    expected.profiles = copies;
    for (auto& measurement : expected.measurements) {
        for (auto& entry : measurement.cycles) {
            entry.count *= copies;
        }
    }
    EXPECT_EQ(quarn_io::read_calibration_partial_file(partial_path), expected);
    std::filesystem::remove(path);
    std::filesystem::remove(partial_path);
}

}  // namespace
