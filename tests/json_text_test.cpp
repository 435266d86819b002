// JSON strings at the byte level, and every document the project writes with
// them: odd names (bytes that are not UTF-8, controls, quotes) must never make
// a written document something a JSON parser refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_io/profile_reader.hpp"
#include "quarn_io/profile_writer.hpp"
#include "quarn_json_text/json_text.hpp"
#include "quarn_output/json_value.hpp"
#include "quarn_output/results.hpp"
#include "quarn_profile/calibration.hpp"
#include "quarn_profile/exchange.hpp"
#include "quarn_profile/phases.hpp"
#include "quarn_profile/query.hpp"
#include "quarn_synth/synthetic_profile.hpp"

namespace {

using quarn_package::profile::CompactProfile;
using quarn_package::profile::ProfileMetadata;

// The UTF-8 rules written as a decoder: the lead byte's pattern gives the
// length, the continuation bytes give the code point, and the code point must
// need that length, lie outside the surrogates and stay within U+10FFFF.
std::size_t model_sequence_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80U) {
        return 1;
    } else if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
        code = lead & 0x1FU;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
        code = lead & 0x0FU;
    } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4;
        code = lead & 0x07U;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[at + k]);
        if ((byte & 0xC0U) != 0x80U) {
            return 0;
        }
        code = (code << 6U) | (byte & 0x3FU);
    }
    constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || (code >= 0xD800U && code <= 0xDFFFU) || code > 0x10FFFFU) {
        return 0;
    }
    return length;
}

// What a reader gets back from the literal of `text`: each byte that starts
// no well-formed sequence becomes U+FFFD.
std::string model_read_back(std::string_view text) {
    std::string result;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = model_sequence_length(text, i);
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            ++i;
        } else {
            result += text.substr(i, length);
            i += length;
        }
    }
    return result;
}

// Random bytes weighted towards the ones UTF-8 decoding turns on: ASCII,
// continuation bytes, every kind of lead byte and the bytes never allowed.
std::string random_bytes(std::mt19937_64& rng, std::size_t length) {
    static constexpr unsigned char interesting[] = {
        0x00, 0x1F, '"',  '\\', 'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
        0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (rng() % 4 == 0) {
            text += static_cast<char>(rng() % 256);
        } else {
            text += static_cast<char>(interesting[rng() % std::size(interesting)]);
        }
    }
    return text;
}

TEST(Utf8, SequenceLengthsAndFirstFaultMatchADecoderOnRandomBytes) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 20'000; ++round) {
        const std::string text = random_bytes(rng, rng() % 9);
        std::optional<std::size_t> first_fault;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const std::size_t length = model_sequence_length(text, i);
            ASSERT_EQ(quarn_json_text::utf8_sequence_length(text, i), length)
                << "round " << round << " at " << i;
            if (!first_fault && length == 0) {
                first_fault = i;
            }
            // Only the bytes of a sequence found from the front count here.
            if (length > 1 && !first_fault) {
                i += length - 1;
            }
        }
        ASSERT_EQ(quarn_json_text::first_invalid_utf8(text), first_fault) << "round " << round;
    }
}

TEST(StringLiteral, AnIndependentParserReadsBackEveryByteString) {
    std::mt19937_64 rng(12);
    for (int round = 0; round < 20'000; ++round) {
        const std::string text = random_bytes(rng, rng() % 12);
        std::string literal;
        quarn_json_text::append_string_literal(literal, text);
        const auto parsed = nlohmann::json::parse(literal, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << "round " << round << ": " << literal;
        ASSERT_EQ(parsed.get<std::string>(), model_read_back(text)) << "round " << round;
    }
}

TEST(StringLiteral, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain / text", R"("plain / text")"},
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1F", 3), R"("\u0000\u0001\u001f")"},
        {"\x7F", "\"\x7F\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
    };
    for (const auto& c : cases) {
        std::string literal = "kept";
        quarn_json_text::append_string_literal(literal, c.text);
        EXPECT_EQ(literal, "kept" + c.literal);
    }
}

// ---------------------------------------------------------------------------
// Every document written, from an in-memory profile whose names hold odd text

struct OddText {
    const char* what;
    std::string text;
};

const std::vector<OddText>& odd_texts() {
    static const std::vector<OddText> texts{
        {"empty", ""},
        {"quote and backslash", "say \"hi\" \\ bye"},
        {"escapable controls", "\b\f\n\r\t"},
        {"other controls and DEL", "\x01\x1B\x1F\x7F"},
        {"NUL", std::string("a\0b", 3)},
        {"line and paragraph separators", "\xE2\x80\xA8|\xE2\x80\xA9"},
        {"four-byte characters", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"byte order mark", "\xEF\xBB\xBF"},
        {"text that looks escaped", "\\u0000 \\ud800"},
        {"stray continuation bytes", "\x80\xBF"},
        {"bytes never in UTF-8", "\xC0\xC1\xF5\xFF"},
        {"sequences cut short", "\xC3 \xE2\x82 \xF0\x9F\x98"},
        {"sequence cut by the end", "end\xE2\x82"},
        {"overlong slash in two, three and four bytes", "\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF"},
        {"overlong NUL", "\xC0\x80"},
        {"lone high surrogate", "\xED\xA0\x80"},
        {"lone low surrogate", "\xED\xBF\xBF"},
        {"surrogate pair encoded one by one", "\xED\xA0\xBD\xED\xB8\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"everything at once",
         std::string("k\"\\\n\0\xFF\xED\xA0\x80\xE2\x80\xA8\xF0\x9F\x98\x80", 16)},
    };
    return texts;
}

// A small synthetic capture whose kernels, operations and metadata all hold
// `odd`, so that every analysis carries it into its result.
CompactProfile profile_holding(const std::string& odd) {
    CompactProfile profile = quarn_synth::synthetic_profile({5, 4, 400, 1'330'000'000});
    for (auto& step : profile.steps) {
        if (!step.kernel.empty()) {
            step.kernel += odd;
        }
        step.operation = odd + step.operation;
        step.metadata.push_back(ProfileMetadata{odd, odd});
        step.metadata.push_back(ProfileMetadata{"mode", odd});
    }
    return profile;
}

// Parses `document` with the independent parser; fails the test when it
// refuses.
nlohmann::json parsed(const std::string& document, const std::string& what) {
    const auto value = nlohmann::json::parse(document, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << what << " is not JSON";
    return value;
}

// Writes `result` indented and on one line; both must parse, to the same.
nlohmann::json written(const quarn_io::JsonValue& result, const std::string& what) {
    std::ostringstream indented;
    quarn_io::write_json(indented, result, 2);
    const nlohmann::json value = parsed(indented.str(), what);
    EXPECT_EQ(parsed(quarn_io::to_compact_json(result), what), value);
    return value;
}

// Every string inside a parsed JSON value, member names included.
void collect_strings(const nlohmann::json& value, std::set<std::string>& strings) {
    if (value.is_string()) {
        strings.insert(value.get<std::string>());
    } else if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            strings.insert(name);
            collect_strings(member, strings);
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            collect_strings(element, strings);
        }
    }
}

TEST(WrittenDocuments, OddNamesKeepEveryDocumentJsonAndReadBackAsWritten) {
    for (const auto& [what, odd] : odd_texts()) {
        SCOPED_TRACE(what);
        const std::string expected = model_read_back(odd);
        const CompactProfile profile = profile_holding(odd);

        // The profile document: JSON to any parser, and the reader's names
        // are the parser's, the writer's text with U+FFFD for bytes that are
        // not UTF-8 (so unchanged when the text is UTF-8).
        std::ostringstream document;
        quarn_io::write_profile_json(document, profile);
        const nlohmann::json parsed_profile = parsed(document.str(), "the profile document");
        const CompactProfile back = quarn_io::parse_compact_profile(document.str());
        ASSERT_EQ(back.steps.size(), profile.steps.size());
        for (std::size_t i = 0; i < profile.steps.size(); ++i) {
            const auto& step = back.steps[i];
            const auto& parsed_step = parsed_profile["steps"][i];
            EXPECT_EQ(step.operation, model_read_back(profile.steps[i].operation));
            EXPECT_EQ(step.kernel, model_read_back(profile.steps[i].kernel));
            EXPECT_EQ(step.operation, parsed_step["operation"].get<std::string>());
            EXPECT_EQ(step.kernel, parsed_step["kernel"].get<std::string>());
            const auto& added = step.metadata.at(step.metadata.size() - 2);
            EXPECT_EQ(added.name, expected);
            EXPECT_EQ(added.value, expected);
        }
        if (odd == expected) {
            EXPECT_EQ(back, profile);
        }

        // Every result document, built from the in-memory profile.
        for (const auto group_by :
             {quarn_profile::GroupBy::Kernel, quarn_profile::GroupBy::Operation,
              quarn_profile::GroupBy::Metadata}) {
            quarn_profile::Query query;
            query.group_by = group_by;
            query.metadata_key = odd;
            query.sample_limit = 5;
            const nlohmann::json result = written(
                quarn_io::to_json(quarn_profile::query(profile, query)), "the query result");
            std::set<std::string> names;
            for (const auto& group : result["groups"]) {
                names.insert(group["name"].get<std::string>());
            }
            if (group_by == quarn_profile::GroupBy::Metadata) {
                EXPECT_EQ(names, (std::set<std::string>{expected}));
            } else {
                names.erase("(no kernel)");
                EXPECT_FALSE(names.empty());
                for (const auto& name : names) {
                    EXPECT_TRUE(name.ends_with(expected) || name.starts_with(expected)) << name;
                }
            }
        }
        written(quarn_io::to_json(quarn_profile::exchange_boundaries(profile)),
                "the boundaries result");
        written(quarn_io::to_json(quarn_profile::exchange_activity_summary(profile)),
                "the exchange summary");
        std::set<std::string> phase_strings;
        collect_strings(
            written(quarn_io::to_json(quarn_profile::phases::phase_work(profile, false)),
                    "the phases result"),
            phase_strings);
        // The kernels of the phases.
        EXPECT_TRUE(std::any_of(phase_strings.begin(), phase_strings.end(), [&](const auto& text) {
            return text.size() > expected.size() && text.ends_with(expected);
        }));
        const CompactProfile profiles[] = {profile};
        const auto calibration = quarn_profile::calibrate_profiles(profiles, odd, odd);
        ASSERT_TRUE(calibration.has_value());
        const nlohmann::json database =
            written(quarn_io::to_json(calibration.value()), "the calibration database");
        EXPECT_EQ(database["target"], expected);
        EXPECT_EQ(database["build_id"], expected);
        std::set<std::string> database_strings;
        collect_strings(database, database_strings);
        EXPECT_TRUE(database_strings.contains(expected));
    }
}

}  // namespace
