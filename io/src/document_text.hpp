// Plain scans over a document's bytes, used only after the parser or the
// reader has refused a document, to say where the fault lies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_io/profile_reader.hpp"

namespace quarn_io::detail {

// The deepest nesting of arrays and objects that `find_json_fault` follows.
// A profile nests eight levels; the bound keeps the check's memory small on
// hostile input.
inline constexpr std::size_t deepest_checked_nesting = 1024;

// The message for a document that stops before its top-level value is
// complete, whatever was expected at that point.
inline constexpr std::string_view ends_early_detail =
    "not valid JSON: the document ends before its top-level value is complete";

// Where and why a text is not one JSON value. `detail` is a complete message
// ("not valid JSON: ...", or "the document is not valid UTF-8").
// `too_deep` marks the one fault that does not prove the text malformed:
// nesting past `deepest_checked_nesting`, beyond which the check stops.
struct JsonFault {
    std::size_t offset = 0;
    std::string detail;
    bool too_deep = false;
};

// The first fault that keeps `text` from being one JSON value (RFC 8259) with
// only whitespace around it, scanning from the front; nullopt when the text is
// JSON. A fault at the end of the text, or a text that ends before its value
// is complete, is reported as the document ending early at `text.size()`; an
// unclosed string is reported at its opening quote. Nesting deeper than
// `deepest_checked_nesting` is a `too_deep` fault at the opening bracket that
// goes too deep, unless the text ends before closing it (then it ends early).
// Iterative: its stack holds one byte per open array or object.
std::optional<JsonFault> find_json_fault(std::string_view text);

// The line and column of byte `offset` (clamped to the text's end).
TextPosition position_of(std::string_view text, std::size_t offset) noexcept;

// Lines and columns counted over a text handed over in pieces, as
// `position_of` counts them over a whole one; 64-bit counts, so texts of any
// size. Starts at line 1, column 1.
class PositionCounter {
  public:
    // Moves past `piece`, the text's next bytes.
    void advance(std::string_view piece) noexcept;

    // The place just after every byte passed so far.
    const TextPosition& position() const noexcept { return position_; }

  private:
    TextPosition position_;
};

// The offset of the first byte below 0x20 inside a string literal.
std::optional<std::size_t> first_control_character_in_string(std::string_view text) noexcept;

// The offset of the opening quote of a string literal that the text never
// closes.
std::optional<std::size_t> unclosed_string_start(std::string_view text) noexcept;

// The offset just past the top-level value that starts at `start` with '{' or
// '[', found by counting brackets outside strings; nullopt when the text ends
// first.
std::optional<std::size_t> end_of_top_level_value(std::string_view text,
                                                  std::size_t start) noexcept;

// The offset of the first closing bracket or brace, inside the top-level value
// that starts at `start`, that does not match the innermost one open there
// ('}' closing a '['); nullopt when there is none before that value ends.
std::optional<std::size_t> first_mismatched_bracket(std::string_view text, std::size_t start);

// The offset of the first byte at or after `from` that is not JSON whitespace;
// the text's size when there is none.
std::size_t skip_whitespace(std::string_view text, std::size_t from) noexcept;

// A short printable rendering of the raw JSON token `token` for messages:
// "an object", "an array", or the token itself (strings with their quotes),
// cut to a few dozen characters, control bytes shown as \uXXXX.
std::string describe_token(std::string_view token);

// `text` with control bytes written as \uXXXX.
std::string printable(std::string_view text);

}  // namespace quarn_io::detail
