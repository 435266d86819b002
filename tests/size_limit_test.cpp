// Documents past the full reader's size limit, shown with a limit of a few
// dozen bytes: the one-pass reader takes plain documents of any size from
// memory, files and compressed input; everything else past the limit is
// refused with a message that says where the one-pass reader stopped, or,
// for a pipe, to read from a file. A document at the limit still reaches the
// full reader. The real limit is exercised with sparse 4 GiB files in
// io_test and limits_test, and with a real document over 4 GiB by `make
// big-read-check`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "compression.hpp"
#include "document_text.hpp"
#include "full_reader.hpp"
#include "quarn_io/profile_reader.hpp"

namespace {

using quarn_io::ProfileReadError;
using quarn_package::profile::CompactProfile;

std::filesystem::path temporary_path(const std::string& name) {
    return std::filesystem::path(::testing::TempDir()) /
           ("quarn_size_limit_" + std::to_string(::getpid()) + "_" + name);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A way in and the label its messages carry.
struct Way {
    std::string name;
    std::string label;
    std::function<CompactProfile(const std::string&, std::uint64_t)> read;
};

CompactProfile from_file(const std::string& bytes, std::uint64_t limit) {
    const auto path = temporary_path("document");
    write_file(path, bytes);
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove(path); }
    } remove{path};
    return quarn_io::detail::read_compact_profile_file(path, limit);
}

// A named pipe, written by a thread: a file that cannot be read twice.
CompactProfile from_fifo(const std::string& bytes, std::uint64_t limit) {
    const auto path = temporary_path("fifo");
    std::filesystem::remove(path);
    if (::mkfifo(path.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo");
    }
    std::thread writer([&] { write_file(path, bytes); });
    struct Finish {
        std::thread& writer;
        std::filesystem::path path;
        ~Finish() {
            writer.join();
            std::filesystem::remove(path);
        }
    } finish{writer, path};
    return quarn_io::detail::read_compact_profile_file(path, limit);
}

const std::vector<Way>& plain_ways() {
    static const std::vector<Way> ways = {
        {"memory", "", quarn_io::detail::parse_compact_profile},
        {"file", temporary_path("document").string(), from_file},
        {"gzip in memory", "",
         [](const std::string& text, std::uint64_t limit) {
             return quarn_io::detail::parse_compact_profile(quarn_test::gzip(text), limit);
         }},
        {"zstd file", temporary_path("document").string(),
         [](const std::string& text, std::uint64_t limit) {
             return from_file(quarn_test::zstd(text, 2), limit);
         }},
        {"gzip stream", "the input stream",
         [](const std::string& text, std::uint64_t limit) {
             std::istringstream in(quarn_test::gzip(text, 2));
             return quarn_io::detail::read_compact_profile_stream(in, limit);
         }},
    };
    return ways;
}

const std::vector<Way>& held_ways() {
    static const std::vector<Way> ways = {
        {"stream", "the input stream",
         [](const std::string& text, std::uint64_t limit) {
             std::istringstream in(text);
             return quarn_io::detail::read_compact_profile_stream(in, limit);
         }},
        {"named pipe", temporary_path("fifo").string(), from_fifo},
    };
    return ways;
}

constexpr std::string_view plain_document = R"({"clock_hz": 5,
 "steps": [{"kind": "compute", "kernel": "gemm"}, {"kind": "idle"}],
 "tiles": [{"physical_tile": 3, "samples": [[0, 1, 2], [1, 2, 9]]},
           {"physical_tile": 4, "samples": [{"step": 1, "start_cycle": 7, "end_cycle": 8}]}]})";

// Every plain way reads a document of any length past the limit as the full
// reader reads it, and stops only where the full reader would be needed.
TEST(SizeLimit, PlainDocumentsPastTheLimitAreReadEveryWayButHeldWhole) {
    const CompactProfile expected = quarn_io::detail::read_profile_fully(plain_document);
    for (const Way& way : plain_ways()) {
        SCOPED_TRACE(way.name);
        for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{40}}) {
            EXPECT_EQ(way.read(std::string(plain_document), limit), expected);
        }
    }
    for (const Way& way : held_ways()) {
        SCOPED_TRACE(way.name);
        try {
            way.read(std::string(plain_document), 40);
            ADD_FAILURE();
        } catch (const ProfileReadError& error) {
            EXPECT_EQ(error.detail(), quarn_io::detail::held_text_too_large(way.label));
            EXPECT_FALSE(error.position().has_value());
        }
        EXPECT_EQ(way.read(std::string(plain_document), plain_document.size()), expected);
    }
}

// Past the limit, a fault or a form only the full reader takes is reported
// where the one-pass reader stopped: the byte offset and its line and column
// (here on the third line and after a two-byte character). At the limit the
// full reader still explains it.
TEST(SizeLimit, WhatOnlyTheFullReaderTakesIsPlacedPastTheLimit) {
    const std::string start(plain_document.substr(0, plain_document.find("\"gemm\"")));
    struct Case {
        const char* name;
        std::string document;
        std::string stopped_at;  // the text the one-pass reader stopped at
    };
    const Case cases[] = {
        {"an escape", start + R"("ge\u006dm"}], "tiles": []})", "\\u006d"},
        {"a fault late in the text",
         std::string(plain_document).insert(plain_document.find("[1, 2, 9]") + 4, "-"), "[1, -2"},
        {"non-ASCII text", start + "\"g\xC3\xA9mm\"}], \"tiles\": []}", "\xC3\xA9"},
        {"an inline step",
         R"({"clock_hz": 5, "tiles": [{"physical_tile": 3,
 "samples": [{"step": {"kind": "idle"}, "start_cycle": 1, "end_cycle": 2}]}]})",
         R"({"kind")"},
    };
    for (const Case& c : cases) {
        const std::uint64_t offset = c.document.find(c.stopped_at);
        ASSERT_NE(offset, std::string::npos) << c.name;
        // The full reader's own verdict: a profile or a message.
        const auto verdict = [](const std::function<CompactProfile()>& read) {
            try {
                return std::pair{read(), std::string()};
            } catch (const ProfileReadError& error) {
                return std::pair{CompactProfile{}, std::string(error.what())};
            }
        };
        const auto full = verdict([&] { return quarn_io::detail::read_profile_fully(c.document); });
        for (const Way& way : plain_ways()) {
            SCOPED_TRACE(std::string(c.name) + " from " + way.name);
            EXPECT_EQ(verdict([&] { return way.read(c.document, c.document.size()); }), full);
            try {
                way.read(c.document, c.document.size() - 1);
                ADD_FAILURE();
            } catch (const ProfileReadError& error) {
                EXPECT_EQ(error.detail(), quarn_io::detail::beyond_full_reader(way.label, offset));
                EXPECT_EQ(error.position(), quarn_io::detail::position_of(c.document, offset));
                EXPECT_NE(error.detail().find("at byte " + std::to_string(offset) + " "),
                          std::string::npos);
            }
        }
    }
}

}  // namespace
