#include "number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <system_error>

namespace quarn_profile::detail {
namespace {

// ASCII case folding only: the accepted words are plain ASCII, and a locale
// must not change what a profile means.
bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (folded != lower[i]) {
            return false;
        }
    }
    return true;
}

// The shape of a digit-form number text, found while checking its grammar.
struct DecimalShape {
    bool valid = false;
    // Power of ten of the leading non-zero mantissa digit, exponent included;
    // tells an overflow from an underflow when the value leaves the double
    // range. Meaningless when every mantissa digit is zero.
    std::int64_t magnitude = 0;
};

// Checks digits [. digits] [(e|E) [+|-] digits] with at least one mantissa
// digit, over the whole of `body` (which carries no sign).
DecimalShape decimal_shape(std::string_view body) noexcept {
    DecimalShape shape;
    std::size_t pos = 0;
    std::size_t mantissa_digits = 0;
    std::size_t integer_digits = 0;
    std::optional<std::size_t> first_non_zero;  // index among mantissa digits
    auto take_digits = [&] {
        while (pos < body.size() && is_digit(body[pos])) {
            if (!first_non_zero && body[pos] != '0') {
                first_non_zero = mantissa_digits;
            }
            ++mantissa_digits;
            ++pos;
        }
    };
    take_digits();
    integer_digits = mantissa_digits;
    if (pos < body.size() && body[pos] == '.') {
        ++pos;
        take_digits();
    }
    if (mantissa_digits == 0) {
        return shape;
    }
    std::int64_t exponent = 0;
    if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
        ++pos;
        bool negative = false;
        if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) {
            negative = body[pos] == '-';
            ++pos;
        }
        const std::size_t exponent_start = pos;
        // Saturates far beyond the double range so that long exponents
        // cannot overflow the count.
        constexpr std::int64_t exponent_cap = 1'000'000'000;
        while (pos < body.size() && is_digit(body[pos])) {
            exponent = std::min(exponent * 10 + (body[pos] - '0'), exponent_cap);
            ++pos;
        }
        if (pos == exponent_start) {
            return shape;
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    if (pos != body.size()) {
        return shape;
    }
    shape.valid = true;
    if (first_non_zero) {
        shape.magnitude = static_cast<std::int64_t>(integer_digits) -
                          static_cast<std::int64_t>(*first_non_zero) - 1 + exponent;
    }
    return shape;
}

}  // namespace

std::optional<std::uint32_t> parse_count(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    return parse_digits<std::uint32_t>(text);
}

std::optional<double> parse_decimal(std::string_view text) noexcept {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // Work figures are mostly plain whole numbers, and below 10^15 they are
    // exact doubles: read those directly, without the general conversion.
    constexpr std::size_t exact_digits = 15;
    if (body.size() <= exact_digits) {
        if (const std::optional<std::uint64_t> whole = parse_digits<std::uint64_t>(body)) {
            const auto value = static_cast<double>(*whole);
            return negative ? -value : value;
        }
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        const double infinity = std::numeric_limits<double>::infinity();
        return negative ? -infinity : infinity;
    }
    if (equals_ignoring_case(body, "nan")) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const DecimalShape shape = decimal_shape(body);
    if (!shape.valid) {
        return std::nullopt;
    }
    // The sign is already consumed: from_chars takes no leading '+', and
    // negating a double is exact.
    double value = 0.0;
    const char* const end = body.data() + body.size();
    const auto [stop, error] = std::from_chars(body.data(), end, value);
    if (error == std::errc::result_out_of_range) {
        // Beyond the double range the nearest value is infinite; below it,
        // zero.
        value = shape.magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace quarn_profile::detail
