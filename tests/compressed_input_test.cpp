// Compressed documents through the public readers: the reading paths the
// small documents of io_test do not reach (a text wider than the one-pass
// window, files, streams) and the faults of the compressed streams.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "compressed_input.hpp"
#include "compression.hpp"
#include "full_reader.hpp"
#include "plain_reader.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_io/profile_writer.hpp"
#include "quarn_synth/synthetic_profile.hpp"

namespace {

using quarn_io::ProfileReadError;
using quarn_package::profile::CompactProfile;

std::filesystem::path temporary_path(const std::string& name) {
    return std::filesystem::path(::testing::TempDir()) /
           ("quarn_compressed_" + std::to_string(::getpid()) + "_" + name);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The three public ways in: memory, a file, a stream.
struct Way {
    const char* name;
    std::function<CompactProfile(const std::string&)> read;
};

std::vector<Way> ways() {
    return {
        {"memory", [](const std::string& bytes) { return quarn_io::parse_compact_profile(bytes); }},
        {"file",
         [](const std::string& bytes) {
             const auto path = temporary_path("document.json.z");
             write_file(path, bytes);
             const auto remove = [&] { std::filesystem::remove(path); };
             try {
                 CompactProfile profile = quarn_io::read_compact_profile_file(path);
                 remove();
                 return profile;
             } catch (...) {
                 remove();
                 throw;
             }
         }},
        {"stream",
         [](const std::string& bytes) {
             std::istringstream in(bytes);
             return quarn_io::read_compact_profile_stream(in);
         }},
    };
}

std::string document_of(const CompactProfile& profile) {
    std::ostringstream out;
    quarn_io::write_profile_json(out, profile);
    return out.str();
}

// Several window lengths of text, so that the one-pass reader refills its
// window from the decompressor many times; and the same document made
// unusual (an escape in a string) so that the full reader must decompress it
// again, whole.
TEST(CompressedInput, LargeDocumentsReadAsPlainOnesEveryWay) {
    const CompactProfile profile = quarn_synth::synthetic_profile({11, 16, 120'000, 1'000});
    const std::string plain = document_of(profile);
    ASSERT_GT(plain.size(), std::size_t{3} << 20);
    const std::string unusual = [&] {
        std::string text = plain;
        const std::size_t kernel = text.find(R"("kernel": ")");
        EXPECT_NE(kernel, std::string::npos);
        return text.insert(kernel + 11, R"(\u0041)");
    }();
    const CompactProfile unusual_profile = quarn_io::detail::read_profile_fully(unusual);
    ASSERT_NE(unusual_profile, profile);

    for (const auto& [document, expected] :
         {std::pair{&plain, &profile}, std::pair{&unusual, &unusual_profile}}) {
        const std::pair<const char*, std::string> forms[] = {
            {"gzip", quarn_test::gzip(*document)},
            {"gzip in five members", quarn_test::gzip(*document, 5)},
            {"zstd in three frames", quarn_test::zstd(*document, 3)},
        };
        for (const auto& [form, bytes] : forms) {
            for (const Way& way : ways()) {
                SCOPED_TRACE(std::string(form) + " from " + way.name);
                EXPECT_EQ(way.read(bytes), *expected);
            }
        }
    }

    // The plain document takes the one-pass path through the window,
    // decompressed as it is read, never held whole.
    const std::string compressed = quarn_test::zstd(plain);
    struct Bytes final : quarn_io::detail::CompressedInput {
        std::string_view bytes;
        std::string_view next() override { return std::exchange(bytes, {}); }
    } input;
    input.bytes = compressed;
    const auto text = quarn_io::detail::decompressed_text(quarn_io::detail::Compression::zstd,
                                                          input, {"", "document"});
    const auto one_pass = quarn_io::detail::read_plain_profile(*text);
    ASSERT_TRUE(one_pass.has_value());
    EXPECT_EQ(*one_pass, profile);
}

std::string message_of(const Way& way, const std::string& bytes) {
    try {
        way.read(bytes);
    } catch (const ProfileReadError& error) {
        EXPECT_EQ(error.pointer(), "");
        EXPECT_FALSE(error.position().has_value());
        return error.detail();
    }
    ADD_FAILURE() << "accepted";
    return {};
}

// How each way names its input in a message.
std::string named(const Way& way, const std::string& detail) {
    const std::string name = way.name;
    if (name == "file") {
        return temporary_path("document.json.z").string() + ": " + detail;
    }
    if (name == "stream") {
        return "the input stream: " + detail;
    }
    return detail;
}

std::string truncated_noun(const Way& way) {
    const std::string name = way.name;
    return name == "file" ? "file" : name == "stream" ? "input" : "document";
}

// Every cut of a compressed stream, in its header, its data or its trailer,
// is a truncated stream, not a corrupt one nor a document that ends early.
TEST(CompressedInput, EveryCutOfTheStreamIsReportedAsTruncated) {
    const std::string document = document_of(quarn_synth::synthetic_profile({2, 2, 40, 3}));
    const std::pair<const char*, std::string> forms[] = {
        {"gzip", quarn_test::gzip(document)},
        {"zstd", quarn_test::zstd(document)},
    };
    const Way memory = ways()[0];
    for (const auto& [form, bytes] : forms) {
        for (std::size_t cut = 4; cut < bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(form) + " cut at " + std::to_string(cut));
            EXPECT_EQ(message_of(memory, bytes.substr(0, cut)),
                      std::string("the ") + form + " stream ends early: the document is truncated");
        }
    }
    // A cut between members of a gzip stream is not noticed: what is left is
    // whole, and its text alone is judged.
    for (const Way& way : ways()) {
        SCOPED_TRACE(way.name);
        const std::string two_members = quarn_test::gzip(document, 2);
        for (const auto& [form, bytes] : forms) {
            const std::string cut = bytes.substr(0, bytes.size() * 2 / 3);
            EXPECT_EQ(message_of(way, cut),
                      named(way, std::string("the ") + form + " stream ends early: the " +
                                     truncated_noun(way) + " is truncated"));
        }
        const std::size_t first_member =
            quarn_test::gzip(document.substr(0, document.size() / 2)).size();
        const auto what_of = [](const std::function<void()>& read) {
            try {
                read();
            } catch (const ProfileReadError& error) {
                return std::string(error.what());
            }
            return std::string("accepted");
        };
        EXPECT_EQ(what_of([&] { way.read(two_members.substr(0, first_member)); }), what_of([&] {
                      quarn_io::parse_compact_profile(document.substr(0, document.size() / 2));
                  }));
    }
}

TEST(CompressedInput, CorruptStreamsGiveTheLibrarysReason) {
    const std::string document = R"({"clock_hz": 1, "tiles": []})";
    std::string bad_check = quarn_test::gzip(document);
    bad_check[bad_check.size() - 6] = static_cast<char>(bad_check[bad_check.size() - 6] ^ 0x55);
    std::string bad_frame = quarn_test::zstd(document);
    bad_frame[4] = static_cast<char>(0xFF);
    struct Case {
        const char* name;
        std::string bytes;
        std::string detail;
    };
    const std::vector<Case> cases{
        {"gzip data check", bad_check, "the gzip stream is corrupt: incorrect data check"},
        {"not gzip after a member", quarn_test::gzip(document) + "junk",
         "the gzip stream is corrupt: incorrect header check"},
        {"zstd frame header", bad_frame, "the zstd stream is corrupt: "},
        {"not zstd after a frame", quarn_test::zstd(document) + "junk",
         "the zstd stream is corrupt: "},
    };
    for (const Way& way : ways()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " from " + way.name);
            EXPECT_EQ(message_of(way, c.bytes).rfind(named(way, c.detail), 0), 0U);
        }
    }
}

}  // namespace
