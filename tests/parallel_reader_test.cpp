// The one-pass reader on several threads against the same reader on one. The
// parts must give the same profile or give up at the same byte, so that the
// full reader then gives the same message: for a table of documents cut at
// awkward places, for random documents with random faults, and through the
// public file reader on documents large enough to be read in parts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "parallel_reader.hpp"
#include "plain_reader.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_io/profile_writer.hpp"
#include "quarn_synth/synthetic_profile.hpp"
#include "random_access_text.hpp"
#include "tile_starts.hpp"

namespace {

using quarn_io::ProfileReadError;
using quarn_io::detail::TextInMemory;
using quarn_package::profile::CompactProfile;

// A reading is the profile if the reader produced one, plus the offset it reported through its
// out-parameter. The defaulted equality compares both, so a failing reading must also stop at the
// same byte as the reference.
struct Reading {
    std::optional<CompactProfile> profile;
    std::uint64_t stopped_at = 0;

    friend bool operator==(const Reading&, const Reading&) = default;
};

Reading alone(std::string_view document) {
    // The reference reading: the whole text is one range, read by the single-thread reader.
    const TextInMemory text(document);
    quarn_io::detail::TextRange range(text, 0, text.size());
    Reading reading;
    reading.profile = quarn_io::detail::read_plain_profile(range, &reading.stopped_at);
    return reading;
}

Reading in_parts(std::string_view document, unsigned threads) {
    const TextInMemory text(document);
    // The same text goes to the reader that splits it into parts. Where to cut is decided by that
    // reader from the thread count.
    Reading reading;
    reading.profile =
        quarn_io::detail::read_plain_profile_in_parts(text, threads, &reading.stopped_at);
    return reading;
}

void expect_same_in_parts(std::string_view document, const std::string& name) {
    const Reading expected = alone(document);
    // Several thread counts, including 3 and 7, make the reader cut the same document at different
    // places. The whole document is printed on failure so that the case can be reproduced.
    for (const unsigned threads : {2U, 3U, 4U, 7U}) {
        EXPECT_EQ(in_parts(document, threads), expected)
            << name << " on " << threads << " threads:\n"
            << document;
    }
}

// One tile object, with physical_tile written before samples. The samples text is inserted
// unchanged, so callers can put in malformed or object samples.
std::string tile(std::uint32_t id, std::string_view samples) {
    return R"({"physical_tile": )" + std::to_string(id) + R"(, "samples": [)" +
           std::string(samples) + "]}";
}

// Tiles are numbered from 0 and joined by `separator`. An empty `samples` gives "samples": [], and
// the default is two array samples per tile.
std::string tiles_of(std::uint32_t count, std::string_view samples = "[0, 1, 2], [1, 2, 3]",
                     std::string_view separator = ", ") {
    std::string text;
    for (std::uint32_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : std::string(separator)) + tile(i, samples);
    }
    return text;
}

// A document with two steps, a compute step at index 0 and an idle step at index 1, followed by
// the tiles array. `kernel` is pasted inside a JSON string without escaping, so a kernel
// containing brackets, braces, commas or an escaped quote tests whether a part can tell string
// content from structure.
std::string document(std::string_view tiles, std::string_view kernel = "gemm") {
    return R"({"clock_hz": 7, "steps": [{"kind": "compute", "kernel": ")" + std::string(kernel) +
           R"("}, {"kind": "idle"}], "tiles": [)" + std::string(tiles) + "]}";
}

TEST(ParallelReader, DocumentsCutAtAwkwardPlacesReadAsOnOneThread) {
    const std::string many = tiles_of(24);
    const std::string tiles_text = tiles_of(12);
    // The -2 inside this sample is the fault that the cases below place in the first, middle or
    // last part.
    const std::string bad = tile(99, "[0, 1, -2]");
    std::string many_samples = "[0, 1, 2]";
    // Makes one tile with 201 samples, far larger than the empty tiles placed around it.
    for (int i = 0; i < 200; ++i) {
        many_samples += ", [1, 2, 3]";
    }
    struct Case {
        const char* name;
        std::string document;
    };
    // In the "outside the table" cases, sample [2, 0, 1] starts with step index 2, but only steps
    // 0 and 1 exist. The substr cases drop the final "]}" (the tiles array is never closed) or the
    // last 9 bytes (the document ends inside the last tile).
    const std::vector<Case> cases = {
        {"many tiles", document(many)},
        {"one tile", document(tiles_of(1))},
        {"no tiles", document("")},
        {"empty tiles", document(tiles_of(20, ""))},
        {"one large tile among empty ones",
         document(tiles_of(5, "") + ", " + tile(5, many_samples) + ", " + tiles_of(5, ""))},
        {"tiles on lines of their own", document(tiles_of(16, "[0, 1, 2]", "\n  ,\n\t "))},
        {"no space between tiles", document(tiles_of(16, "[0,1,2],[1,2,3]", ","))},
        {"samples before the tile's number",
         document(
             R"({"samples": [[0, 1, 2]], "physical_tile": 1}, {"samples": [], "physical_tile": 2},)"
             R"( {"samples": [[1, 5, 6]], "physical_tile": 3})")},
        {"object samples, whose braces are no tiles",
         document(tiles_of(16, R"({"step": 1, "start_cycle": 1, "end_cycle": 2}, [0, 2, 3])"))},
        {"strings with brackets, braces and commas",
         document(tiles_of(16), R"(a,{[]},]}, {\"samples)")},
        {"plain strings with brackets", document(tiles_of(16), "a,{[]},]} [[0, 1, 2]]")},
        {"tiles inside a member no step has",
         R"({"clock_hz": 1, "steps": [{"kind": "idle", "extra": [0, )" + many +
             R"(]}], "tiles": [)" + many + "]}"},
        {"a fault in the first part", document(bad + ", " + many)},
        {"a fault in the middle", document(many + ", " + bad + ", " + many)},
        {"a fault in the last part", document(many + ", " + bad)},
        {"a step index outside the table in the last part",
         document(many + ", " + tile(40, "[2, 0, 1]"))},
        {"tiles before the steps, an index outside them at the end",
         R"({"clock_hz": 1, "tiles": [)" + many + ", " + tile(40, "[2, 0, 1]") +
             R"(], "steps": [{"kind": "idle"}, {"kind": "idle"}]})"},
        {"tiles before the steps, every index inside",
         R"({"tiles": [)" + many +
             R"(], "steps": [{"kind": "idle"}, {"kind": "idle"}], "clock_hz": 2})"},
        {"the tiles array never closed", document(many).substr(0, document(many).size() - 2)},
        {"a document cut inside the last tile",
         document(many).substr(0, document(many).size() - 9)},
        {"content after the document", document(many) + " x"},
        {"tiles given twice",
         R"({"clock_hz": 1, "tiles": [)" + tiles_text + R"(], "tiles": [)" + tiles_text + "]}"},
        {"a second comma between tiles", document(tiles_of(16, "[0, 1, 2]", ",, "))},
        {"a tile that is not an object", document(tiles_of(8) + ", [1, 2], " + tiles_of(8))},
    };
    for (const Case& c : cases) {
        expect_same_in_parts(c.document, c.name);
    }
}

// Random plain documents, then the same with one byte changed or one escape
// added: every way of cutting them gives the single thread's reading.
TEST(ParallelReader, RandomDocumentsWithRandomFaultsReadAsOnOneThread) {
    // A fixed seed makes every round reproducible.
    std::mt19937_64 rng(17);
    const auto pick = [&](std::uint64_t n) { return rng() % n; };
    // Gives zero to two copies of one whitespace character, chosen from space, newline and tab.
    const auto spaces = [&] { return std::string(pick(3), " \n\t"[pick(3)]); };
    for (int round = 0; round < 400; ++round) {
        std::string tiles;
        const std::uint64_t tile_count = pick(30);
        for (std::uint64_t t = 0; t < tile_count; ++t) {
            std::string samples;
            const std::uint64_t sample_count = pick(12);
            for (std::uint64_t s = 0; s < sample_count; ++s) {
                samples += (s == 0 ? "" : "," + spaces());
                // About one sample in five is an object; the rest are three-number arrays. In both
                // forms the step index is 0 or 1, so a clean document refers only to steps that
                // exist.
                samples += pick(5) == 0 ? R"({"step": )" + std::to_string(pick(2)) +
                                              R"(, "start_cycle": 4, "end_cycle": )" +
                                              std::to_string(pick(1000)) + "}"
                                        : "[" + std::to_string(pick(2)) + "," + spaces() +
                                              std::to_string(pick(100000)) + ", 9]";
            }
            tiles += (t == 0 ? "" : spaces() + "," + spaces());
            // Some tiles put their samples before physical_tile, so a part cannot rely on the tile
            // number coming first.
            tiles += pick(4) == 0 ? R"({"samples": [)" + samples + R"(], "physical_tile": )" +
                                        std::to_string(t) + "}"
                                  : tile(static_cast<std::uint32_t>(t), samples);
        }
        // Half the documents use a kernel name holding a comma and brackets inside its string.
        const std::string clean = document(tiles, pick(2) == 0 ? "k,{[]}" : "gemm");
        expect_same_in_parts(clean, "random document");
        std::string changed = clean;
        // The replacement byte is drawn from structural characters, whitespace, digits, a letter,
        // a minus sign and a backslash. The backslash is what can start an escape sequence.
        static constexpr std::string_view bytes = "{}[],:\" 019a-\\";
        changed[pick(changed.size())] = bytes[pick(bytes.size())];
        expect_same_in_parts(changed, "random document with a byte changed");
    }
}

// The guesses in a document the writer wrote are tile starts, in order, so
// that the parts are really read apart.
TEST(ParallelReader, GuessesInAWrittenDocumentAreTileStarts) {
    const CompactProfile profile = quarn_synth::synthetic_profile({3, 64, 20'000, 1'000});
    std::ostringstream out;
    quarn_io::write_profile_json(out, profile);
    const std::string written = out.str();
    const TextInMemory text(written);
    // Asking for 8 parts yields 7 cut points, one between each pair of neighbouring parts.
    const auto starts = quarn_io::detail::guess_tile_starts(text, 8);
    ASSERT_EQ(starts.size(), 7U);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // Every guess falls exactly on a `{"physical_tile"` that opens a tile in the writer's
        // output.
        EXPECT_TRUE(std::string_view(written).substr(starts[k]).starts_with("{\"physical_tile\""))
            << starts[k];
        // Guess k lies at or after (k+1) eighths of the text. For example, with a 1000-byte text
        // the third guess (k = 2) is at or past byte 375.
        EXPECT_GE(starts[k], written.size() / 8 * (k + 1));
        EXPECT_TRUE(k == 0 || starts[k] > starts[k - 1]);
    }
    // A document with no tiles gives no cut points.
    EXPECT_TRUE(quarn_io::detail::guess_tile_starts(TextInMemory("{}"), 4).empty());
    // Reading the written text in 8 parts must give back the profile that was written.
    EXPECT_EQ(in_parts(written, 8).profile, profile);
}

std::string read_message(const std::filesystem::path& path, unsigned threads,
                         std::optional<CompactProfile>& profile) {
    // Returns an empty message on success, or the error text. A failed read resets `profile`, so
    // that failures compare as absent. Only ProfileReadError is caught here.
    try {
        profile = quarn_io::read_compact_profile_file(path, threads);
        return "";
    } catch (const ProfileReadError& error) {
        profile.reset();
        return error.what();
    }
}

// Through the public reader, files large enough to be read in parts give
// the same profile and the same message on any number of threads, for faults
// in the first, middle and last part and for a form only the full reader
// takes.
TEST(ParallelReader, FilesReadInPartsGiveTheSameProfileAndMessages) {
    const CompactProfile profile = quarn_synth::synthetic_profile({5, 40, 300'000, 1'000});
    std::ostringstream out;
    quarn_io::write_profile_json(out, profile);
    const std::string written = out.str();
    // Keeps the written file above 6 MiB (6 << 20 bytes), which the test relies on as large enough
    // for the file reader to read in parts.
    ASSERT_GT(written.size(), std::size_t{6} << 20);
    // Finds the first "], [" at or after the given fraction of the text and replaces the '[' that
    // opens the next sample with `with`. For example, "-" turns that sample into "-0, ...".
    const auto broken_at = [&](double where, std::string_view with) {
        std::string text = written;
        const std::size_t at =
            text.find("], [", static_cast<std::size_t>(static_cast<double>(text.size()) * where));
        return text.replace(at + 3, 1, with);
    };
    const std::string documents[] = {
        written,
        broken_at(0.1, "-"),
        broken_at(0.5, "[1, 2]"),
        broken_at(0.9, "x"),
        broken_at(0.7,
                  R"([0, 1, 2], {"step": {"kind": "idle"}, "start_cycle": 1, "end_cycle": 2},)"),
    };
    // The process id in the name keeps concurrent runs of the test from sharing the file.
    const auto path = std::filesystem::path(::testing::TempDir()) /
                      ("quarn_parallel_" + std::to_string(::getpid()) + ".json");
    for (const std::string& document : documents) {
        // Truncating means each document fully replaces the previous one before it is read.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << document;
        std::optional<CompactProfile> expected;
        // One thread gives the expected profile and message, and 2 and 4 threads must match both.
        const std::string expected_message = read_message(path, 1, expected);
        for (const unsigned threads : {2U, 4U}) {
            std::optional<CompactProfile> read;
            EXPECT_EQ(read_message(path, threads, read), expected_message);
            EXPECT_EQ(read, expected);
        }
    }
    std::filesystem::remove(path);
}

}  // namespace
