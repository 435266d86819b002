// The reader against input written by others: a peer corpus of JSON parser
// tests, and a strict JSON check cross-checked with an independent parser on
// random near-JSON text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "document_text.hpp"
#include "quarn_io/profile_reader.hpp"
#include "quarn_json_text/json_text.hpp"

namespace {

using quarn_io::ProfileReadError;

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The messages of a text that is not JSON, as opposed to those of a JSON
// value of the wrong shape.
bool says_not_json(const std::string& detail) {
    return detail.starts_with("not valid JSON") ||
           detail.starts_with("the document is not valid UTF-8");
}

// Every message is printable: valid UTF-8 without control characters.
void expect_printable(const std::string& message) {
    EXPECT_FALSE(quarn_json_text::first_invalid_utf8(message).has_value()) << message;
    EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20U;
    })) << message;
}

// y_ files are JSON, n_ files are not, i_ files may be either; none is a
// profile. The reader must refuse them all, tell the n_ files apart as not
// JSON (with a place), never call a y_ file malformed, and give the same
// verdict from memory and from the file.
TEST(PeerCorpus, EveryFileIsRefusedAndMalformedJsonIsReportedAsSuch) {
    const std::filesystem::path directory(QUARN_JSON_TEST_SUITE_DIR);
    if (!std::filesystem::is_directory(directory)) {
        // A developer's checkout may lack the corpus; a CI run must not pass
        // without having read it.
        const char* ci = std::getenv("CI");
        if (ci != nullptr && *ci != '\0' && std::string_view(ci) != "false") {
            FAIL() << "no JSON parser test corpus at " << directory
                   << " (configure with -DQUARN_JSON_TEST_SUITE_DIR=...)";
        }
        GTEST_SKIP() << "no JSON parser test corpus at " << directory
                     << " (configure with -DQUARN_JSON_TEST_SUITE_DIR=...)";
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().extension() == ".json") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::size_t counts[3] = {0, 0, 0};
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const std::string text = file_bytes(path);
        std::string from_memory;
        try {
            quarn_io::parse_compact_profile(text);
            ADD_FAILURE() << "accepted as a profile";
            continue;
        } catch (const ProfileReadError& error) {
            from_memory = error.what();
            expect_printable(from_memory);
            if (name.starts_with("n_")) {
                ++counts[0];
                EXPECT_TRUE(says_not_json(error.detail())) << from_memory;
                EXPECT_TRUE(error.position().has_value()) << from_memory;
            } else if (name.starts_with("y_")) {
                ++counts[1];
                EXPECT_FALSE(says_not_json(error.detail())) << from_memory;
            } else {
                ++counts[2];
            }
        }
        try {
            quarn_io::read_compact_profile_file(path);
            ADD_FAILURE() << "accepted from the file";
        } catch (const ProfileReadError& error) {
            EXPECT_EQ(error.what(), from_memory);
        }
    }
    EXPECT_GT(counts[0], 0U);
    EXPECT_GT(counts[1], 0U);
    EXPECT_GT(counts[2], 0U);
    EXPECT_EQ(counts[0] + counts[1] + counts[2], files.size());
}

// Random JSON values, then a few byte-level mutations: most results sit a
// byte or two away from valid JSON, where checks go wrong.
class NearJson {
  public:
    explicit NearJson(std::uint64_t seed) : rng_(seed) {}

    std::string next() {
        std::string text;
        space(text);
        value(text, 0);
        space(text);
        const int mutations = pick(0, 3);
        for (int m = 0; m < mutations && !text.empty(); ++m) {
            mutate(text);
        }
        return text;
    }

  private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

    template <std::size_t N>
    std::string_view one_of(const std::string_view (&options)[N]) {
        return options[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
    }

    void space(std::string& text) {
        static constexpr std::string_view spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
        text += one_of(spaces);
    }

    void value(std::string& text, int depth) {
        const int kind = pick(0, depth >= 4 ? 3 : 5);
        if (kind == 0) {
            static constexpr std::string_view numbers[] = {
                "0",   "-0",   "7",       "4294967295", "-12", "0.5", "1.0",
                "1e3", "1E+2", "-2.5e-3", "10",         "123", "0e0", "18446744073709551616"};
            text += one_of(numbers);
        } else if (kind == 1) {
            static constexpr std::string_view words[] = {"true", "false", "null"};
            text += one_of(words);
        } else if (kind <= 3) {
            string(text);
        } else if (kind == 4) {
            text += '[';
            const int count = pick(0, 3);
            for (int i = 0; i < count; ++i) {
                if (i > 0) {
                    text += ',';
                }
                space(text);
                value(text, depth + 1);
                space(text);
            }
            text += ']';
        } else {
            text += '{';
            const int count = pick(0, 3);
            for (int i = 0; i < count; ++i) {
                if (i > 0) {
                    text += ',';
                }
                space(text);
                string(text);
                space(text);
                text += ':';
                space(text);
                value(text, depth + 1);
            }
            text += '}';
        }
    }

    void string(std::string& text) {
        static constexpr std::string_view pieces[] = {
            "a",       "kind",    "\\\"",           "\\\\",     "\\/",          "\\n",
            "\\u0000", "\\u00e9", "\\uD83D\\uDE00", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
            " ",       "\x7F"};
        text += '"';
        const int count = pick(0, 3);
        for (int i = 0; i < count; ++i) {
            text += one_of(pieces);
        }
        text += '"';
    }

    void mutate(std::string& text) {
        static constexpr std::string_view bytes[] = {"{",
                                                     "}",
                                                     "[",
                                                     "]",
                                                     ",",
                                                     ":",
                                                     "\"",
                                                     "\\",
                                                     " ",
                                                     "0",
                                                     "1",
                                                     "-",
                                                     "+",
                                                     ".",
                                                     "e",
                                                     "t",
                                                     "u",
                                                     "n",
                                                     "\x01",
                                                     "\x1F",
                                                     "\x80",
                                                     "\xC3",
                                                     "\xED\xA0\x80",
                                                     "\xF4\x90\x80\x80",
                                                     "\\u",
                                                     "\\uD800",
                                                     "\\uDC00",
                                                     "x",
                                                     std::string_view("\0", 1)};
        const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1));
        switch (pick(0, 3)) {
            case 0:
                text.erase(at, 1);
                break;
            case 1:
                text.insert(at, std::string(one_of(bytes)));
                break;
            case 2:
                text.replace(at, 1, std::string(one_of(bytes)));
                break;
            default:
                text.resize(at);
                break;
        }
    }

    std::mt19937_64 rng_;
};

bool overflows_a_double(const std::string& text) {
    try {
        const auto value = nlohmann::json::parse(text);
        static_cast<void>(value);
    } catch (const nlohmann::json::out_of_range&) {
        return true;
    } catch (const nlohmann::json::exception&) {
    }
    return false;
}

// The check that decides whether a rejected document is "not JSON" agrees
// with an independent parser on every text, and its fault lies inside it.
TEST(JsonCheck, AgreesWithAnIndependentParserOnRandomNearJson) {
    NearJson generator(20240611);
    std::size_t valid = 0;
    constexpr int texts = 60000;
    for (int n = 0; n < texts; ++n) {
        const std::string text = generator.next();
        const auto fault = quarn_io::detail::find_json_fault(text);
        // The other parser takes a zero byte for the end of the text; any
        // other control byte is as wrong as that one, in a string or out.
        std::string other_view = text;
        std::replace(other_view.begin(), other_view.end(), '\0', '\x01');
        const bool accepted = nlohmann::json::accept(other_view);
        if (!accepted && !fault && overflows_a_double(other_view)) {
            // JSON puts no bound on numbers; the other parser refuses those
            // beyond a double, such as 1e999.
            continue;
        }
        ASSERT_EQ(!fault.has_value(), accepted)
            << "text: " << quarn_io::detail::printable(text)
            << (fault ? "\nfault: " + fault->detail : std::string());
        if (fault) {
            ASSERT_LE(fault->offset, text.size());
            ASSERT_FALSE(fault->too_deep);
            expect_printable(fault->detail);
        } else {
            ++valid;
        }
    }
    // Both verdicts are well represented.
    EXPECT_GT(valid, texts / 5);
    EXPECT_LT(valid, texts * 4 / 5);
}

// Texts that are not JSON are reported as that, at their first fault, even
// when the reader meets a value of the wrong shape before it; a bad scalar
// where a value belongs keeps its pointer and says what belongs there.
TEST(JsonCheck, NotJsonIsReportedBeforeAWrongShape) {
    struct Case {
        std::string document;
        std::string pointer;
        std::string detail;
        std::size_t column;
    };
    const std::vector<Case> cases{
        {"[1,]", "", "not valid JSON: expected a value, got ]", 4},
        {"[1] x", "", "not valid JSON: unexpected content after the top-level value", 5},
        {R"({"clock_hz": "x", "tiles": [1,]})", "", "not valid JSON: expected a value, got ]", 31},
        {R"({"clok_hz": 1, "tiles": [], "a": tru})", "",
         "not valid JSON: expected a value, got tru", 34},
        {R"({"clock_hz": +1, "tiles": []})", "/clock_hz",
         "not valid JSON: expected an unsigned 64-bit integer, got +1", 14},
        {R"({"clock_hz": 1, "tiles": [], "x": [)" + std::string(2000, '[') + "}", "",
         "not valid JSON: the document ends before its top-level value is complete", 2037},
        // A backslash before a control character: found by the parser's
        // first pass, placed by the check.
        {"{\"clock_hz\": 1, \"tiles\": [], \"steps\": [{\"kind\": \"a\\\t\"}]}", "",
         "not valid JSON: a string has a bad escape sequence or an unpaired surrogate", 51},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document.substr(0, 60));
        try {
            quarn_io::parse_compact_profile(c.document);
            ADD_FAILURE();
        } catch (const ProfileReadError& error) {
            EXPECT_EQ(error.pointer(), c.pointer);
            EXPECT_EQ(error.detail(), c.detail);
            ASSERT_TRUE(error.position().has_value());
            EXPECT_EQ(error.position()->column, c.column);
        }
    }
}

// The nesting bound: a value exactly at it is checked through; one level more
// is "too deep" (not proof of a fault), unless the text ends inside it.
TEST(JsonCheck, NestingBoundAndTextsCutShortBeyondIt) {
    const std::size_t bound = quarn_io::detail::deepest_checked_nesting;
    const auto nested = [](std::size_t depth, std::string_view inner) {
        return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
    };
    EXPECT_FALSE(quarn_io::detail::find_json_fault(nested(bound, "1")).has_value());
    const auto bad_at_bound = quarn_io::detail::find_json_fault(nested(bound, "1,"));
    ASSERT_TRUE(bad_at_bound.has_value());
    EXPECT_FALSE(bad_at_bound->too_deep);
    EXPECT_EQ(bad_at_bound->offset, bound + 2);

    const auto deeper = quarn_io::detail::find_json_fault(nested(bound + 1, "1"));
    ASSERT_TRUE(deeper.has_value());
    EXPECT_TRUE(deeper->too_deep);
    EXPECT_EQ(deeper->offset, bound);

    const std::string cut(100000, '[');
    const auto ends = quarn_io::detail::find_json_fault(cut);
    ASSERT_TRUE(ends.has_value());
    EXPECT_FALSE(ends->too_deep);
    EXPECT_EQ(ends->offset, cut.size());
    EXPECT_EQ(ends->detail, quarn_io::detail::ends_early_detail);

    // Through the reader: valid deep nesting keeps the reader's own message.
    try {
        quarn_io::parse_compact_profile(R"({"clock_hz": 1, "tiles": )" + nested(5000, "") + "}");
        ADD_FAILURE();
    } catch (const ProfileReadError& error) {
        EXPECT_EQ(error.pointer(), "/tiles/0");
        EXPECT_EQ(error.detail(), "expected a tile object, got an array");
    }
}

}  // namespace
