// JSON strings at the byte level: which bytes are well-formed UTF-8, and how
// any byte string is written as a JSON string literal.
//
// The one place both are decided. The profile reader checks documents with
// it, and the profile writer and the result writers write every string
// through it, so that whatever one of them writes, every JSON parser (the
// reader included) reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_json_text {

// The replacement character U+FFFD in UTF-8, written in place of each byte
// that starts no well-formed sequence.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Whether `byte` continues a UTF-8 sequence (10xxxxxx) rather than starting
// one: columns and cut points count only the bytes for which this is false.
constexpr bool is_utf8_continuation(unsigned char byte) noexcept {
    return (byte & 0xC0U) == 0x80U;
}

// The length, 1 to 4, of the well-formed UTF-8 sequence that starts at byte
// `at` of `text`; 0 when the bytes there are not one: a continuation byte, a
// lead byte that no sequence starts with (0xC0, 0xC1, 0xF5 to 0xFF), an
// overlong form, a UTF-16 surrogate (U+D800 to U+DFFF), a code point above
// U+10FFFF, or a sequence that the text's end cuts short. Requires
// `at < text.size()`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

// The offset of the first byte of `text` that does not belong to a
// well-formed UTF-8 sequence; nullopt when the whole text is well-formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept;

// Appends `\u00XX` (lower-case hexadecimal) for `byte`: how control bytes are
// written inside string literals and in messages.
void append_byte_escape(std::string& out, unsigned char byte);

// Appends `text` as a JSON string literal (RFC 8259), quotes included, that
// every parser accepts:
// - `"` and `\` are escaped with a backslash; backspace, form feed, line
//   feed, carriage return and tab as \b \f \n \r \t; every other byte below
//   0x20 (NUL included) as \u00XX;
// - well-formed UTF-8 sequences, DEL (0x7F) and the line and paragraph
//   separators U+2028 and U+2029 are copied as they are;
// - each byte that starts no well-formed sequence (see
//   `utf8_sequence_length`) is written as U+FFFD, so that a sequence cut or
//   corrupted in the middle costs one replacement per byte.
// A text that is well-formed UTF-8 therefore reads back from the literal
// unchanged.
void append_string_literal(std::string& out, std::string_view text);

}  // namespace quarn_json_text
