// The number text unit: the digit machinery and the two grammars built on it,
// the count (calibration's invocations) and the decimal (the query's work
// figures).
#include "number_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using quarn_profile::detail::parse_count;
using quarn_profile::detail::parse_decimal;
using quarn_profile::detail::parse_digits;

// The largest values of each width, used wherever a text is expected to read exactly at the top of
// its range.
constexpr std::uint32_t most_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t most_u64 = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// Digits

static_assert(parse_digits<std::uint32_t>("0") == 0U);
// These checks run at compile time, so parse_digits must be usable in constant expressions. 2^32 -
// 1 is the top of the 32-bit range.
static_assert(parse_digits<std::uint32_t>("4294967295") == most_u32);
// One above the top is refused rather than wrapped round to 0.
static_assert(!parse_digits<std::uint32_t>("4294967296"));
// An empty text is no number at all, not zero.
static_assert(!parse_digits<std::uint32_t>(""));

// Each text is read at both widths, so the table shows where the 32-bit and 64-bit ranges part:
// 9999999999 fits only 64 bits, and 18446744073709551616 fits neither.
TEST(ParseDigits, WholeTextOfDigitsWithinTheType) {
    // A nullopt in either column means that width must refuse the text.
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> as_u32;
        std::optional<std::uint64_t> as_u64;
    };
    const std::vector<Case> cases = {
        {"0", 0U, 0U},
        {"7", 7U, 7U},
        {"000", 0U, 0U},
        {"0042", 42U, 42U},
        // The longest texts that always fit (digits10: 9 and 19 digits), and
        // long texts of small values.
        {"999999999", 999999999U, 999999999U},
        {"9999999999", std::nullopt, 9999999999U},
        {"9999999999999999999", std::nullopt, 9999999999999999999U},
        {"0000000000000000000000000007", 7U, 7U},
        {"4294967295", most_u32, most_u32},
        {"00000000000000000000004294967295", most_u32, most_u32},
        {"4294967296", std::nullopt, 4294967296U},
        {"4294967300", std::nullopt, 4294967300U},
        {"42949672950", std::nullopt, 42949672950U},
        {"18446744073709551615", std::nullopt, most_u64},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"18446744073709551620", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"0x1", std::nullopt, std::nullopt},
        {"\xd9\xa3", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT THREE
        {std::string_view("1\0", 2), std::nullopt, std::nullopt},
    };
    // The brackets in the failure message make leading and trailing blanks, and the empty text,
    // visible.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_digits<std::uint32_t>(c.text), c.as_u32) << "[" << c.text << "]";
        EXPECT_EQ(parse_digits<std::uint64_t>(c.text), c.as_u64) << "[" << c.text << "]";
    }
}

// ---------------------------------------------------------------------------
// Counts

TEST(ParseCount, AcceptedTexts) {
    // Counts accept at most one leading '+' and leading zeros of any length, as long as the value
    // fits in 32 bits.
    const std::vector<std::pair<std::string_view, std::uint32_t>> cases = {
        {"0", 0U},
        {"+0", 0U},
        {"1", 1U},
        {"+4", 4U},
        {"007", 7U},
        {"+007", 7U},
        {"4294967295", most_u32},
        {"+4294967295", most_u32},
        {"00000000000000000000004294967295", most_u32},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_count(text), expected) << "[" << text << "]";
    }
}

// The refused texts are grouped in three loops: malformed text, values above 2^32 - 1, and an
// embedded NUL.
TEST(ParseCount, RefusedTexts) {
    // Signs, blanks, other notations and words.
    for (const char* text :
         {"",    "+",   "++2", "+-2", "-+2", "-2",    "-0",  "  2", " 2",
          "2 ",  "\t2", "2\n", "+ 2", "0x2", "2.",    "2.0", ".5",  "1e3",
          "1E0", "inf", "nan", "two", "2a",  "1_000", "1,0", "1'0", "\xd9\xa3"}) {
        EXPECT_EQ(parse_count(text), std::nullopt) << "[" << text << "]";
    }
    // Beyond 32 bits.
    for (const char* text : {"4294967296", "+4294967296", "4294967300", "18446744073709551616",
                             "99999999999999999999"}) {
        EXPECT_EQ(parse_count(text), std::nullopt) << text;
    }
    // The length is given explicitly because a char pointer would stop at the NUL. The whole view
    // must be digits, so the "2" before the NUL is not read alone.
    EXPECT_EQ(parse_count(std::string_view("2\0", 2)), std::nullopt);
}

// The count grammar is what std::from_chars reads as a whole 32-bit unsigned
// text after at most one leading '+'; calibration read counts that way.
std::optional<std::uint32_t> from_chars_count(std::string_view text) {
    // Only one '+' is stripped, so "++2" leaves "+2", which from_chars refuses for unsigned types.
    // It also refuses '-' for them, so "-0" fails here too.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // A reference reading of counts built on std::from_chars, for the random test to compare
    // against.
    std::uint32_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // An empty text is refused explicitly, and that covers a lone "+". The end check refuses
    // trailing text such as "2 ", and the error check refuses out-of-range values such as
    // "4294967296".
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return count;
}

// The random test compares parse_count against the reference reading on 200,000 generated texts.
TEST(ParseCount, AgreesWithFromCharsOnRandomTexts) {
    // The fixed seed makes every run generate the same texts, so any disagreement that is found
    // can be reproduced.
    std::mt19937_64 rng(4242);
    // The first alphabet gives long digit runs that probe overflow. The second mixes in signs,
    // blanks, dots and exponents. The third builds runs of pluses with the edge digits 0 and 9.
    const std::string_view alphabets[] = {"0123456789", "+-0123456789 .e", "09+"};
    for (int round = 0; round < 200'000; ++round) {
        const std::string_view alphabet = alphabets[round % 3];
        // Every fifth round allows up to 24 characters, which is enough to pass both 32-bit and
        // 64-bit ranges. The other rounds allow up to 11.
        const std::size_t length = rng() % (round % 5 == 0 ? 25 : 12);
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text.push_back(alphabet[rng() % alphabet.size()]);
        }
        ASSERT_EQ(parse_count(text), from_chars_count(text)) << "[" << text << "]";
    }
}

// ---------------------------------------------------------------------------
// Decimals

TEST(ParseDecimal, AcceptedTexts) {
    // Infinity compares equal to itself, so overflowing texts can sit in the table beside finite
    // values.
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::string, double>> cases = {
        {"5", 5.0},
        {"+5", 5.0},
        {"-5", -5.0},
        {"007", 7.0},
        {"5.", 5.0},
        {".5", 0.5},
        {"-.25", -0.25},
        {"0.1", 0.1},
        {"1e3", 1000.0},
        {"1E+3", 1000.0},
        {"25e-1", 2.5},
        {"1e0", 1.0},
        {"1e-0", 1.0},
        {"0e999999999999999999999", 0.0},
        // Whole numbers of up to 15 digits are read directly, longer ones by
        // the general conversion: both round to the nearest double.
        {"999999999999999", 999999999999999.0},
        {"-999999999999999", -999999999999999.0},
        {"9999999999999999", 1e16},
        {"9007199254740993", 9007199254740992.0},
        {"0000000000000000000005", 5.0},
        {"18446744073709551616", 18446744073709551616.0},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
        {"1e-400", 0.0},
        {"0.000000000000000000000000000000001e-300", 0.0},
        {"1.8e308", infinity},
        {"-1e400", -infinity},
        {"1e99999999999999999999", infinity},
        {"0.0000000000000000000000000000001e999999999999", infinity},
        {std::string(400, '9'), infinity},
        {"inf", infinity},
        {"+INF", infinity},
        {"-Infinity", -infinity},
        {"iNfInItY", infinity},
    };
    // Values are compared exactly. For example, 9007199254740993 is 2^53 + 1, halfway between two
    // doubles, and rounds to the even one, 2^53.
    for (const auto& [text, expected] : cases) {
        const std::optional<double> value = parse_decimal(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_EQ(*value, expected) << text;
    }
    // Negative and positive zero compare equal, so the sign is checked separately. -1e-400
    // underflows to a negative zero.
    EXPECT_TRUE(std::signbit(*parse_decimal("-0")));
    EXPECT_FALSE(std::signbit(*parse_decimal("+0")));
    EXPECT_TRUE(std::signbit(*parse_decimal("-1e-400")));
    // NaN never equals itself, so these texts are checked with isnan instead of in the table.
    for (const char* text : {"nan", "NaN", "-nAN", "+nan"}) {
        const std::optional<double> value = parse_decimal(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_TRUE(std::isnan(*value)) << text;
    }
}

// The refused texts cover blanks, lone signs, dots or exponent markers, hexadecimal, digit
// separators, type suffixes, and misspelt, truncated or extended names of infinity and NaN.
TEST(ParseDecimal, RefusedTexts) {
    for (const char* text :
         {"",       " 5",    "5 ",    "\t5",      "5\n",   "+",       "-",         ".",
          "+.",     "e5",    ".e5",   "5e",       "5e+",   "5e-",     "5ee1",      "5e1.5",
          "0x10",   "0X1p3", "1_000", "1,5",      "1'000", "5..",     "5.5.5",     "++5",
          "+-5",    "-+5",   "--5",   "5f",       "5d",    "infinit", "infinityy", "in",
          "nan(1)", "nana",  "- 5",   "\xd9\xa1", "+inf+", "1e3 ",    " 1e3"}) {
        EXPECT_EQ(parse_decimal(text), std::nullopt) << "[" << text << "]";
    }
    // As with counts, a NUL inside the view is refused instead of ending the text.
    EXPECT_EQ(parse_decimal(std::string_view("5\0", 2)), std::nullopt);
}

// Every count text is also a decimal text of the same value; the decimal
// grammar is the wider one.
TEST(NumberText, CountsReadAsDecimalsToo) {
    // Every 32-bit value converts to double exactly, so the two readings must match exactly.
    for (const std::string_view text : {"0", "+0", "7", "+007", "4294967295"}) {
        ASSERT_TRUE(parse_count(text)) << text;
        EXPECT_EQ(parse_decimal(text), static_cast<double>(*parse_count(text))) << text;
    }
    // Each of these texts is a decimal but not a count, which shows that the decimal grammar is
    // strictly the wider one.
    for (const std::string_view text : {"-2", "2.5", "1e3", "inf"}) {
        EXPECT_EQ(parse_count(text), std::nullopt) << text;
        EXPECT_TRUE(parse_decimal(text).has_value()) << text;
    }
}

}  // namespace
