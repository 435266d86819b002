// Number text: the numbers that profile metadata carries as text (work
// figures, invocation counts), read in one place. Each reader states its own
// grammar, as its callers have always read it; they share the digit
// machinery. Every reader takes the whole text: no blanks, ASCII digits only,
// and no locale plays any part.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quarn_profile::detail {

// True for the ASCII digits '0' to '9' only.
constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The value of `digits` when it is one or more ASCII digits and nothing else
// (no sign, no blanks; leading zeros are fine) and the value fits `Unsigned`;
// nothing otherwise.
template <std::unsigned_integral Unsigned>
constexpr std::optional<Unsigned> parse_digits(std::string_view digits) noexcept {
    if (digits.empty()) {
        return std::nullopt;
    }
    constexpr Unsigned most = std::numeric_limits<Unsigned>::max();
    // Up to `digits10` digits always fit, so the common short texts skip
    // the overflow test.
    const bool may_overflow = digits.size() > std::numeric_limits<Unsigned>::digits10;
    Unsigned value = 0;
    for (const char c : digits) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        const auto digit = static_cast<Unsigned>(c - '0');
        if (may_overflow && value > (most - digit) / 10U) {
            return std::nullopt;
        }
        value = static_cast<Unsigned>(value * 10U + digit);
    }
    return value;
}

// Reads a count: at most one leading '+', then one or more ASCII digits,
// within 32 bits (0 to 4294967295; leading zeros are fine). Refuses a minus
// sign (even "-0"), a point, an exponent, hexadecimal, blanks and anything
// longer. The value 0 is read, not refused: whether it means anything is the
// caller's to say.
std::optional<std::uint32_t> parse_count(std::string_view text) noexcept;

// Reads a decimal number: an optional sign ('+' or '-'), then digits with an
// optional point and fraction (at least one digit in all) and an optional
// exponent ('e' or 'E', an optional sign, at least one digit), or inf,
// infinity or nan in any case; nothing else, no blanks, no hexadecimal.
// Rounds to the nearest double; text beyond the double range reads as
// infinity and text below it as zero, both keeping the sign (nan ignores it).
std::optional<double> parse_decimal(std::string_view text) noexcept;

}  // namespace quarn_profile::detail
